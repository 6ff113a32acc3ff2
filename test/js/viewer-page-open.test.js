'use strict';
// Opening a recording in the viewer page: a CSV file (no index, read whole
// at its first open) shows how much of it the open has read, the timeline
// drawn first from the index's counts is replaced by the exact one, and
// what the list learnt of the file holds until the file changes or goes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { native, waitFor } = require('./helpers');
const { findChromium, NO_CHROMIUM } = require('../../viewer/headless');
const { pageWaitFor, ViewerSession } = require('./page-helpers');
const { condenseTimeline } = require('../../viewer/timeline');

const chromium = findChromium();

test('a CSV opens with its progress on the page, then its exact timeline; the list forgets it when it changes or goes', {
  skip: chromium ? false : NO_CHROMIUM,
  timeout: 120000,
}, async (t) => {
  const session = new ViewerSession(t, { prefix: 'brevoxa-viewer-page-open-' });
  const { dir } = session;
  // 8 MiB of lines, ever denser, so the index's spread counts differ from
  // the exact ones.
  const csv = path.join(dir, 'events.csv');
  const lines = ['t,x,y,p'];
  for (let i = 0; i < 500000; i++) lines.push(`${Math.floor(i ** 1.5 / 100)},${i % 320},${i % 240},${i % 2}`);
  fs.writeFileSync(csv, lines.join('\n') + '\n');

  const app = await session.start();
  const { errors } = session;
  const page = await session.newPage();
  await page.click('#tab-playback');
  await page.evaluate(() => {
    window.openingTexts = [];
    const text = document.getElementById('opening-text');
    new MutationObserver(() => window.openingTexts.push(text.textContent)).observe(text, { childList: true, characterData: true, subtree: true });
    window.timelines = [];
    const canvas = document.getElementById('timeline');
    new MutationObserver(() => window.timelines.push(canvas.dataset.exact))
      .observe(canvas, { attributes: true, attributeFilter: ['data-exact'] });
  });
  await page.click('#recordings li[data-name="events.csv"]');
  await pageWaitFor(page, () => document.getElementById('timeline').dataset.exact, (v) => v === '1', 'the exact timeline');
  const shown = await page.evaluate(() => ({ texts: window.openingTexts, timelines: window.timelines, fraction: document.getElementById('opening').dataset.fraction }));
  assert.ok(Number(shown.fraction) > 0, `progress reached the page: ${JSON.stringify(shown)}`);
  assert.ok(shown.texts.some((s) => /opening events\.csv \(.*% read\)/.test(s)), JSON.stringify(shown.texts));
  assert.deepEqual(shown.timelines, ['0', '1'], 'the index\'s timeline first, then the exact one');
  assert.deepEqual(app.viewer.playback.timeline, { ...condenseTimeline(native.getPlaybackTimeline()), exact: true });
  assert.deepEqual(errors, []);

  // What the open learnt is listed until a touch; then the file is read
  // again; once deleted, nothing of it is kept.
  const listed = () => app.viewer.listRecordings().find((r) => r.name === 'events.csv');
  assert.equal(listed().info.eventCount, 500000);
  fs.utimesSync(csv, 2000, 2000);
  assert.equal(listed().info, undefined, 'a touched file is not described by its old open');
  await waitFor(() => listed().info, { what: 'the touched file read again', timeoutMs: 30000 });
  native.shutdown();
  app.viewer.playback = null;
  fs.rmSync(csv);
  app.viewer.listRecordings();
  assert.equal(app.viewer.meta.has('events.csv'), false);
});
