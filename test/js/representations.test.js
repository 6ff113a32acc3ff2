'use strict';
// Representations of events: count images, frames, time surfaces and voxel
// grids, each exact on small cases computed by hand. The voxel grid is the
// one of Zhu et al., "Unsupervised event-based learning of optical flow,
// depth, and egomotion" (CVPR 2019): bilinear in time over the bins.
const { test } = require('node:test');
const assert = require('node:assert');

const { countImage, toFrames, frameEvents, timeSurface, voxelGrid } = require('../../lib/recordings');

function events(list) {
  return {
    t: Float64Array.from(list, (e) => e[0]),
    x: Uint16Array.from(list, (e) => e[1]),
    y: Uint16Array.from(list, (e) => e[2]),
    p: Uint8Array.from(list, (e) => e[3]),
  };
}

const f32 = (values) => Array.from(Float32Array.from(values));

test('countImage counts per pixel, rows from the top, by polarity or in two channels (off, on)', () => {
  // (5, 5) lies off the 3 x 2 image and is not counted.
  const chunk = events([[0, 0, 0, 1], [1, 1, 0, 0], [2, 1, 0, 1], [3, 2, 1, 1], [4, 5, 5, 1]]);
  const cases = [
    [undefined, [1, 2, 0, 0, 0, 1]],
    ['both', [1, 2, 0, 0, 0, 1]],
    ['on', [1, 1, 0, 0, 0, 1]],
    ['off', [0, 1, 0, 0, 0, 0]],
    ['split', [0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1]],
  ];
  for (const [polarity, expected] of cases) {
    const image = countImage(chunk, { width: 3, height: 2, polarity });
    assert.ok(image instanceof Uint32Array);
    assert.deepStrictEqual(Array.from(image), expected, String(polarity));
  }
  // Plain arrays are taken too.
  assert.deepStrictEqual(Array.from(countImage({ t: [0], x: [2], y: [1], p: [0] }, { width: 3, height: 2 })), [0, 0, 0, 0, 0, 1]);
  assert.throws(() => countImage(chunk, { width: 3, height: 2, polarity: 'up' }), /polarity must be 'both', 'on', 'off' or 'split'/);
  assert.throws(() => countImage(chunk, { width: 0, height: 2 }), /width must be a whole number from 1 to 65535/);
  assert.throws(() => countImage(chunk, { width: 65535, height: 65535 }), /too large/);
  assert.throws(() => countImage({ t: [0, 1], x: [0], y: [0], p: [0] }, { width: 3, height: 2 }), /same length/);
});

test('toFrames splits by time window or by event count into index ranges', () => {
  const chunk = events([[10, 0, 0, 1], [12, 0, 0, 1], [15, 0, 0, 1], [15, 0, 0, 1], [21, 0, 0, 1], [40, 0, 0, 1]]);
  const ranges = (frames) => Array.from(frames.begin, (b, k) => [b, frames.end[k], frames.fromUs[k], frames.toUs[k]]);
  const cases = [
    ['windows of 5 us from the first event to just past the last',
      { windowUs: 5 },
      [[0, 2, 10, 15], [2, 4, 15, 20], [4, 5, 20, 25], [5, 5, 25, 30], [5, 5, 30, 35], [5, 5, 35, 40], [5, 6, 40, 41]]],
    ['windows over a given range', { windowUs: 10, fromUs: 0, toUs: 20 }, [[0, 0, 0, 10], [0, 4, 10, 20]]],
    ['the last window cut at toUs', { windowUs: 15, fromUs: 12, toUs: 22 }, [[1, 5, 12, 22]]],
    ['runs of 4 events', { eventCount: 4 }, [[0, 4, 10, 16], [4, 6, 21, 41]]],
    ['runs longer than the chunk', { eventCount: 100 }, [[0, 6, 10, 41]]],
  ];
  for (const [what, options, expected] of cases) {
    const frames = toFrames(chunk, options);
    assert.strictEqual(frames.count, expected.length, what);
    assert.deepStrictEqual(ranges(frames), expected, what);
  }
  const frames = toFrames(chunk, { windowUs: 5 });
  assert.deepStrictEqual(Array.from(frameEvents(chunk, frames, 1).t), [15, 15]);
  assert.strictEqual(toFrames(events([]), { eventCount: 3 }).count, 0);
  assert.strictEqual(toFrames(events([]), { windowUs: 3 }).count, 0);
  assert.throws(() => toFrames(events([[2, 0, 0, 1], [1, 0, 0, 1]]), { windowUs: 1 }), /time order \(event 1 at 1 after 2\)/);
  assert.throws(() => toFrames(chunk, { windowUs: 1, eventCount: 1 }), /either \{ windowUs \} or \{ eventCount \}/);
  assert.throws(() => toFrames(chunk, {}), /either/);
  assert.throws(() => toFrames(chunk, { windowUs: 1, fromUs: 0, toUs: 2 ** 40 }), /too many/);
  assert.throws(() => frameEvents(chunk, frames, 7), /no frame 7 \(there are 7\)/);
});

