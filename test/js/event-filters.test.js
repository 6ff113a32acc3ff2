'use strict';
// The camera's filters on recordings (createEventFilter, filterEvents,
// brevoxa filter): the same events kept as the camera's own filters keep on
// the same stream (the simulator's labelled stream, unfiltered into a file
// and filtered in the camera), and each rule on hand-made cases.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root, sim, tempDir } = require('./helpers');
const {
  openRecording, createRecording, createEventFilter, filterEvents, learnHotPixels, readHotPixelMask, writeHotPixelMask,
} = require('../../lib/recordings');

const CLI = path.join(root, 'bin', 'brevoxa.js');
const W = 8;
const H = 6;

function events(list) {
  return {
    t: Float64Array.from(list, (e) => e[0]),
    x: Uint16Array.from(list, (e) => e[1]),
    y: Uint16Array.from(list, (e) => e[2]),
    p: Uint8Array.from(list, (e) => e[3] ?? 1),
  };
}

// Which events of the list pass, as a string of 0 and 1 (the output is a
// subsequence of the input).
function passes(list, kept) {
  let at = 0;
  return list.map(([t, x, y]) => {
    if (at < kept.t.length && kept.t[at] === t && kept.x[at] === x && kept.y[at] === y) {
      at++;
      return '1';
    }
    return '0';
  }).join('');
}

function concat(parts) {
  const n = parts.reduce((sum, c) => sum + c.t.length, 0);
  const out = { t: new Float64Array(n), x: new Uint16Array(n), y: new Uint16Array(n), p: new Uint8Array(n) };
  let at = 0;
  for (const c of parts) {
    for (const k of ['t', 'x', 'y', 'p']) out[k].set(c[k], at);
    at += c.t.length;
  }
  return out;
}

function assertSameEvents(actual, expected, what) {
  assert.strictEqual(actual.t.length, expected.t.length, `${what}: event count`);
  for (const k of ['t', 'x', 'y', 'p']) {
    const i = actual[k].findIndex((v, j) => v !== expected[k][j]);
    assert.strictEqual(i, -1, `${what}: ${k} differs first at event ${i}`);
  }
}

test('each filter keeps the events its rule keeps, in the camera\'s order', () => {
  const cases = [
    ['refractory: one microsecond short of the period', { refractoryUs: 100 }, [[10, 1, 1], [109, 1, 1]], '10'],
    ['refractory: exactly the period', { refractoryUs: 100 }, [[10, 1, 1], [110, 1, 1]], '11'],
    ['refractory: counted from the last passed event', { refractoryUs: 100 }, [[10, 1, 1], [60, 1, 1], [109, 1, 1], [110, 1, 1]], '1001'],
    ['refractory: pixels are independent, polarity is not', { refractoryUs: 100 }, [[10, 1, 1, 1], [20, 2, 1], [30, 1, 1, 0]], '110'],
    ['activity: isolated', { activityUs: 100 }, [[10, 3, 3]], '0'],
    ['activity: neighbour at the window\'s edge', { activityUs: 100 }, [[10, 3, 3], [110, 4, 4]], '01'],
    ['activity: one microsecond past it', { activityUs: 100 }, [[10, 3, 3], [111, 4, 4]], '00'],
    ['activity: the pixel itself does not count', { activityUs: 100 }, [[10, 3, 3], [20, 3, 3]], '00'],
    ['activity: two pixels away does not count', { activityUs: 100 }, [[10, 3, 3], [20, 5, 3]], '00'],
    ['activity: a dropped neighbour still supports', { activityUs: 100 }, [[10, 3, 3], [20, 2, 2], [30, 1, 1]], '011'],
    ['region: from (x, y) inclusive to (x + w, y + h) exclusive', { roi: { x: 2, y: 1, width: 3, height: 2 } },
      [[10, 1, 1], [11, 2, 1], [12, 4, 2], [13, 5, 2], [14, 4, 3], [15, 2, 0]], '011000'],
    ['hot pixels: the masked pixel only', { hotPixels: [[3, 3]] }, [[10, 3, 3], [11, 3, 4], [12, 4, 3], [13, 3, 3]], '0110'],
    // The order: region, hot pixels, refractory, activity. A dropped event
    // never reaches the later filters.
    ['order: outside the region supports no neighbour', { roi: { x: 0, y: 0, width: 4, height: 6 }, activityUs: 100 },
      [[10, 4, 3], [20, 3, 3]], '00'],
    ['order: a hot pixel supports no neighbour', { hotPixels: [[3, 3]], activityUs: 100 }, [[10, 3, 3], [20, 4, 4]], '00'],
    ['order: without the mask it would', { activityUs: 100 }, [[10, 3, 3], [20, 4, 4]], '01'],
    ['order: refractory before activity', { refractoryUs: 100, activityUs: 10 }, [[10, 3, 3], [20, 3, 3], [25, 4, 4]], '000'],
  ];
  for (const [what, options, list, expected] of cases) {
    const kept = filterEvents(events(list), { width: W, height: H, ...options });
    assert.strictEqual(passes(list, kept), expected, what);
  }
});

