'use strict';
// The viewer page in headless Chromium, for what must hold beyond the happy
// path: a large recording opening while another page keeps its live frames,
// keyboard seeking, layouts from 800 px, and a server that goes away and
// comes back.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { native, sim, sleep, waitFor } = require('./helpers');
const { findChromium, NO_CHROMIUM } = require('../../viewer/headless');
const { pageWaitFor, ViewerSession } = require('./page-helpers');

const SERIAL = 'BVX-VIEWER-PAGES';
const FAST = 'BVX-VIEWER-PAGES-FAST';
const chromium = findChromium();

const position = (page) => page.evaluate(() => Number(document.getElementById('pb-position').dataset.us));

// Controls that are shown but lie outside the window's width.
const clippedControls = (page) => page.evaluate(() => {
  const out = [];
  for (const el of document.querySelectorAll('button, input, select, canvas:not(#frame), output, .stat')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue; // not shown in this mode
    if (r.left < -0.5 || r.right > window.innerWidth + 0.5) out.push(`${el.id || el.className || el.tagName} ${Math.round(r.left)}..${Math.round(r.right)}`);
  }
  if (document.documentElement.scrollWidth > window.innerWidth) out.push(`page scrolls to ${document.documentElement.scrollWidth}`);
  return out;
});

