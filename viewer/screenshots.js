#!/usr/bin/env node
'use strict';
// Takes the viewer's screenshots for the README: the simulated camera live
// (a 100 ms window with decay, the readout of a pixel under the pointer),
// its filter chain and parameters, then a short recording of it played back,
// at 800x600, 1280x800 and 1920x1080, and the playback at 1280 again as
// screenshot.png; then a real DAVIS recording
// (test/fixtures/real/evl_davis346_streams.aedat4) with its grey frames under
// the events, its IMU plot and the notes its reader made (viewer-davis-*.png).
// Usage:
// node viewer/screenshots.js [OUT_DIR] (default docs/).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { root, loadAddon } = require('../lib/native-build');
const native = require(root);
const sim = loadAddon('brevoxa_sim');
const { launchChromium } = require('./headless');
const { startViewer } = require('./server');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const SIZES = [[800, 600], [1280, 800], [1920, 1080]];

// After a resize headless Chromium may leave stale pixels beside a panel
// that scrolled; a change of the whole page's opacity repaints everything.
const repaint = (page) => page.evaluate(() => new Promise((resolve) => {
  document.documentElement.style.opacity = '0.999';
  requestAnimationFrame(() => {
    document.documentElement.style.opacity = '';
    requestAnimationFrame(() => requestAnimationFrame(resolve));
  });
}));

// The filter chain and the parameters panel, with two filters on and a
// mask learnt, the side panel scrolled to them; everything is switched off
// again afterwards so the recording below is the plain scene.
async function paramsShots(page, out) {
  await page.setViewportSize({ width: 1280, height: 800 });
  for (const filter of ['refractory', 'activity_filter']) await page.click(`#filter-${filter}`);
  const learn = '.param[data-param="hot_pixels.learn_ms"]';
  await page.fill(`${learn} input[type="number"]`, '300');
  await page.click(`${learn} button`);
  await page.waitForSelector(`${learn}[data-state="done"]`, { timeout: 20000 });
  await sleep(2500); // a whole second of counts
  for (const [w, h] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    await sleep(400);
    await page.evaluate(() => document.getElementById('filter-card').scrollIntoView({ block: 'start' }));
    await repaint(page);
    await page.screenshot({ path: path.join(out, `viewer-params-${w}.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  for (const filter of ['refractory', 'activity_filter']) await page.click(`#filter-${filter}`);
  await page.click('.param[data-param="hot_pixels.clear"] button');
  await page.evaluate(() => document.querySelector('aside.panel .card').scrollIntoView({ block: 'start' }));
}

// Points at a pixel lit in the frame shown, near the middle, and waits for
// its readout.
async function hoverLitPixel(page) {
  const at = await page.evaluate(() => {
    const f = window.viewerView.shown;
    const c = document.getElementById('frame').getBoundingClientRect();
    let best = null;
    for (let i = 0; i < f.pixels.length; i++) {
      if (f.pixels[i] < 200) continue;
      const x = i % f.width;
      const y = Math.floor(i / f.width);
      const d = (x - f.width * 0.45) ** 2 + (y - f.height * 0.45) ** 2;
      if (!best || d < best.d) best = { x, y, d };
    }
    if (!best) best = { x: f.width / 2, y: f.height / 2 };
    return { cx: c.left + ((best.x + 0.5) / f.width) * c.width, cy: c.top + ((best.y + 0.5) / f.height) * c.height };
  });
  await page.mouse.move(at.cx, at.cy);
  await page.waitForFunction(() => document.getElementById('pixel-info').dataset.on !== undefined, null, { timeout: 10000 });
}

(async () => {
  const out = path.resolve(process.argv[2] || path.join(root, 'docs'));
  fs.mkdirSync(out, { recursive: true });
  sim.resetWorld();
  sim.setSimulatedCameras([{ serial: 'BVX-00A1-7731', width: 640, height: 480, eventRate: 3e6 }]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevoxa-shots-'));
  const quiet = { log() {}, warn() {}, error() {} };
  const app = await startViewer({ native, port: 0, recordingsDir: dir, log: quiet });
  const browser = await launchChromium({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await browser.context.newPage();
    page.on('pageerror', (err) => console.error('page error:', err.message));
    await page.goto(app.url);
    await page.waitForSelector('#st-streaming.on');
    await page.evaluate(() => {
      const el = document.getElementById('live-window');
      el.value = String(Math.log10(100000));
      el.dispatchEvent(new Event('input'));
      el.dispatchEvent(new Event('change'));
    });
    await page.click('#live-decay');
    await sleep(2500);
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      await sleep(400);
      await hoverLitPixel(page);
      await sleep(300);
      await repaint(page);
      await page.screenshot({ path: path.join(out, `viewer-live-${w}.png`) });
    }
    await page.mouse.move(0, 0);
    await page.click('#live-decay');
    await paramsShots(page, out);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.fill('#rec-name', 'bars-take-1');
    await page.click('#rec-toggle');
    await sleep(3000);
    await page.click('#rec-toggle');
    await page.waitForSelector('#rec-info:not(.active)');
    await sleep(2500); // past the "being written" mark of a file that just changed
    await page.click('#tab-playback');
    await page.click('#recordings li[data-name="bars-take-1.brec"]');
    await page.waitForFunction(() => Number(document.getElementById('timeline').dataset.bins) > 10);
    // A marked second exported, so the export card shows a finished export.
    await page.focus('#timeline');
    await page.keyboard.press('Home');
    await sleep(500);
    await page.keyboard.press('i');
    await page.keyboard.press('Shift+ArrowRight');
    await sleep(500);
    await page.keyboard.press('o');
    await page.selectOption('#export-kind', app.viewer.ffmpeg ? 'mp4' : 'png');
    await page.click('#export-start');
    await page.waitForSelector('#export-status[data-state="done"]', { timeout: 60000 });
    await page.evaluate(() => document.getElementById('toasts').replaceChildren());
    await page.keyboard.press('Home');
    await page.click('#pb-play');
    await sleep(1200);
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      await sleep(500);
      await repaint(page);
      await page.screenshot({ path: path.join(out, `viewer-${w}.png`) });
    }
    // The README's picture is the playback at 1280 px.
    fs.copyFileSync(path.join(out, 'viewer-1280.png'), path.join(out, 'screenshot.png'));

    // A DAVIS recording: its frames under the events, its IMU samples under
    // the timeline, the notes on its file data table, the cursor past a frame.
    const davis = 'evl_davis346_streams.aedat4';
    fs.copyFileSync(path.join(root, 'test', 'fixtures', 'real', davis), path.join(dir, davis));
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click('#pb-play');
    await page.evaluate(() => localStorage.setItem('brevoxa.frames', '1'));
    await page.waitForSelector(`#recordings li[data-name="${davis}"]`, { timeout: 10000 });
    await page.click(`#recordings li[data-name="${davis}"]`);
    await page.waitForFunction(() => Number(document.getElementById('imu-plot').dataset.samples) > 0);
    await page.focus('#timeline');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => Number(document.getElementById('grey-label').dataset.index) >= 0);
    await page.evaluate(() => document.getElementById('toasts').replaceChildren());
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      await sleep(500);
      await repaint(page);
      await page.screenshot({ path: path.join(out, `viewer-davis-${w}.png`) });
    }
  } finally {
    await browser.close();
    await app.close();
    native.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((err) => {
  console.error(err.stack || err.message);
  process.exit(1);
});