test('timeSurface decays from each pixel\'s latest event at or before atUs, merged or per polarity', () => {
  // 3 x 2, tau 10 us, at 20 us: (0, 0) last at 10; (1, 0) at 20; (2, 0)
  // only after atUs; (0, 1) an off event at 15; the rest never fired.
  const chunk = events([[0, 0, 0, 1], [10, 0, 0, 0], [15, 0, 1, 0], [20, 1, 0, 1], [25, 2, 0, 1], [5, 1, 1, 1]]);
  const e = Math.exp;
  const cases = [
    [undefined, [e(-1), 1, 0, e(-0.5), e(-1.5), 0]],
    ['split', [e(-1), 0, 0, e(-0.5), 0, 0, e(-2), 1, 0, 0, e(-1.5), 0]],
  ];
  for (const [polarity, expected] of cases) {
    const surface = timeSurface(chunk, { width: 3, height: 2, atUs: 20, tauUs: 10, polarity });
    assert.ok(surface instanceof Float32Array);
    assert.deepStrictEqual(Array.from(surface), f32(expected), String(polarity));
  }
  assert.throws(() => timeSurface(chunk, { width: 3, height: 2, atUs: 20, tauUs: 0 }), /tauUs must be a positive number/);
  assert.throws(() => timeSurface(chunk, { width: 3, height: 2, tauUs: 1 }), /atUs must be a time/);
  assert.throws(() => timeSurface(chunk, { width: 3, height: 2, atUs: 1, tauUs: 1, polarity: 'on' }), /'both' or 'split'/);
});

test('voxelGrid spreads each event\'s polarity bilinearly over the two nearest bins', () => {
  // 2 x 1, 5 bins over [0, 4]: t* = t.
  const chunk = events([[0, 0, 0, 1], [1.5, 1, 0, 0], [4, 1, 0, 1], [5, 0, 0, 1]]);
  const cases = [
    ['t* = (B - 1)(t - t0)/(t1 - t0); events after toUs left out', { bins: 5, fromUs: 0, toUs: 4 },
      [1, 0, 0, -0.5, 0, -0.5, 0, 0, 0, 1]],
    ['the range defaults to the first and last events: t* = 0.8 t', { bins: 5 },
      // 0 -> bin 0; 1.5 -> 1.2: bins 1, 2 at 0.8, 0.2; 4 -> 3.2: bins 3, 4; 5 -> bin 4.
      [1, 0, 0, -0.8, 0, -0.2, 0, 0.8, 1, 0.2]],
    ['one bin takes every event whole', { bins: 1 }, [2, 0]],
    ['an empty range puts every event in bin 0', { bins: 3, fromUs: 4, toUs: 4 }, [0, 1, 0, 0, 0, 0]],
  ];
  for (const [what, options, expected] of cases) {
    const grid = voxelGrid(chunk, { width: 2, height: 1, ...options });
    assert.ok(grid instanceof Float32Array);
    assert.deepStrictEqual(Array.from(grid), f32(expected), what);
  }
  // Three bins over a 2 x 2 image, bins x height x width.
  const grid = voxelGrid(events([[0, 0, 0, 1], [1, 1, 0, 0], [2, 1, 1, 1], [3, 0, 1, 1]]), { width: 2, height: 2, bins: 3 });
  assert.deepStrictEqual(Array.from(grid), f32([1, -1 / 3, 0, 0, 0, -2 / 3, 0, 2 / 3, 0, 0, 1, 1 / 3]));
  assert.throws(() => voxelGrid(chunk, { width: 2, height: 1, bins: 0 }), /bins must be a whole number from 1/);
  assert.throws(() => voxelGrid(chunk, { width: 2, height: 1, bins: 2, fromUs: 3, toUs: 2 }), /must not lie before/);
});
