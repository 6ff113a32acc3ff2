'use strict';
// The viewer page's controls in headless Chromium, as a user meets them:
// recording twice with the offered name, keys and marks that build on what
// was just asked, the recordings list by keyboard, layout that keeps out of
// the way, and a page without its server.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { native, sim, sleep, waitFor } = require('./helpers');
const { findChromium, NO_CHROMIUM } = require('../../viewer/headless');
const { pageWaitFor, ViewerSession } = require('./page-helpers');

const SERIAL = 'BVX-VIEWER-CONTROLS';
const FAST = 'BVX-VIEWER-CONTROLS-FAST';
const chromium = findChromium();

const position = (page) => page.evaluate(() => Number(document.getElementById('pb-position').dataset.us));
const marks = (page) => page.evaluate(() => document.getElementById('timeline').dataset.marks.split(',').map(Number));
const toasts = (page, kind) => page.$$eval(`.toast.${kind}`, (nodes) => nodes.map((n) => n.textContent));
const title = (page, text) => page.waitForFunction((t) => document.getElementById('stage-title').textContent === t, text);
// The start of the frame the module shows: its stamp is the frame's end.
const shownFrom = () => {
  const s = native.getPlaybackStatus();
  return s.currentTimestampUs - s.effectiveAccumulationUs - s.startTimestampUs;
};
// Sets a slider as a drag that ends there does.
const slide = (page, id, value) => page.evaluate(([i, v]) => {
  const el = document.getElementById(i);
  el.value = String(v);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}, [id, value]);