test('a filter carries its state across chunks, refuses disorder, and passes the chunk\'s other fields', () => {
  // A dense pseudo-random stream on a small sensor, so every filter acts.
  const n = 20000;
  const list = [];
  let seed = 7;
  for (let i = 0; i < n; i++) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    list.push([i, (seed >>> 16) % 16, (seed >>> 24) % 12, (seed >>> 8) & 1]);
  }
  const all = events(list);
  const options = { width: 16, height: 12, roi: { x: 1, y: 1, width: 14, height: 10 }, hotPixels: [[5, 5]], refractoryUs: 100, activityUs: 30 };
  const whole = filterEvents(all, options);
  assert.ok(whole.t.length > 0.05 * n && whole.t.length < 0.95 * n, `${whole.t.length} of ${n} kept`);

  const filter = createEventFilter(options);
  const parts = [];
  for (let at = 0; at < n; at += 37) {
    const chunk = { t: all.t.subarray(at, at + 37), x: all.x.subarray(at, at + 37), y: all.y.subarray(at, at + 37), p: all.p.subarray(at, at + 37) };
    if (at === 37 * 10) {
      // Out of order within the chunk, then before the last chunk's end:
      // refused, and the filter goes on as if they had never come.
      const t = Float64Array.from(chunk.t);
      t[3] = t[2] - 1;
      assert.throws(() => filter.apply({ ...chunk, t }), /event 3 of the chunk: times must be whole microseconds up to 2\^53 in time order/);
      assert.throws(() => filter.apply({ ...chunk, t: chunk.t.map((v) => v - 200) }), /time order/);
      assert.throws(() => filter.apply({ ...chunk, t: chunk.t.map((v) => v + 0.5) }), /whole microseconds/);
    }
    const triggers = { t: Float64Array.of(at), id: Int16Array.of(1), p: Int16Array.of(1) };
    const kept = filter.apply({ ...chunk, triggers, fromUs: at, toUs: at + 1 });
    assert.strictEqual(kept.triggers, triggers);
    assert.deepStrictEqual([kept.fromUs, kept.toUs], [at, at + 1]);
    parts.push(kept);
  }
  assertSameEvents(concat(parts), whole, 'chunks of 37 against one chunk');
});