test('the viewer page under load, by keyboard, at every width, and without its server', {
  skip: chromium ? false : NO_CHROMIUM,
  timeout: 240000,
}, async (t) => {
  const session = new ViewerSession(t, { cameras: [
    { serial: SERIAL, width: 640, height: 480, eventRate: 2e6 },
    { serial: FAST, width: 1280, height: 720, eventRate: 50e6 },
  ], prefix: 'brevoxa-viewer-pages-' });
  const { dir } = session;
  // A recording of tens of millions of events, about as long as the second
  // the keys step by (shorter where the machine is slow), and a small one.
  // The big one's footer is cut off, as a writer that died leaves a file:
  // its open then walks and checks every block, for a good fraction of a
  // second (with its index, open reads no block and takes milliseconds).
  native.openCamera(FAST);
  assert.equal(native.startRecording(path.join(dir, 'big.brec')), true);
  await sleep(1600);
  native.stopRecording();
  native.shutdown();
  {
    const big = path.join(dir, 'big.brec');
    const bytes = fs.readFileSync(big);
    // The trailer's first 8 bytes: the offset of the index block (FORMAT.md).
    fs.truncateSync(big, Number(bytes.readBigUInt64LE(bytes.length - 16)));
  }
  const events = [];
  for (let t = 0; t < 3e6; t += 1000) events.push([t, (t / 1000) % 32, 3, 1]);
  sim.writeFixtureRecording(path.join(dir, 'small.brec'), { width: 32, height: 8, events });
  fs.utimesSync(path.join(dir, 'small.brec'), 1000, 1000); // listed after big.brec

  let app = await session.start();
  const { errors } = session;
  const player = await session.newPage();
  const watcher = await session.newPage();
  await watcher.waitForSelector('#st-streaming.on');

  // The live page notes when each frame arrives, the other when the
  // opening notice shows and goes.
  await watcher.evaluate(() => {
    window.frameTimes = [];
    new MutationObserver(() => window.frameTimes.push(Date.now()))
      .observe(document.getElementById('frame'), { attributes: true, attributeFilter: ['data-received'] });
  });
  await player.click('#tab-playback');
  await player.evaluate(() => {
    window.openingSeen = [];
    const box = document.getElementById('opening');
    new MutationObserver(() => window.openingSeen.push([Date.now(), box.hidden, box.textContent]))
      .observe(box, { attributes: true, attributeFilter: ['hidden'], childList: true, subtree: true, characterData: true });
  });
  // A fast machine opens it in tens of milliseconds: the worker's open is
  // held 700 ms longer, so live frames must fall inside the open.
  const worker = app.viewer.worker;
  const call = worker.call.bind(worker);
  worker.call = async (name, ...args) => {
    const result = await call(name, ...args);
    if (name === 'openPlayback') await sleep(700);
    return result;
  };
  await player.click('#recordings li[data-name="big.brec"]');
  await pageWaitFor(player, () => Number(document.getElementById('timeline').dataset.bins), (n) => n > 10, 'the big timeline');
  worker.call = call;
  const seen = await player.evaluate(() => window.openingSeen);
  const shown = seen.find(([, hidden]) => !hidden);
  const gone = seen.find(([, hidden], i) => hidden && i > seen.indexOf(shown));
  assert.ok(shown && gone, `opening notice shown and hidden: ${JSON.stringify(seen)}`);
  assert.match(shown[2], /opening big\.brec \(\d+\.\d MiB\)/);
  const frameTimes = await watcher.evaluate(() => window.frameTimes);
  const during = frameTimes.filter((ms) => ms > shown[0] && ms < gone[0]).length;
  assert.ok(during >= 1, `${during} live frames in the other page during a ${gone[0] - shown[0]} ms open`);

  // Keyboard: the timeline seeks a second with Shift+arrows, Home and End;
  // arrows step a frame.
  const { durationUs } = native.getPlaybackStatus();
  await player.focus('#timeline');
  await player.keyboard.press('Home');
  await pageWaitFor(player, () => Number(document.getElementById('pb-position').dataset.us), (us) => us <= 100000, 'Home');
  await player.keyboard.press('Shift+ArrowRight');
  const forward = await pageWaitFor(player, () => Number(document.getElementById('pb-position').dataset.us),
    (us) => Math.abs(us - Math.min(1e6, durationUs)) < 100000, 'a second forward');
  await player.keyboard.press('ArrowLeft');
  await pageWaitFor(player, () => Number(document.getElementById('pb-position').dataset.us),
    (us) => us < forward - 1000 && us > forward - 300000, 'a frame back');
  await player.keyboard.press('End');
  await pageWaitFor(player, () => Number(document.getElementById('pb-position').dataset.us),
    (us) => Math.abs(us - durationUs) < 100000, 'End');
  await player.keyboard.press('Shift+ArrowLeft');
  await pageWaitFor(player, () => Number(document.getElementById('pb-position').dataset.us),
    (us) => Math.abs(us - Math.max(0, durationUs - 1e6)) < 100000, 'a second back');
  assert.equal(await player.evaluate(() => document.activeElement.id), 'timeline', 'the timeline keeps the focus');

  // The timeline: a time axis, marks in and out by key, zoom to the marked
  // range and back to the whole; the density plot has its points.
  const info = await player.evaluate(() => window.viewerState.playback.info);
  assert.ok(Number(await player.$eval('#timeline', (c) => c.dataset.ticks)) >= 3, 'time axis ticks');
  await player.keyboard.press('Home');
  await pageWaitFor(player, () => Number(document.getElementById('pb-position').dataset.us), (us) => us <= 100000, 'Home');
  await sleep(400); // the next status carries the position the marks take
  await player.keyboard.press('i');
  await player.keyboard.press('Shift+ArrowRight');
  await pageWaitFor(player, () => Number(document.getElementById('pb-position').dataset.us), (us) => us > Math.min(900000, durationUs - 100000), 'a second on');
  await sleep(400);
  await player.keyboard.press('o');
  const marks = (await player.$eval('#timeline', (c) => c.dataset.marks)).split(',').map(Number);
  assert.ok(marks[0] >= info.startTimestampUs && marks[0] < info.startTimestampUs + 150000, `mark in ${marks[0]}`);
  // A second on, or the end of a recording that a slow machine made shorter.
  const span = Math.min(1e6, info.endTimestampUs - marks[0]);
  assert.ok(Math.abs(marks[1] - marks[0] - span) < 150000, `mark out ${marks[1]}`);
  assert.match(await player.textContent('#pb-marks'), /^\d.* – \d/);
  await player.click('#mark-zoom');
  // A mark out at the end lies just past the last event; the view stops at the recording's end.
  assert.deepEqual((await player.$eval('#timeline', (c) => c.dataset.view)).split(',').map(Number),
    [Math.round(marks[0]), Math.min(Math.round(marks[1]), info.endTimestampUs)]);
  // Marks over the whole of a short recording leave nothing to widen: Whole is then off.
  if (marks[0] <= info.startTimestampUs && marks[1] > info.endTimestampUs) {
    assert.equal(await player.$eval('#tl-whole', (b) => b.disabled), true);
  } else {
    await player.click('#tl-whole');
  }
  assert.deepEqual((await player.$eval('#timeline', (c) => c.dataset.view)).split(',').map(Number),
    [info.startTimestampUs, info.endTimestampUs]);
  const tl = await player.locator('#timeline').boundingBox();
  await player.mouse.move(tl.x + tl.width / 2, tl.y + tl.height / 2);
  await player.mouse.wheel(0, -400);
  const view = (await player.$eval('#timeline', (c) => c.dataset.view)).split(',').map(Number);
  assert.ok(view[1] - view[0] < (info.endTimestampUs - info.startTimestampUs) * 0.8, `zoomed to ${view}`);
  assert.ok(Number(await player.$eval('#density-plot', (c) => c.dataset.points)) > 10, 'density plot points');
  assert.ok(Number(await watcher.$eval('#rate-plot', (c) => c.dataset.points)) >= 2, 'live rate plot points');
  await player.click('#tl-whole');
  await player.focus('#timeline');

  // A slider used with the pointer gives the keys back once it is left.
  const speedBefore = native.getPlaybackStatus().speed;
  const at = await position(player);
  const slider = await player.locator('#pb-speed').boundingBox();
  await player.mouse.click(slider.x + slider.width / 2, slider.y + slider.height / 2);
  await player.mouse.move(5, 5);
  await player.keyboard.press('ArrowLeft');
  await pageWaitFor(player, () => Number(document.getElementById('pb-position').dataset.us), (us) => us < at, 'a step after leaving the slider');
  assert.equal(native.getPlaybackStatus().speed, speedBefore, 'the speed did not change');

  // The recordings list: arrows move, Enter opens.
  await player.focus('#recordings li[data-name="big.brec"]');
  await player.keyboard.press('ArrowDown');
  assert.equal(await player.evaluate(() => document.activeElement.dataset.name), 'small.brec');
  await player.keyboard.press('Enter');
  await pageWaitFor(player, () => document.getElementById('stage-title').textContent, (s) => s === 'Playback · small.brec', 'small.brec open');

  // The list describes what an open found; a recording downloads, and is
  // deleted only after a confirmation.
  assert.match(await player.textContent('#recordings li[data-name="small.brec"] .rfacts'), /0:02\.999 · 3,000 events · 32 × 8/);
  const [file] = await Promise.all([player.waitForEvent('download'),
    player.click('#recordings li[data-name="small.brec"] a.rtool')]);
  assert.equal(file.suggestedFilename(), 'small.brec');
  assert.deepEqual(fs.readFileSync(await file.path()), fs.readFileSync(path.join(dir, 'small.brec')));
  await player.click('#recordings li[data-name="big.brec"] button.rtool');
  await player.click('#confirm-cancel');
  assert.equal(fs.existsSync(path.join(dir, 'big.brec')), true, 'kept when cancelled');
  await player.focus('#recordings li[data-name="big.brec"]');
  await player.keyboard.press('Delete');
  await player.click('#confirm-ok');
  await player.waitForSelector('#recordings li[data-name="big.brec"]', { state: 'detached' });
  assert.equal(fs.existsSync(path.join(dir, 'big.brec')), false);

  // Save PNG names the recording and the time of the frame.
  const [png] = await Promise.all([player.waitForEvent('download'), player.click('#save-png')]);
  assert.match(png.suggestedFilename(), /^small-at-\d+\.\d{3}s\.png$/);

  // A marked second exports as a PNG sequence into the folder, with
  // progress on the page, then listed and downloadable as one archive.
  await player.focus('#timeline');
  await player.keyboard.press('Home');
  await pageWaitFor(player, () => Number(document.getElementById('pb-position').dataset.us), (us) => us <= 100000, 'Home');
  await sleep(400);
  await player.keyboard.press('i');
  await player.keyboard.press('Shift+ArrowRight');
  await pageWaitFor(player, () => Number(document.getElementById('pb-position').dataset.us), (us) => us > 900000, 'a second on');
  await sleep(400);
  await player.keyboard.press('o');
  assert.match(await player.textContent('#export-range'), /^Marked: /);
  await player.selectOption('#export-kind', 'png');
  await player.click('#export-start');
  await player.waitForSelector('#export-status[data-state="done"]', { timeout: 60000 });
  const exported = await player.waitForSelector('#exports li[data-name^="small_0."]');
  const frames = await exported.getAttribute('data-name');
  assert.match(frames, /^small_0\.\d{3}s-1\.\d{3}s-png$/);
  assert.ok(fs.readdirSync(path.join(dir, frames)).length >= 29, 'about 30 frames for a second');
  const [archive] = await Promise.all([player.waitForEvent('download'), player.click(`#exports li[data-name="${frames}"] a`)]);
  assert.equal(archive.suggestedFilename(), `${frames}.tar`);

  // Marked in, no mark out: the export runs to the end and holds the last
  // event (2999000 us, x 2999 % 32).
  await player.click('#mark-clear');
  await player.focus('#timeline');
  await player.keyboard.press('i');
  await player.selectOption('#export-kind', 'csv');
  await player.click('#export-start');
  const csv = await waitFor(() => fs.readdirSync(dir).find((n) => /^small_.*\.csv$/.test(n)), { what: 'the CSV export', timeoutMs: 60000 });
  const lines = fs.readFileSync(path.join(dir, csv), 'utf8').trim().split('\n');
  assert.equal(lines[lines.length - 1], '2999000,23,3,1', csv);

  // Zoom with the wheel around the pointer, a pixel readout that names the
  // pixel under it, "0" to fit again (playback of small.brec, paused).
  const frameBox = await player.locator('#frame').boundingBox();
  await player.mouse.move(frameBox.x + frameBox.width * 0.3, frameBox.y + frameBox.height * 0.5);
  await player.mouse.wheel(0, -600);
  const zoom = Number(await pageWaitFor(player, () => document.getElementById('canvas-wrap').dataset.zoom, (z) => Number(z) > 2, 'zoom'));
  const zoomed = await player.locator('#frame').boundingBox();
  assert.ok(zoomed.width > frameBox.width * 2, `the frame grew from ${frameBox.width} to ${zoomed.width} px (zoom ${zoom})`);
  for (const [fx, fy] of [[0.31, 0.52], [0.4, 0.2]]) {
    const r = await player.locator('#frame').boundingBox();
    const cx = r.x + r.width * fx;
    const cy = r.y + r.height * fy;
    await player.mouse.move(cx, cy);
    const { text, expected } = await player.evaluate(([x, y]) => {
      const c = document.getElementById('frame');
      const b = c.getBoundingClientRect();
      const px = Math.floor(((x - b.left) / b.width) * c.width);
      const py = Math.floor(((y - b.top) / b.height) * c.height);
      const f = window.viewerView.shown;
      return { text: document.getElementById('readout').textContent, expected: [px, py, f.pixels[py * f.width + px]] };
    }, [cx, cy]);
    if (r.x <= cx && cx < r.x + r.width) {
      assert.match(text, new RegExp(`^x ${expected[0]}  y ${expected[1]}  \\w+ \\(${expected[2]}\\)$`), `readout at ${fx}, ${fy}`);
    }
  }
  // Dragging pans.
  const before = await player.locator('#frame').boundingBox();
  const wrapBox = await player.locator('#canvas-wrap').boundingBox();
  await player.mouse.move(wrapBox.x + wrapBox.width / 2, wrapBox.y + wrapBox.height / 2);
  await player.mouse.down();
  await player.mouse.move(wrapBox.x + wrapBox.width / 2 + 60, wrapBox.y + wrapBox.height / 2 + 10, { steps: 4 });
  await player.mouse.up();
  const panned = await player.locator('#frame').boundingBox();
  assert.ok(Math.abs(panned.x - before.x - 60) < 2, `panned by ${panned.x - before.x} px`);
  await player.keyboard.press('0');
  assert.equal(await player.$eval('#canvas-wrap', (n) => n.dataset.zoom), '1');

  // A region drawn on the live frame becomes the camera's, outlined; Clear
  // turns it off.
  await watcher.click('#roi-draw');
  const live = await watcher.locator('#frame').boundingBox();
  await watcher.mouse.move(live.x + live.width * 0.25 + 1, live.y + live.height * 0.25 + 1);
  await watcher.mouse.down();
  await watcher.mouse.move(live.x + live.width * 0.75 - 1, live.y + live.height * 0.75 - 1, { steps: 5 });
  await watcher.mouse.up();
  const roi = () => Object.fromEntries(native.listParams().filter((p) => p.name.startsWith('roi.')).map((p) => [p.name.slice(4), p.value]));
  await pageWaitFor(watcher, () => document.getElementById('roi-box').dataset.region, (r) => !!r, 'the region outline');
  const set = roi();
  assert.equal(set.enabled, true);
  for (const [key, want] of [['x', 160], ['y', 120], ['width', 320], ['height', 240]]) {
    assert.ok(Math.abs(set[key] - want) <= 3, `roi.${key} ${set[key]}, drawn ${want}`);
  }
  assert.equal(await watcher.isVisible('#roi-box'), true);
  await watcher.click('#roi-clear');
  await watcher.waitForSelector('#roi-box', { state: 'hidden' });
  assert.equal(roi().enabled, false);

  // Ending a running recording from a page asks first; the page that
  // started it is told when another ends it.
  await watcher.fill('#rec-name', 'take');
  await watcher.click('#rec-toggle');
  await watcher.waitForSelector('#rec-info.active');
  const other = await session.newPage();
  await other.waitForSelector('#rec-info.active');
  await other.click('#live-stop');
  await other.waitForSelector('#confirm[open]');
  assert.match(await other.textContent('#confirm-text'), /Recording take\.brec is running/);
  await other.click('#confirm-cancel');
  await sleep(300);
  assert.equal(native.getStatus().recording, true, 'cancelled: still recording');
  await other.click('#live-stop');
  await other.click('#confirm-ok');
  await watcher.waitForSelector('.toast >> text=/ended by another tab|stopped by another tab/');
  assert.equal(native.getStatus().recording, false);
  await other.close();
  await watcher.click('#live-start');
  await watcher.waitForSelector('#st-streaming.on');

  // Every control within the window at 800, 1280 and 1920 px, in both
  // modes; the frame at least half the width.
  for (const [w, h] of [[800, 600], [1280, 800], [1920, 1080]]) {
    for (const [page, mode] of [[player, 'playback'], [watcher, 'live']]) {
      await page.setViewportSize({ width: w, height: h });
      await sleep(200);
      assert.deepEqual(await clippedControls(page), [], `${mode} at ${w}x${h}`);
      const stage = await page.locator('#canvas-wrap').boundingBox();
      assert.ok(stage.width >= w / 2, `${mode} at ${w}: the frame's box is ${stage.width} px wide`);
      // The frame is fitted to its box again.
      await pageWaitFor(page, () => {
        const box = document.getElementById('canvas-wrap').getBoundingClientRect();
        const f = document.getElementById('frame').getBoundingClientRect();
        return [f.left >= box.left - 0.5 && f.right <= box.right + 0.5 && f.bottom <= box.bottom + 0.5, f.width, box.width];
      }, ([inside]) => inside, `the ${mode} frame fitted at ${w}`, 5000);
    }
  }

  // The server goes: both pages say so, grey out and mark the frame stale;
  // a server on the same port is found again by itself.
  const { port } = app;
  await session.stopServer();
  for (const page of [player, watcher]) {
    await page.waitForSelector('body[data-conn="offline"]');
    await page.waitForSelector('#stale:not([hidden])');
    assert.match(await page.textContent('#connection'), /server gone|reconnecting/);
    assert.equal(await page.$eval('#st-streaming', (n) => n.classList.contains('on')), false, 'no stale "streaming"');
    assert.equal(await page.$eval('.panel', (n) => getComputedStyle(n).pointerEvents), 'none', 'controls greyed out');
  }
  assert.match(await watcher.textContent('#st-connected'), /server gone/);
  app = await session.start({ port });
  assert.equal(app.port, port);
  for (const page of [player, watcher]) {
    await page.waitForSelector('body[data-conn="open"]', { timeout: 30000 });
    await page.waitForSelector('#stale[hidden]', { state: 'attached' });
  }
  await watcher.waitForSelector('#st-streaming.on');
  assert.deepEqual(errors, []);
});