test('the viewer page controls', {
  skip: chromium ? false : NO_CHROMIUM,
  timeout: 240000,
}, async (t) => {
  const session = new ViewerSession(t, { cameras: [
    { serial: SERIAL, width: 640, height: 480, eventRate: 2e6 },
    { serial: FAST, width: 1280, height: 720, eventRate: 50e6 },
  ], prefix: 'brevoxa-viewer-controls-' });
  const { dir } = session;
  // A recording whose open takes a noticeable time, and a small one of 3 s.
  native.openCamera(FAST);
  assert.equal(native.startRecording(path.join(dir, 'big.brec')), true);
  await sleep(1000);
  native.stopRecording();
  native.shutdown();
  const events = [];
  for (let us = 0; us < 3e6; us += 1000) events.push([us, (us / 1000) % 32, 3, 1]);
  sim.writeFixtureRecording(path.join(dir, 'small.brec'), { width: 32, height: 8, events });

  let app = await session.start();
  const { errors } = session;
  const page = await session.newPage();
  const other = await session.newPage();
  await page.waitForSelector('#st-streaming.on');

  await t.test('Record, Stop, Record again with the offered name, also after another tab stopped it', async () => {
    const used = new Set();
    for (const stopper of [page, page, other]) {
      const offered = await pageWaitFor(page, () => document.getElementById('rec-name').value, (v) => v !== '', 'an offered name');
      assert.equal(used.has(offered), false, `${offered} is offered again`);
      used.add(offered);
      await page.click('#rec-toggle');
      await page.waitForSelector('#rec-info.active', { timeout: 5000 });
      assert.match(await page.textContent('#rec-info'), new RegExp(offered.replace('.', '\\.')));
      await other.waitForSelector('#rec-info.active');
      await stopper.click('#rec-toggle');
      if (stopper === other) await other.click('#confirm-ok');
      await page.waitForSelector('#rec-info:not(.active)');
    }
    assert.deepEqual(await toasts(page, 'error'), []);
    // A name that is taken is refused with a toast, not an uncaught error.
    await page.fill('#rec-name', [...used][0]);
    await page.click('#rec-toggle');
    await page.waitForSelector('.toast.error >> text=/already exists/');
  });

  await t.test('keys and marks go by what the page asked, not by the last status', async () => {
    await page.click('#tab-playback');
    await page.click('#recordings li[data-name="small.brec"]');
    await title(page, 'Playback · small.brec');
    await page.focus('#timeline');
    // Home shows the frame that starts at 0:00.000, and I marks there.
    await page.keyboard.press('Home');
    await sleep(500);
    assert.equal(await position(page), 0);
    assert.equal(await page.textContent('#pb-position'), '0:00.000');
    await page.keyboard.press('i');
    assert.equal((await marks(page))[0], 0);
    // A click on the timeline, then I at once: the mark is where the click
    // asked the frame to start.
    const box = await page.locator('#timeline').boundingBox();
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    await page.keyboard.press('i');
    const [clicked] = await marks(page);
    assert.ok(clicked > 2e6 && clicked < 2.5e6, `marked in at ${clicked}`);
    await waitFor(() => shownFrom() === clicked, { what: `the frame from ${clicked}` });
    assert.equal(await position(page), clicked);
    // Space twice in a row plays and pauses.
    await page.keyboard.press(' ');
    await page.keyboard.press(' ');
    await sleep(600);
    assert.equal(native.getPlaybackStatus().playing, false, 'paused again');
    assert.equal(await page.getAttribute('#pb-play', 'aria-label'), 'Play');
    // A window of 5 s and back to 33 ms leaves the playhead where it was.
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await sleep(500);
    const at = await position(page);
    assert.equal(at, 66666);
    await slide(page, 'pb-window', Math.log10(5e6));
    await sleep(400);
    await slide(page, 'pb-window', Math.log10(33333));
    await waitFor(() => native.getPlaybackStatus().accumulationUs === 33333, { what: 'the window back at 33 ms' });
    await waitFor(() => shownFrom() === at, { what: `the frame from ${at}: ${shownFrom()}` });
    await sleep(400); // a status or two
    assert.equal(await position(page), at);
  });

  await t.test('a recording another tab plays is replaced only after a yes; that tab is told', async () => {
    await other.click('#tab-playback');
    await other.click('#recordings li[data-name="big.brec"]');
    await other.waitForSelector('#confirm[open]');
    assert.match(await other.textContent('#confirm-text'), /Another tab is playing small\.brec\. Replace it/);
    await other.click('#confirm-cancel');
    await sleep(300);
    assert.equal(await page.textContent('#stage-title'), 'Playback · small.brec', 'a no leaves it playing');
    assert.deepEqual(await toasts(other, 'error'), [], 'the refusal is a question, not an error');
    await other.click('#recordings li[data-name="big.brec"]');
    await other.click('#confirm-ok');
    await title(page, 'Playback · big.brec');
    await page.waitForSelector('.toast.warn >> text=/another tab opened big\\.brec in place of small\\.brec/');
    // Back to the first tab, which is asked in turn.
    await page.click('#recordings li[data-name="small.brec"]');
    await page.click('#confirm-ok');
    await title(page, 'Playback · small.brec');
  });

  await t.test('the recordings list by keyboard and mouse', async () => {
    // A double click opens once, without a "still opening" refusal.
    await page.dblclick('#recordings li[data-name="big.brec"]');
    await title(page, 'Playback · big.brec');
    await sleep(500);
    assert.deepEqual((await toasts(page, 'error')).filter((s) => /opening/.test(s)), []);
    // Enter opens and the entry keeps the focus; its tools come next by Tab.
    await page.focus('#recordings li[data-name="small.brec"]');
    await page.keyboard.press('Enter');
    await title(page, 'Playback · small.brec');
    await sleep(500);
    const focus = () => page.evaluate(() => {
      const a = document.activeElement;
      return `${a.closest('li')?.dataset.name} ${a.dataset.tool ?? a.tagName}`;
    });
    assert.equal(await focus(), 'small.brec LI');
    await page.keyboard.press('Tab');
    assert.equal(await focus(), 'small.brec download');
    await page.keyboard.press('Tab');
    assert.equal(await focus(), 'small.brec delete');
    // ✕ on the open recording is refused at once, without a question.
    await page.keyboard.press('Enter');
    await page.waitForSelector('.toast >> text=/small\\.brec is open for playback/');
    assert.equal(await page.$eval('#confirm', (d) => d.open), false);
    assert.equal(fs.existsSync(path.join(dir, 'small.brec')), true);
  });

  await t.test('an entry being opened stays in the list; no export status before an export', async () => {
    const placed = await page.evaluate(() => {
      const li = document.querySelector('#recordings li[data-name="big.brec"]');
      li.classList.add('opening');
      const { position } = getComputedStyle(li);
      li.classList.remove('opening');
      return position;
    });
    assert.equal(placed, 'static');
    assert.equal(await page.isVisible('#export-status'), false);
  });

  await t.test('slider keys take steps one sees; toasts keep off the controls; status figures keep their place', async () => {
    // The window by 5 %, the speed along 1-2-5 steps.
    await page.focus('#pb-window');
    for (const [key, lo, hi] of [['ArrowRight', 34500, 35500], ['ArrowLeft', 33000, 33700]]) {
      await page.keyboard.press(key);
      await pageWaitFor(page, () => 0, () => { const w = native.getPlaybackStatus().accumulationUs; return w > lo && w < hi; },
        `a window in (${lo}, ${hi}) after ${key}: ${native.getPlaybackStatus().accumulationUs}`, 5000);
    }
    await page.focus('#pb-speed');
    for (const [key, speed] of [['ArrowRight', 2], ['ArrowRight', 5], ['ArrowLeft', 2], ['ArrowLeft', 1], ['ArrowLeft', 0.5], ['ArrowRight', 1]]) {
      await page.keyboard.press(key);
      await pageWaitFor(page, () => 0, () => Math.abs(native.getPlaybackStatus().speed - speed) < speed / 100,
        `speed ${speed} after ${key}: ${native.getPlaybackStatus().speed}`, 5000);
    }
    // Four refusals: three toasts, none over a control, at 800 and 1280 px.
    for (const [w, h] of [[800, 600], [1280, 800]]) {
      await page.setViewportSize({ width: w, height: h });
      for (let i = 0; i < 4; i++) await page.click('#recordings li[data-name="small.brec"] button.rtool');
      const covered = await page.evaluate(() => {
        const toastBoxes = [...document.querySelectorAll('.toast')].map((n) => n.getBoundingClientRect());
        const out = [`${toastBoxes.length} toasts`];
        for (const el of document.querySelectorAll('button, input, select, canvas:not(#frame), output, .stat, #recordings li')) {
          const r = el.getBoundingClientRect();
          if (!r.width || !r.height) continue;
          if (toastBoxes.some((b) => b.left < r.right && r.left < b.right && b.top < r.bottom && r.top < b.bottom)) out.push(el.id || el.className);
        }
        return out;
      });
      assert.deepEqual(covered, ['3 toasts'], `at ${w} px`);
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((n) => n.remove()));
    }
    // Narrow and wide figures leave every stat where it was.
    const moved = await page.evaluate(() => {
      const ids = ['st-meps', 'st-rec-meps', 'st-mbps', 'st-fps', 'st-size'];
      const places = () => [...document.querySelectorAll('.statusbar > *')].map((n) => Math.round(n.getBoundingClientRect().left));
      const set = (texts) => ids.forEach((id, i) => { document.getElementById(id).textContent = texts[i]; });
      set(['0.00', '0.00', '0.0', '0', '32 × 8']);
      const narrow = places();
      set(['88.88', '88.88', '888.8', '888', '1280 × 720']);
      return [narrow, places()];
    });
    assert.deepEqual(moved[1], moved[0]);
  });

  await t.test('without its server the page takes no input; back, it opens its recording again', async () => {
    await page.focus('#timeline');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await pageWaitFor(page, () => Number(document.getElementById('pb-position').dataset.us), (us) => us === 66666, 'two steps on');
    await sleep(500);
    const { port } = app;
    await session.stopServer();
    await page.waitForSelector('body[data-conn="offline"]');
    const operable = await page.evaluate(() => [...document.querySelectorAll('button, input, select, a[href], [tabindex]')]
      .filter((el) => el.getClientRects().length && !el.disabled && !el.closest('[inert]') && el.id !== 'retry')
      .map((el) => el.id || el.dataset.name || el.className));
    assert.deepEqual(operable, []);
    app = await session.start({ port });
    await page.waitForSelector('body[data-conn="open"]', { timeout: 30000 });
    await title(page, 'Playback · small.brec');
    await pageWaitFor(page, () => Number(document.getElementById('pb-position').dataset.us), (us) => us === 66666, 'the playhead it had');
    assert.equal(native.getPlaybackStatus().loaded, true);
  });

  assert.deepEqual(errors, []);
});