test('hot pixels are learnt by the camera\'s rule: above factor times the median count of the pixels that fired', async () => {
  // Counts: (1, 1) x 50, (2, 1) x 51, (4, 4) x 200, five others x 5: median 5.
  const list = [];
  let t = 0;
  const fire = (x, y, k) => { for (let i = 0; i < k; i++) list.push([t++, x, y]); };
  fire(1, 1, 50);
  fire(2, 1, 51);
  fire(4, 4, 200);
  for (let x = 0; x < 5; x++) fire(x, 5, 5);
  const chunk = events(list);
  const learn = (options, factor) => {
    const filter = createEventFilter({ width: W, height: H, ...options });
    filter.learnHotPixels(chunk);
    return [filter.finishLearning(factor === undefined ? undefined : { factor }), filter];
  };
  const cases = [
    ['factor 10: 50 is not above 50, 51 is', {}, 10, [[2, 1], [4, 4]]],
    ['the default factor is 10', {}, undefined, [[2, 1], [4, 4]]],
    ['factor 40: only 200 is above 200', {}, 40, []],
    ['factor 39', {}, 39, [[4, 4]]],
    // Inside the region only (4, 4) and the row y = 5 fired: median 5 again.
    ['only the region counts', { roi: { x: 3, y: 3, width: 5, height: 3 } }, 10, [[4, 4]]],
  ];
  for (const [what, options, factor, expected] of cases) assert.deepStrictEqual(learn(options, factor)[0], expected, what);

  // The learnt mask is applied from then on; finishing without learning clears it.
  const [, filter] = learn({}, 10);
  assert.deepStrictEqual(filter.hotPixels, [[2, 1], [4, 4]]);
  assert.strictEqual(passes([[1000, 4, 4], [1001, 2, 1], [1002, 1, 1]], filter.apply(events([[1000, 4, 4], [1001, 2, 1], [1002, 1, 1]]))), '001');
  assert.deepStrictEqual(filter.finishLearning(), []);
  assert.strictEqual(filter.apply(events([[1003, 4, 4]])).t.length, 1);

  const dir = tempDir();
  try {
    const file = path.join(dir, 'hot.brec');
    const w = createRecording(file, { width: W, height: H, format: 'brevoxa' });
    w.append(chunk);
    w.close();
    const rec = openRecording(file);
    try {
      assert.deepStrictEqual(await learnHotPixels(rec), [[2, 1], [4, 4]]);
      assert.deepStrictEqual(await learnHotPixels(rec, { factor: 39 }), [[4, 4]]);
    } finally {
      rec.close();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('hot pixel mask files: "x y" lines, comments and blank lines; bad lines named', () => {
  const dir = tempDir();
  try {
    const file = path.join(dir, 'mask.txt');
    writeHotPixelMask(file, [[2, 1], [4, 4]]);
    assert.deepStrictEqual(readHotPixelMask(file), [[2, 1], [4, 4]]);
    fs.writeFileSync(file, '# from the bench\n\n 7 5 \t# a corner\r\n0\t0\n');
    assert.deepStrictEqual(readHotPixelMask(file), [[7, 5], [0, 0]]);
    for (const [text, message] of [['1 2\n3,4\n', /mask\.txt:2: a hot pixel line is "x y", not "3,4"/], ['1\n', /:1:/], ['-1 2\n', /:1:/]]) {
      fs.writeFileSync(file, text);
      assert.throws(() => readHotPixelMask(file), message);
    }
    assert.throws(() => readHotPixelMask(dir), /not a plain file/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('filter options are checked with a clear error', () => {
  const cases = [
    [{ height: H }, /width must be a whole number from 1 to 65535/],
    [{ width: 65535, height: 65535, refractoryUs: 1 }, /at most 8192 x 8192 pixels, not 65535 x 65535/],
    [{ width: W, height: H, refractoryUs: 0 }, /refractoryUs must be a whole number from 1 to 1000000/],
    [{ width: W, height: H, activityUs: 1.5 }, /activityUs must be/],
    [{ width: W, height: H, roi: { x: W, y: 0, width: 1, height: 1 } }, /roi\.x must be a whole number from 0 to 7/],
    [{ width: W, height: H, roi: { x: 0, y: 0, width: 0, height: 1 } }, /roi\.width/],
    [{ width: W, height: H, hotPixels: [[W, 0]] }, /hot pixel 0 must be \[x, y\] on the 8 x 6 sensor/],
    [{ width: W, height: H, hotPixels: [3, 3] }, /hot pixel 0/],
  ];
  for (const [options, message] of cases) assert.throws(() => createEventFilter(options), message);
  const filter = createEventFilter({ width: W, height: H });
  assert.throws(() => filter.finishLearning({ factor: 1 }), /factor must be a number from 1.5 to 1000/);
  assert.throws(() => filter.apply({ t: [1, 2], x: [1], y: [1], p: [1] }), /same length/);
});

// The labelled stream of a camera, unfiltered and filtered; the unfiltered
// one in a file. The camera learns its hot pixels over the first 30 ms, in
// its batches of 300 us: the batch that ends the run is the first masked.
const CAMERA = { scene: 'bars', width: 320, height: 240, eventRate: 2e6, serial: 'BVX-FILES-0001' };
const SPAN_US = 120000;
const ROI = { x: 20, y: 10, width: 250, height: 200 };
const CAMERA_FILTERS = {
  'roi.enabled': true, 'roi.x': ROI.x, 'roi.y': ROI.y, 'roi.width': ROI.width, 'roi.height': ROI.height,
  'refractory.enabled': true, 'refractory.period_us': 500, 'activity_filter.enabled': true, 'activity_filter.window_us': 1500,
};

function writeStream(file, stream, triggers) {
  const w = createRecording(file, { width: CAMERA.width, height: CAMERA.height, format: 'brevoxa' });
  w.append({ ...stream, triggers });
  w.close();
}

test('filters on a file keep the events the camera\'s filters keep on the same stream, triggers included', async () => {
  const raw = sim.labelledEvents(CAMERA, {}, SPAN_US);
  const camera = sim.labelledEvents(CAMERA, { ...CAMERA_FILTERS, 'hot_pixels.enabled': true, 'hot_pixels.learn_ms': 30 }, SPAN_US);
  assert.ok(camera.t.length > 0.2 * raw.t.length && camera.t.length < 0.9 * raw.t.length, `${camera.t.length} of ${raw.t.length}`);
  const dir = tempDir();
  try {
    const file = path.join(dir, 'raw.brec');
    const triggers = { t: [5000, 5000, 60000], id: [0, 1, 0], p: [1, 1, 0] };
    writeStream(file, raw, triggers);
    const rec = openRecording(file);
    const filter = createEventFilter({ width: rec.width, height: rec.height, roi: ROI, refractoryUs: 500, activityUs: 1500 });
    const parts = [];
    const seen = [];
    const run = async (fromUs, toUs, finish) => {
      for await (const chunk of rec.chunks({ fromUs, toUs, maxEvents: 4096 })) {
        filter.learnHotPixels(chunk);
        if (finish) filter.finishLearning();
        const kept = filter.apply(chunk);
        seen.push(...kept.triggers.t);
        parts.push(kept);
      }
    };
    await run(0, 29700, false);
    await run(29700, 30000, true);
    for await (const chunk of rec.chunks({ fromUs: 30000, toUs: SPAN_US, maxEvents: 4096 })) {
      const kept = filter.apply(chunk);
      seen.push(...kept.triggers.t);
      parts.push(kept);
    }
    rec.close();
    assert.ok(filter.hotPixels.length > 0, 'the scene\'s hot pixels are found');
    assertSameEvents(concat(parts), camera, 'file against camera');
    assert.deepStrictEqual(seen, triggers.t);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('brevoxa filter keeps what the camera keeps, the times and the triggers; learns and saves hot pixels', () => {
  const run = (args) => {
    const r = spawnSync(process.execPath, [CLI, 'filter', ...args], { encoding: 'utf8', timeout: 120000 });
    return { code: r.status, out: r.stdout, err: r.stderr };
  };
  const raw = sim.labelledEvents(CAMERA, {}, SPAN_US);
  const camera = sim.labelledEvents(CAMERA, CAMERA_FILTERS, SPAN_US);
  const dir = tempDir();
  try {
    const input = path.join(dir, 'raw.brec');
    const triggers = { t: [5000, 60000], id: [0, 0], p: [1, 0] };
    writeStream(input, raw, triggers);
    for (const out of ['out.brec', 'out.aedat4']) {
      const target = path.join(dir, out);
      const r = run([input, target, '--roi', '20,10,250,200', '--refractory', '500us', '--activity', '1.5ms']);
      assert.strictEqual(r.code, 0, r.err);
      assert.match(r.out, new RegExp(`${camera.t.length} of ${raw.t.length} events kept`));
      const rec = openRecording(target);
      const all = rec.readWindow(0, SPAN_US);
      rec.close();
      assertSameEvents(all, camera, out);
      assert.deepStrictEqual(Array.from(all.triggers.t), triggers.t, out);
    }

    // Hot pixels learnt from the file, saved, and read back as a mask.
    const mask = path.join(dir, 'mask.txt');
    const learnt = run([input, path.join(dir, 'learnt.brec'), '--hot-pixels', '--save-hot-pixels', mask]);
    assert.strictEqual(learnt.code, 0, learnt.err);
    const pixels = readHotPixelMask(mask);
    assert.ok(pixels.length > 0);
    assert.match(learnt.out, new RegExp(`${pixels.length} hot pixels masked`));
    const masked = run([input, path.join(dir, 'masked.brec'), '--hot-pixel-mask', mask]);
    assert.strictEqual(masked.code, 0, masked.err);
    const read = (name) => {
      const rec = openRecording(path.join(dir, name));
      const all = rec.readWindow();
      rec.close();
      return all;
    };
    const kept = read('learnt.brec');
    assertSameEvents(read('masked.brec'), kept, 'learnt against read mask');
    const hot = new Set(pixels.map(([x, y]) => y * CAMERA.width + x));
    assert.ok(kept.x.every((x, i) => !hot.has(kept.y[i] * CAMERA.width + x)));
    assert.strictEqual(raw.t.length - kept.t.length, raw.x.filter((x, i) => hot.has(raw.y[i] * CAMERA.width + x)).length);

    const usage = [
      [[input, path.join(dir, 'none.brec')], /at least one of --roi/],
      [[input, path.join(dir, 'x.brec'), '--roi', '1,2,3'], /--roi must be X,Y,W,H/],
      [[input, path.join(dir, 'x.brec'), '--refractory', '2s'], /--refractory must be at most 1s/],
      [[input, path.join(dir, 'x.brec'), '--activity', '100'], /--activity needs a positive time with a unit/],
      [[input, path.join(dir, 'x.brec'), '--hot-pixels', '--hot-pixel-mask', mask], /give one/],
      [[input, path.join(dir, 'x.brec'), '--hot-pixels', '--hot-pixel-factor', '1'], /--hot-pixel-factor must be a number from 1.5/],
    ];
    for (const [args, message] of usage) {
      const r = run(args);
      assert.strictEqual(r.code, 2, args.join(' '));
      assert.match(r.err, message);
    }
    for (const args of [[path.join(dir, 'out.brec'), '--refractory', '1ms'], [path.join(dir, 'y.brec'), '--hot-pixels', '--save-hot-pixels', mask]]) {
      const existing = run([input, ...args]);
      assert.strictEqual(existing.code, 1, args.join(' '));
      assert.match(existing.err, /exists \(use --force/);
      assert.ok(!fs.existsSync(path.join(dir, 'y.brec')));
    }
    assert.strictEqual(run(['--help']).code, 0);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
