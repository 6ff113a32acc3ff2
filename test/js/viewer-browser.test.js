'use strict';
// The viewer page in a real headless Chromium: live frames, a parameter
// change, a two-second recording, and its playback with timeline and seek.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { root, native, sim, tempDir, waitFor } = require('./helpers');
const { findChromium, launchChromium, NO_CHROMIUM } = require('../../viewer/headless');
const { pageWaitFor, quietLog } = require('./page-helpers');
const { startViewer } = require('../../viewer/server');
const { colorMaps, defaultColorMap } = require('../../lib/frame-colors');

const SERIAL = 'BVX-VIEWER-PAGE';
const artifacts = path.join(root, 'test-artifacts');
const chromium = findChromium();


// Pixels of a canvas that differ from the given background colour.
function litPixels(id, background) {
  return (page) => page.evaluate(([canvasId, bg]) => {
    const c = document.getElementById(canvasId);
    const copy = document.createElement('canvas');
    copy.width = c.width;
    copy.height = c.height;
    const ctx = copy.getContext('2d');
    ctx.drawImage(c, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (bg ? d[i] !== bg[0] || d[i + 1] !== bg[1] || d[i + 2] !== bg[2] : d[i + 3] !== 0) n++;
    }
    return n;
  }, [id, background]);
}

test('the viewer page shows live frames, records, and plays the recording back', {
  skip: chromium ? false : NO_CHROMIUM,
  timeout: 180000,
}, async (t) => {
  sim.resetWorld();
  sim.setSimulatedCameras([{ serial: SERIAL, width: 640, height: 480, eventRate: 2e6 }]);
  const dir = tempDir('brevoxa-viewer-page-');
  fs.mkdirSync(artifacts, { recursive: true });
  let app = null;
  let browser = null;
  // Also runs when the test fails or times out (a browser that cannot start,
  // a page that never answers): an open server would keep this file's
  // process, and the whole test run, waiting forever.
  t.after(async () => {
    if (browser) await browser.close();
    if (app) await app.close();
    native.shutdown();
    sim.resetWorld();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  app = await startViewer({ native, port: 0, recordingsDir: dir, log: quietLog });
  browser = await launchChromium({ viewport: { width: 1440, height: 900 } });
  const errors = [];
  const page = await browser.context.newPage();
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(app.url);

  // Live: the sequence grows and the canvas holds event pixels.
  const first = Number(await pageWaitFor(page, () => document.getElementById('frame').dataset.sequence,
    (s) => Number(s) > 0, 'a first live frame'));
  await pageWaitFor(page, () => document.getElementById('frame').dataset.sequence,
    (s) => Number(s) >= first + 3, 'later live frames');
  assert.ok(await litPixels('frame', colorMaps[defaultColorMap].none)(page) > 100, 'live frame holds event pixels');
  assert.equal(await page.$eval('#frame', (c) => `${c.width}x${c.height}`), '640x480');
  await page.waitForSelector('#st-streaming.on');

  // Another colour map repaints with only its three colours; the frame
  // shown saves as a PNG.
  await page.selectOption('#color-map', 'grey');
  const colours = await page.evaluate(() => {
    const c = document.getElementById('frame');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let i = 0; i < d.length; i += 4) seen.add(`${d[i]},${d[i + 1]},${d[i + 2]}`);
    return [...seen].sort();
  });
  const { none, off, on } = colorMaps.grey;
  assert.deepEqual(colours, [none, off, on].map((c) => c.join(',')).sort());
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-png')]);
  assert.match(download.suggestedFilename(), /^live-BVX-VIEWER-PAGE-\d{8}-\d{6}\.\d{3}\.png$/, 'named by the local date and time');
  assert.deepEqual([...fs.readFileSync(await download.path()).subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
  await page.selectOption('#color-map', defaultColorMap);

  // A parameter change reaches the camera; a refused one returns to the
  // camera's value.
  sim.clearCallLogs();
  const diffOn = page.locator('.param[data-param="biases.bias_diff_on"] input[type="number"]');
  await diffOn.fill('20');
  await diffOn.press('Enter');
  await waitFor(() => sim.callLog(SERIAL).includes('tool biases set bias_diff_on int:20'), { what: 'setParam in the camera' });
  await page.waitForSelector('.param.accepted[data-param="biases.bias_diff_on"]');
  await diffOn.fill('500');
  await diffOn.press('Enter');
  await page.waitForSelector('.param.refused[data-param="biases.bias_diff_on"]');
  assert.equal(await diffOn.inputValue(), '20');
  await page.screenshot({ path: path.join(artifacts, 'viewer-live.png') });

  // A two-second recording.
  await page.fill('#rec-name', 'clip');
  await page.click('#rec-toggle');
  await page.waitForSelector('#rec-info.active');
  await new Promise((r) => setTimeout(r, 2000));
  await page.click('#rec-toggle');
  await page.waitForSelector('#rec-info:not(.active)');
  assert.ok(fs.statSync(path.join(dir, 'clip.brec')).size > 0);

  // Playback: listed, opened, timeline drawn.
  await page.click('#tab-playback');
  await page.click('#recordings li[data-name="clip.brec"]');
  await pageWaitFor(page, () => Number(document.getElementById('timeline').dataset.bins), (n) => n > 10, 'timeline bins');
  await pageWaitFor(page, () => document.getElementById('frame').dataset.kind, (k) => k === 'playback', 'a playback frame');
  assert.ok(await litPixels('timeline', null)(page) > 50, 'timeline has density drawn');
  const { durationUs } = native.getPlaybackStatus();
  assert.ok(durationUs > 1e6, `recording lasts ${durationUs} µs`);

  // Play moves the position; a click on the timeline seeks.
  await page.click('#pb-play');
  await pageWaitFor(page, () => Number(document.getElementById('pb-position').dataset.us),
    (us) => us > 200000, 'position moving');
  await page.keyboard.press('Space');
  await pageWaitFor(page, () => document.getElementById('st-playstate').textContent, (t) => t.trim() === 'paused', 'pause');
  const box = await page.locator('#timeline').boundingBox();
  await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
  const at = await pageWaitFor(page, () => Number(document.getElementById('pb-position').dataset.us),
    (us) => Math.abs(us - 0.75 * durationUs) < 0.1 * durationUs, 'seek to three quarters');
  assert.equal(native.getPlaybackStatus().playing, false, 'seeking while paused keeps it paused');
  await page.keyboard.press('Home');
  await pageWaitFor(page, () => Number(document.getElementById('pb-position').dataset.us), (us) => us < at / 2, 'Home');
  await page.keyboard.press('ArrowRight');
  await pageWaitFor(page, () => Number(document.getElementById('pb-position').dataset.us), (us) => us > 0, 'a step forward');
  await page.screenshot({ path: path.join(artifacts, 'viewer-playback.png') });
  assert.deepEqual(errors, []);
});
