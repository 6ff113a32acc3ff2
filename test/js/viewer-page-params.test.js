'use strict';
// The viewer page's parameters panel and filter chain in headless Chromium:
// groups and labels, logarithmic sliders, read-only values, actions with
// their results, refusals with their reason, and the filters in the order
// they run with what each removed.
const test = require('node:test');
const assert = require('node:assert/strict');

const { native, waitFor } = require('./helpers');
const { findChromium, NO_CHROMIUM } = require('../../viewer/headless');
const { pageWaitFor, ViewerSession } = require('./page-helpers');

const SERIAL = 'BVX-VIEWER-PARAMS';
const chromium = findChromium();

const row = (name) => `.param[data-param="${name}"]`;
const cameraValue = (name) => native.listParams().find((p) => p.name === name)?.value;
// Sets a slider as a drag that ends there does.
const slide = (page, selector, value) => page.evaluate(([s, v]) => {
  const el = document.querySelector(s);
  el.value = String(v);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}, [selector, value]);

test('the parameters panel and the filter chain', {
  skip: chromium ? false : NO_CHROMIUM,
  timeout: 180000,
}, async (t) => {
  const session = new ViewerSession(t, { cameras: [{ serial: SERIAL, width: 640, height: 480, eventRate: 2e6 }], prefix: 'brevoxa-viewer-params-' });
  await session.start();
  const { errors } = session;
  const page = await session.newPage();
  await page.waitForSelector('#st-streaming.on');
  await page.waitForSelector(row('biases.bias_diff_on'));

  await t.test('one labelled group per tool; every control has a label, units and help where the tool gives them', async () => {
    const groups = await page.$$eval('#params .pgroup', (nodes) => nodes.map((g) => [g.dataset.tool, g.querySelector('.glabel').textContent]));
    assert.deepEqual(groups.slice(0, 3), [['biases', 'Biases'], ['erc', 'Event rate limiter'], ['roi', 'Region of interest']]);
    assert.ok(groups.some(([tool, label]) => tool === 'hot_pixels' && label === 'Hot pixel filter'), JSON.stringify(groups));
    // Each group is a group named by its label.
    assert.equal(await page.getAttribute('.pgroup[data-tool="biases"] .pgroup-body', 'role'), 'group');
    // Every form control has a name a screen reader says, and none is a raw public name.
    const unnamed = await page.$$eval('#params input, #params select, #params button, #params output', (nodes) => nodes
      .filter((n) => !(n.labels?.length || n.getAttribute('aria-label') || n.getAttribute('aria-labelledby') || n.textContent.trim()))
      .map((n) => n.closest('.param')?.dataset.param));
    assert.deepEqual(unnamed, []);
    const shown = (name) => page.$eval(row(name), (r) => ({
      label: r.querySelector('.plabel').textContent,
      unit: r.querySelector('.punit')?.textContent ?? '',
      help: r.querySelector('.phelp')?.textContent ?? '',
      describedBy: r.querySelector('input, select, output')?.getAttribute('aria-describedby') ?? '',
    }));
    const diffOn = await shown('biases.bias_diff_on');
    assert.equal(diffOn.label, 'ON threshold');
    assert.match(diffOn.help, /contrast threshold of brighter changes/);
    assert.ok(diffOn.describedBy.split(' ').length >= 1);
    assert.equal((await shown('refractory.period_us')).unit, 'µs');
    assert.equal((await shown('erc.max_event_rate')).unit, 'ev/s');
    // Booleans are switches, enums selects.
    assert.equal(await page.getAttribute(`${row('refractory.enabled')} input`, 'role'), 'switch');
    assert.equal(await page.$eval(`${row('roi.mode')} select`, (s) => [...s.options].map((o) => o.value).join()), 'roi,ronoi');
    // By keyboard: the first group's title, then its controls.
    await page.focus('.pgroup[data-tool="biases"] > summary');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.param')?.dataset.param), 'biases.bias_diff_on');
  });

  await t.test('a range over decades has a logarithmic slider: equal moves multiply the value by equal factors', async () => {
    assert.equal(await page.getAttribute(`${row('erc.max_event_rate')} input[type="range"]`, 'data-scale'), 'log');
    assert.equal(await page.getAttribute(`${row('biases.bias_diff_on')} input[type="range"]`, 'data-scale'), 'linear');
    // Starts at 0: a linear slider although the span is wide.
    assert.equal(await page.getAttribute(`${row('defects.hot_pixel_count')} input[type="range"]`, 'data-scale'), 'linear');
    const slider = `${row('erc.max_event_rate')} input[type="range"]`;
    // 1e5 .. 1e9 over 1000 steps: a quarter of the way is a decade. Each
    // position is awaited as such: the camera starts at 1e7, which the
    // second position sets again.
    for (const [position, rate] of [[250, 1e6], [500, 1e7], [750, 1e8]]) {
      await slide(page, slider, position);
      await waitFor(() => cameraValue('erc.max_event_rate') === rate, { what: `the rate ${rate} at ${position}`, timeoutMs: 30000 });
    }
    await pageWaitFor(page, (s) => document.querySelector(s).value, (v) => v === '100000000', 'the number beside the slider', 10000,
      `${row('erc.max_event_rate')} input[type="number"]`);
    // The number stays editable; the slider follows it.
    const box = page.locator(`${row('erc.max_event_rate')} input[type="number"]`);
    await box.fill('300000');
    await box.press('Enter');
    await waitFor(() => cameraValue('erc.max_event_rate') === 300000, { what: 'the rate typed', timeoutMs: 30000 });
    // log(3) / log(1e4) of the way.
    await pageWaitFor(page, (s) => Number(document.querySelector(s).value), (v) => v === 119, 'the slider at 3e5', 10000, slider);
  });

  await t.test('a read-only value is shown as text, with no control to change it', async () => {
    const count = row('hot_pixels.count');
    assert.equal(await page.getAttribute(count, 'data-readonly'), 'true');
    assert.equal(await page.$$eval(`${count} input, ${count} select, ${count} button`, (n) => n.length), 0);
    assert.match(await page.textContent(`${count} output`), /^0 px$/);
    assert.equal(await page.$$eval(`${row('refractory.removed_per_s')} input`, (n) => n.length), 0);
  });

  await t.test('actions are buttons that run and show their result', async () => {
    // A learning run over 300 ms of the stream finds the sensor's hot pixels.
    const learn = row('hot_pixels.learn_ms');
    await page.fill(`${learn} input[type="number"]`, '300');
    await page.click(`${learn} button`);
    await page.waitForSelector(`${learn}[data-state="done"]`, { timeout: 20000 });
    const found = Number((await page.textContent(`${learn} .presult`)).match(/(\d+) pixels masked/)[1]);
    assert.ok(found >= 1, `found ${found}`);
    assert.equal(cameraValue('hot_pixels.count'), found);
    await pageWaitFor(page, (s) => document.querySelector(s).textContent, (v) => v === `${found} px`, 'the count shown', 10000, `${row('hot_pixels.count')} output`);
    // Clearing the mask.
    const clear = row('hot_pixels.clear');
    await page.click(`${clear} button`);
    await page.waitForSelector(`${clear}[data-state="done"]`);
    assert.equal(await page.textContent(`${clear} .presult`), 'done: 0 pixels masked');
    assert.equal(cameraValue('hot_pixels.count'), 0);
  });

  await t.test('a refused value shows the reason beside its control, and the control keeps the camera\'s value', async () => {
    const diffOn = page.locator(`${row('biases.bias_diff_on')} input[type="number"]`);
    await diffOn.fill('500');
    await diffOn.press('Enter');
    await page.waitForSelector(`${row('biases.bias_diff_on')}.refused`);
    assert.equal(await page.textContent(`${row('biases.bias_diff_on')} .pnote`), 'Refused 500: above the maximum 140. The camera keeps 0.');
    assert.equal(await diffOn.inputValue(), '0');
    const learn = page.locator(`${row('hot_pixels.learn_ms')} input[type="number"]`);
    await learn.fill('5');
    await page.click(`${row('hot_pixels.learn_ms')} button`);
    await page.waitForSelector(`${row('hot_pixels.learn_ms')}[data-state="refused"]`);
    assert.match(await page.textContent(`${row('hot_pixels.learn_ms')} .pnote`), /^Refused 5 ms: below the minimum 10 ms\./);
  });

  await t.test('the filter chain lists the filters in the order they run; one switched on counts what it removes', async () => {
    const chain = () => page.$$eval('#filter-chain .filter', (nodes) => nodes.map((n) => [n.dataset.filter, n.querySelector('.fname').textContent,
      n.querySelector('input').checked, Number(n.dataset.removed)]));
    const before = await chain();
    assert.deepEqual(before.map(([name]) => name), ['roi', 'hot_pixels', 'refractory', 'activity_filter', 'erc']);
    assert.equal(before[2][1], 'Refractory');
    assert.equal(await page.getAttribute('#filter-chain .filter[data-filter="refractory"] .fname', 'title'), 'Refractory filter');
    assert.ok(before.every(([, , on, removed]) => !on && removed === 0), JSON.stringify(before));
    assert.equal(await page.getAttribute('#filter-refractory', 'role'), 'switch');
    // Switched on from the chain by keyboard.
    await page.focus('#filter-refractory');
    await page.keyboard.press('Space');
    await waitFor(() => cameraValue('refractory.enabled') === true, { what: 'the refractory filter on', timeoutMs: 30000 });
    const after = await pageWaitFor(page, () => Number(document.querySelector('#filter-chain .filter[data-filter="refractory"]').dataset.removed),
      (n) => n > 0, 'events removed by the refractory filter', 20000);
    assert.ok(after > 0);
    assert.equal(await page.isChecked(`${row('refractory.enabled')} input`), true, 'the panel\'s switch follows');
    assert.match(await page.textContent(`${row('refractory.removed_per_s')} output`), /ev\/s$/);
    const others = (await chain()).filter(([name]) => name !== 'refractory');
    assert.ok(others.every(([, , , removed]) => removed === 0), JSON.stringify(others));
  });

  assert.deepEqual(errors, []);
});
