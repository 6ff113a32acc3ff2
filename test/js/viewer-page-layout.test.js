'use strict';
// The playback page's layout in headless Chromium at 800, 1280 and 1920 px:
// the transport and the status figures keep their places from one file to
// the next and as figures come and go, the bars wrap into two rows at most
// at 800 px, and every export is listed.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { sim, sleep } = require('./helpers');
const { findChromium, NO_CHROMIUM } = require('../../viewer/headless');
const { ViewerSession } = require('./page-helpers');

const chromium = findChromium();
const SHORT = 'a.brec';
const LONG = 'take-of-the-bars-scene-with-a-rather-long-name.brec';

// Where the transport's controls and the status figures are, and how many
// rows each bar takes (boxes that overlap vertically share a row).
const layout = (page) => page.evaluate(() => {
  const box = (el) => {
    const b = el.getBoundingClientRect();
    return `${Math.round(b.left)},${Math.round(b.top)} ${Math.round(b.width)}x${Math.round(b.height)}`;
  };
  const rows = (sel) => {
    const boxes = [...document.querySelector(sel).children].map((c) => c.getBoundingClientRect())
      .filter((b) => b.width > 0).sort((a, b) => a.top - b.top);
    let n = 0;
    let bottom = -Infinity;
    for (const b of boxes) {
      if (b.top >= bottom - 2) {
        n++;
        bottom = b.bottom;
      } else {
        bottom = Math.max(bottom, b.bottom);
      }
    }
    return n;
  };
  const places = {};
  for (const id of ['timeline', 'tl-whole', 'mark-clear', 'pb-play', 'pb-speed', 'pb-window']) places[id] = box(document.getElementById(id));
  places.clock = box(document.querySelector('.transport .clock'));
  for (const el of document.querySelectorAll('.statusbar > .stat, #release')) places[el.id || el.textContent.trim().split(' ').at(-1)] = box(el);
  return { places, rows: Object.fromEntries(['.stage-bar', '.range-bar', '.transport', '.statusbar'].map((s) => [s, rows(s)])) };
});

test('the playback layout holds from file to file and wraps into two rows at most', {
  skip: chromium ? false : NO_CHROMIUM,
  timeout: 180000,
}, async (t) => {
  const session = new ViewerSession(t, { prefix: 'brevoxa-viewer-layout-' });
  const { dir } = session;
  // Two files whose every fact differs in length: name, sensor, duration
  // (3 s against 12 min) and the clock's origin (0 against a Unix time).
  const events = (spanUs, stepUs, width, originUs) => {
    const out = [];
    for (let us = 0; us < spanUs; us += stepUs) out.push([originUs + us, (us / stepUs) % width, 3, 1]);
    return out;
  };
  sim.writeFixtureRecording(path.join(dir, SHORT), { width: 32, height: 8, events: events(3e6, 1000, 32, 0) });
  sim.writeFixtureRecording(path.join(dir, LONG), { width: 1280, height: 720, events: events(754e6, 5000, 1280, 1735123456789012) });
  // Exports of every kind, as the exports name them.
  fs.writeFileSync(path.join(dir, 'a_0.000s-1.000s.csv'), 't,x,y,p\n0,1,1,1\n');
  fs.copyFileSync(path.join(dir, SHORT), path.join(dir, 'a_0.000s-1.000s.mp4'));
  fs.mkdirSync(path.join(dir, 'a_0.000s-1.000s-png'));

  await session.start();
  const { errors } = session;
  const page = await session.newPage();
  await page.click('#tab-playback');

  const exportsListed = await page.$$eval('#exports li', (lis) => lis.map((li) => [li.dataset.name, li.querySelector('.esize').textContent]));
  assert.deepEqual(exportsListed.map(([name]) => name).sort(), ['a_0.000s-1.000s-png', 'a_0.000s-1.000s.csv', 'a_0.000s-1.000s.mp4']);
  assert.match(exportsListed.find(([name]) => name.endsWith('.csv'))[1], /^events · /);

  // Status figures in digits of one width.
  for (const id of ['st-meps', 'st-rec-meps', 'st-mbps', 'st-fps']) {
    assert.match(await page.$eval(`#${id}`, (el) => getComputedStyle(el).fontVariantNumeric), /tabular-nums/, id);
  }

  for (const [width, height] of [[800, 600], [1280, 800], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    const seen = [];
    for (const name of [SHORT, LONG, SHORT]) {
      await page.click(`#recordings li[data-name="${name}"]`);
      await page.waitForFunction((n) => document.getElementById('stage-title').textContent === `Playback · ${n}`, name);
      // At rest, then playing with its measured speed shown, then marked.
      await page.waitForFunction(() => document.getElementById('st-playstate').textContent.trim() !== 'opening');
      await sleep(300);
      seen.push([`${name} at rest`, await layout(page)]);
      await page.click('#pb-play');
      await page.waitForFunction(() => document.getElementById('pb-speed-real').textContent !== '');
      seen.push([`${name} playing`, await layout(page)]);
      await page.click('#pb-play');
      await page.focus('#timeline');
      await page.keyboard.press('Home');
      await page.keyboard.press('i');
      await page.keyboard.press('End');
      await page.keyboard.press('o');
      await sleep(300);
      seen.push([`${name} marked`, await layout(page)]);
      await page.click('#mark-clear');
    }
    const [first, firstLayout] = seen[0];
    for (const [what, l] of seen.slice(1)) {
      assert.deepEqual(l.places, firstLayout.places, `${width} px: ${what} moves the controls from where ${first} had them`);
    }
    if (width === 800) {
      for (const [what, l] of seen) {
        for (const [bar, n] of Object.entries(l.rows)) assert.ok(n <= 2, `${width} px, ${what}: ${bar} takes ${n} rows`);
      }
    }
  }
  assert.deepEqual(errors, []);
});
