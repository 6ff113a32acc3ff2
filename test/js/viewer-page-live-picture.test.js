'use strict';
// The live picture in headless Chromium, with the simulated camera's live
// events: the window slider sets the pace frames are published at (read from
// each frame's span, not from the clock), decay, a freeze that holds the
// picture while the stream and its figures go on, and the pixel readout by
// pointer and keyboard, live and in playback.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { native, sim } = require('./helpers');
const { findChromium, NO_CHROMIUM } = require('../../viewer/headless');
const { pageWaitFor, ViewerSession } = require('./page-helpers');

const SERIAL = 'BVX-VIEWER-PICTURE';
const chromium = findChromium();

// Sets a slider as a drag that ends there does.
const slide = (page, id, value) => page.evaluate(([i, v]) => {
  const el = document.getElementById(i);
  el.value = String(v);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}, [id, value]);
// Where a pixel of the shown frame lies on the screen.
const pixelOnScreen = (page, x, y) => page.evaluate(([px, py]) => {
  const c = document.getElementById('frame');
  const r = c.getBoundingClientRect();
  return { cx: r.left + ((px + 0.5) / c.width) * r.width, cy: r.top + ((py + 0.5) / c.height) * r.height };
}, [x, y]);

test('the live picture: window, decay, freeze and pixel readout', {
  skip: chromium ? false : NO_CHROMIUM,
  timeout: 180000,
}, async (t) => {
  const session = new ViewerSession(t, { cameras: [{ serial: SERIAL, width: 320, height: 240, eventRate: 2e6 }], prefix: 'brevoxa-viewer-picture-' });
  const { dir } = session;
  // 32 x 8, an event a millisecond at (k % 32, 3), all on.
  const events = [];
  for (let us = 0; us < 3e6; us += 1000) events.push([us, (us / 1000) % 32, 3, 1]);
  sim.writeFixtureRecording(path.join(dir, 'small.brec'), { width: 32, height: 8, events });
  await session.start();
  const { errors } = session;
  const page = await session.newPage();
  await page.waitForSelector('#st-streaming.on');
  await pageWaitFor(page, () => window.viewerView.shown?.sequence ?? 0, (s) => s > 0, 'a live frame');

  await t.test('the window slider sets the span of the frames published', async () => {
    assert.equal(await page.textContent('#live-window-out'), '33.0 ms');
    for (const [windowUs, text] of [[10000, '10.0 ms'], [200000, '200 ms'], [33000, '33.0 ms']]) {
      await slide(page, 'live-window', Math.log10(windowUs));
      assert.equal(await page.textContent('#live-window-out'), text);
      // A frame is published once its events span the window: one batch
      // (300 us of sensor time) at most beyond it.
      const span = await pageWaitFor(page, () => window.viewerView.shown?.spanUs ?? 0,
        (s) => s >= windowUs && s < windowUs + 1000, `frames spanning ${windowUs} us`);
      assert.equal(native.getLiveAccumulation().windowUs, windowUs);
      assert.match(await page.textContent('#live-span'), /^spans \d/, `span ${span}`);
    }
    // Arrow keys move it by a quarter.
    await page.focus('#live-window');
    await page.keyboard.press('ArrowRight');
    assert.equal(await pageWaitFor(page, () => window.viewerState && document.getElementById('live-window-out').textContent,
      (v) => v === '41.3 ms', 'the window a quarter longer'), '41.3 ms');
    await pageWaitFor(page, () => 0, () => native.getLiveAccumulation().windowUs === 41250, 'the module\'s window');
    await slide(page, 'live-window', Math.log10(33000));
    await pageWaitFor(page, () => 0, () => native.getLiveAccumulation().windowUs === 33000, 'the default window again');
  });

  await t.test('Decay draws the frames as luma8-decay and back', async () => {
    await page.click('#live-decay');
    assert.equal(await page.getAttribute('#live-decay', 'aria-pressed'), 'true');
    await pageWaitFor(page, () => window.viewerView.shown?.format, (f) => f === 'luma8-decay', 'a decay frame');
    assert.equal(native.getLiveAccumulation().decay, true);
    // Levels between the fresh ones: events fading (from the frames after
    // the records began; the first decay frame may have none yet).
    await pageWaitFor(page, () => {
      const f = window.viewerView.shown;
      if (f?.format !== 'luma8-decay') return 0;
      return [...new Set(f.pixels)].filter((v) => v !== 0 && v !== 127 && v !== 255).length;
    }, (levels) => levels > 10, 'faded levels');
    await page.click('#live-decay');
    await pageWaitFor(page, () => window.viewerView.shown?.format, (f) => f === 'luma8-polarity', 'a polarity frame');
  });

  await t.test('F freezes the picture while the stream and its figures go on, F again lets it go', async () => {
    await page.locator('body').press('f');
    await page.waitForSelector('#frozen-badge:not([hidden])');
    assert.equal(await page.getAttribute('#live-freeze', 'aria-pressed'), 'true');
    const held = await pageWaitFor(page, () => {
      const f = window.viewerView.shown;
      return f && { sequence: f.sequence, held: f.held };
    }, (f) => f && f.held, 'the held picture');
    const fingerprint = () => page.evaluate(() => {
      const p = window.viewerView.shown.pixels;
      let h = 0;
      for (let i = 0; i < p.length; i++) h = (h * 31 + p[i]) | 0;
      return [window.viewerView.shown.sequence, h, Number(document.getElementById('frame').dataset.drawn)];
    });
    const before = await fingerprint();
    const statsBefore = await page.evaluate(() => window.viewerState.live && JSON.stringify(window.viewerState.live));
    // Frames keep arriving and the status keeps moving.
    await pageWaitFor(page, () => Number(document.getElementById('canvas-wrap').dataset.liveArrived), (n) => n >= held.sequence + 20, 'frames arriving');
    await pageWaitFor(page, () => JSON.stringify(window.viewerState.live), (s) => s !== statsBefore, 'the status moving');
    assert.ok(native.getLiveAccumulation().sequence > held.sequence + 5, 'the module goes on publishing');
    assert.deepEqual(await fingerprint(), before, 'the picture held');
    assert.equal(await page.textContent('#st-streaming'), 'streaming');
    await page.locator('body').press('f');
    await pageWaitFor(page, () => window.viewerView.shown.sequence, (s) => s > held.sequence + 5, 'the picture moving again');
    assert.equal(await page.isHidden('#frozen-badge'), true);
    assert.match(await page.textContent('#help'), /F\s*Live: freeze or unfreeze the picture/);
  });

  await t.test('the readout shows the pixel\'s counts in the window and its last event, live and in playback', async () => {
    // Frozen, the readout is that of the held window: a pixel it shows lit.
    await page.click('#live-freeze');
    await pageWaitFor(page, () => window.viewerView.shown?.held, (h) => h, 'the held picture');
    assert.equal(await page.evaluate(() => window.viewerView.shown.format), 'luma8-polarity');
    const lit = await page.evaluate(() => {
      const f = window.viewerView.shown;
      for (let i = 0; i < f.pixels.length; i++) if (f.pixels[i] !== 0) return { x: i % f.width, y: Math.floor(i / f.width), value: f.pixels[i] };
      return null;
    });
    assert.ok(lit, 'a lit pixel');
    const at = await pixelOnScreen(page, lit.x, lit.y);
    await page.mouse.move(at.cx, at.cy);
    const live = await pageWaitFor(page, () => ({ ...document.getElementById('pixel-info').dataset }),
      (d) => d.x === String(lit.x) && d.y === String(lit.y) && d.on !== undefined, 'the live readout');
    assert.ok(Number(live.on) + Number(live.off) >= 1, JSON.stringify(live));
    assert.ok(Number(lit.value === 2 ? live.on : live.off) >= 1, `the last polarity is counted: ${JSON.stringify(live)}`);
    assert.ok(Number(live.lastUs) > 0, JSON.stringify(live));
    assert.match(await page.textContent('#pixel-info'), /on · \d+ off in the 33\.0 ms window.*last (on|off) event \d+\.\d{6} s/s);
    await page.click('#live-freeze');

    // Playback: the first frame of small.brec, [0, 33,333 us]: (1, 3) at 1
    // and 33 ms, (2, 3) at 2 ms alone.
    await page.click('#tab-playback');
    await page.click('#recordings li[data-name="small.brec"]');
    await page.waitForFunction(() => document.getElementById('stage-title').textContent === 'Playback · small.brec');
    await pageWaitFor(page, () => window.viewerView.shown?.kind, (k) => k === 'playback', 'a playback frame');
    for (const [x, on, lastUs] of [[1, 2, 33000], [2, 1, 2000]]) {
      const p = await pixelOnScreen(page, x, 3);
      await page.mouse.move(p.cx, p.cy);
      const got = await pageWaitFor(page, () => ({ ...document.getElementById('pixel-info').dataset }),
        (d) => d.x === String(x) && d.y === '3' && d.on !== undefined, `the playback readout of (${x}, 3)`);
      assert.deepEqual([got.on, got.off, got.lastUs], [String(on), '0', String(lastUs)]);
    }
    // By keyboard: the frame takes the focus, arrows move the cursor and
    // leave the playback where it is.
    await page.mouse.move(0, 0);
    const position = native.getPlaybackStatus().currentTimestampUs;
    await page.focus('#canvas-wrap');
    await page.keyboard.press('ArrowDown'); // the cursor appears in the middle: (16, 4)
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Shift+ArrowLeft');
    const keyed = await pageWaitFor(page, () => ({ ...document.getElementById('pixel-info').dataset }),
      (d) => d.x === '5' && d.y === '3' && d.on !== undefined, 'the readout of (5, 3) by keys');
    assert.deepEqual([keyed.on, keyed.lastUs], ['1', '5000']);
    assert.equal(await page.isVisible('#pixel-cursor'), true);
    assert.equal(native.getPlaybackStatus().currentTimestampUs, position, 'the arrows did not step the playback');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#pixel-cursor'), true);
    await page.click('#tab-live');
  });

  assert.deepEqual(errors, []);
});
