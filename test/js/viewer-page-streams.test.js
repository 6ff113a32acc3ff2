'use strict';
// A DAVIS recording's grey frames and IMU samples in the playback page
// (headless Chromium): the Frames toggle shows and hides the frame under
// the events, the frame follows the cursor past a frame's time, the IMU plot
// holds every sample, and a recording of events alone shows neither.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { sim, waitFor } = require('./helpers');
const { findChromium, NO_CHROMIUM } = require('../../viewer/headless');
const { pageWaitFor, ViewerSession } = require('./page-helpers');
const { openRecording } = require('../../lib/recordings');

const chromium = findChromium();
const DAVIS = 'aestream_davis.aedat4';
const EVENTS_ONLY = 'events-only.brec';

// What the page shows of the recording's streams.
const shown = (page) => page.evaluate(() => {
  const visible = (id) => {
    const el = document.getElementById(id);
    return !el.hidden && el.getBoundingClientRect().height > 0;
  };
  return {
    toggle: visible('frames-toggle'),
    pressed: document.getElementById('frames-toggle').getAttribute('aria-pressed'),
    underlay: document.getElementById('frame').dataset.underlay,
    label: visible('grey-label') ? document.getElementById('grey-label').textContent : null,
    index: visible('grey-label') ? Number(document.getElementById('grey-label').dataset.index) : null,
    imu: visible('imu-plot') ? Number(document.getElementById('imu-plot').dataset.samples) : null,
    facts: [...document.querySelectorAll('#playback-info dt')].map((dt) => dt.textContent),
    name: window.viewerState.playback?.name ?? null,
  };
});

test('a recording\'s frames under the events and its IMU plot', {
  skip: chromium ? false : NO_CHROMIUM,
  timeout: 120000,
}, async (t) => {
  const session = new ViewerSession(t, { prefix: 'brevoxa-viewer-streams-' });
  const { dir } = session;
  fs.copyFileSync(path.join(__dirname, '..', 'fixtures', 'real', DAVIS), path.join(dir, DAVIS));
  const events = [];
  for (let us = 0; us < 200000; us += 100) events.push([us, (us / 100) % 32, 3, 1]);
  sim.writeFixtureRecording(path.join(dir, EVENTS_ONLY), { width: 32, height: 8, events });
  const rec = openRecording(path.join(dir, DAVIS));
  const { frames } = rec.readWindow();
  const { startUs } = rec;
  rec.close();

  const app = await session.start({ autoStart: false, open: DAVIS });
  const { errors } = session;
  const page = await session.newPage();
  // The frame under the picture: its index and the sum of its grey bytes.
  const under = () => ({
    index: Number(document.getElementById('grey-label').dataset.index),
    sum: window.viewerView.underlay ? window.viewerView.underlay.reduce((a, v) => a + v, 0) : null,
  });
  const frameSum = (k) => frames[k].pixels.reduce((a, v) => a + v, 0);

  await pageWaitFor(page, () => document.getElementById('imu-plot').dataset.samples, (v) => v === '130', 'the IMU plot');
  let s = await shown(page);
  assert.equal(s.toggle, true);
  assert.equal(s.pressed, 'true');
  assert.equal(s.imu, 130, 'the plot holds every sample');
  assert.ok(s.facts.includes('Frames') && s.facts.includes('IMU samples'), `card: ${s.facts}`);

  // The picture of the first 33.3 ms ends past frame 0 (2.95 ms in); each
  // step of 33.3 ms passes the next frame (every 40 ms), and back.
  await page.focus('#timeline');
  await page.keyboard.press('Home');
  for (const [key, k] of [[null, 0], ['ArrowRight', 1], ['ArrowRight', 2], ['ArrowLeft', 1]]) {
    if (key) await page.keyboard.press(key);
    const got = await pageWaitFor(page, under, (v) => v.index === k && v.sum === frameSum(k), `frame ${k} under the picture`);
    assert.equal(got.sum, frameSum(k));
    assert.match((await shown(page)).label, new RegExp(`^frame ${k + 1} of 3 · ${Math.round((frames[k].t - startUs) / 1000)} ms`));
  }
  assert.equal((await shown(page)).underlay, '1');

  // Off by the key and on by the button; the choice outlives a reload.
  await page.keyboard.press('f');
  await pageWaitFor(page, () => document.getElementById('frame').dataset.underlay, (v) => v === '0', 'the frame hidden');
  assert.equal((await shown(page)).label, null, 'no frame time while the frames are off');
  await page.reload();
  await pageWaitFor(page, () => window.viewerState.playback?.streams?.frameCount, (v) => v === 3, 'the streams after a reload');
  assert.equal((await shown(page)).pressed, 'false');
  await page.click('#frames-toggle');
  await pageWaitFor(page, () => document.getElementById('frame').dataset.underlay, (v) => v === '1', 'the frame shown again');

  // A recording of events alone: no toggle, no frame time, no plot, no counts.
  await page.click(`#recordings li[data-name="${EVENTS_ONLY}"]`);
  await waitFor(() => app.viewer.playback?.name === EVENTS_ONLY && app.viewer.playback.streams, { what: 'the streams read' });
  await pageWaitFor(page, () => window.viewerState.playback?.name, (v) => v === 'events-only.brec', 'the second recording open');
  await pageWaitFor(page, () => document.getElementById('frame').dataset.underlay, (v) => v === '0', 'its picture without a frame');
  s = await shown(page);
  assert.deepEqual([s.toggle, s.label, s.imu, s.facts.includes('Frames'), s.facts.includes('IMU samples')], [false, null, null, false, false]);
  assert.deepEqual(errors, []);
});
