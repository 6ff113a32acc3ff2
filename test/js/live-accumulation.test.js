'use strict';
// The live publish window, the decay picture and the pixel readout through
// the module's functions, with exact batches from a scripted camera; the
// playback readout over a fixture recording.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { native, sim, tempDir } = require('./helpers');

const CAM = 'ACC-1';
const DEFAULTS = { windowUs: 33000, decay: false, pixelInfo: false };

function scriptedCamera() {
  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([]);
  sim.attachScriptedCamera({ serial: CAM, width: 8, height: 4 });
  native.openCamera(CAM);
  native.startLive();
}

const deliver = (events) => sim.deliverBatch(CAM, events);
const settings = () => {
  const { windowUs, decay, pixelInfo } = native.getLiveAccumulation();
  return { windowUs, decay, pixelInfo };
};

test.afterEach(() => native.shutdown());

test('setLiveAccumulation refuses bad options with a TypeError or RangeError and applies nothing', () => {
  native.setLiveAccumulation({ windowUs: 1000, pixelInfo: true });
  const before = settings();
  const cases = [
    [[], TypeError, /requires an options object/],
    [[null], TypeError, /requires an options object/],
    [[[1]], TypeError, /requires an options object/],
    [[33000], TypeError, /requires an options object/],
    [[{ window: 10 }], TypeError, /unknown option "window"/],
    [[{ windowUs: '10' }], TypeError, /windowUs must be a whole number of microseconds/],
    [[{ windowUs: 10.5 }], TypeError, /windowUs must be a whole number/],
    [[{ windowUs: NaN }], TypeError, /windowUs must be a whole number/],
    [[{ windowUs: 9 }], RangeError, /from 10 \(10 us\) to 5000000 \(5 s\), not 9$/],
    [[{ windowUs: 5000001 }], RangeError, /not 5000001$/],
    [[{ windowUs: -33000 }], RangeError, /not -33000$/],
    [[{ decay: 1 }], TypeError, /decay must be true or false/],
    [[{ windowUs: 20, pixelInfo: 'yes' }], TypeError, /pixelInfo must be true or false/],
  ];
  for (const [args, type, message] of cases) {
    assert.throws(() => native.setLiveAccumulation(...args), (e) => e instanceof type && message.test(e.message),
      `setLiveAccumulation(${JSON.stringify(args)})`);
    assert.deepEqual(settings(), before);
  }
  // Left-out and undefined options keep their values; the bounds are taken.
  assert.deepEqual({ ...native.setLiveAccumulation({ decay: true, windowUs: undefined }) },
    { windowUs: 1000, decay: true, pixelInfo: true, sequence: 0, startUs: null, endUs: null });
  for (const windowUs of [10, 5000000]) assert.equal(native.setLiveAccumulation({ windowUs }).windowUs, windowUs);
  native.shutdown();
  assert.deepEqual(settings(), DEFAULTS);
});

test('frames are published at the window set, also when it changes while a frame is folded', () => {
  scriptedCamera();
  assert.deepEqual(settings(), DEFAULTS);
  deliver([[1000, 0, 0, 1], [20000, 1, 0, 1]]);
  assert.equal(native.getLatestFrame(), null);
  native.setLiveAccumulation({ windowUs: 10 });
  deliver([[20009, 2, 0, 1]]);
  const first = native.getLatestFrame();
  assert.equal(first.sequence, 1);
  assert.equal(first.format, 'luma8-polarity');
  assert.deepEqual([...new Uint8Array(first.buffer)].slice(0, 3), [2, 2, 2]);
  const a = native.getLiveAccumulation();
  assert.deepEqual([a.sequence, a.startUs, a.endUs], [1, 1000, 20009]);
  deliver([[20018, 0, 1, 0]]);
  assert.equal(native.getLatestFrame(1), null); // 9 us: short of the window
  deliver([[20019, 0, 1, 0]]);
  assert.equal(native.getLatestFrame(1).sequence, 2);
  native.setLiveAccumulation({ windowUs: 5000000 });
  deliver([[20019 + 4999999, 0, 0, 1]]);
  assert.equal(native.getLatestFrame(2), null);
  deliver([[20019 + 5000000, 0, 0, 1]]);
  const last = native.getLiveAccumulation();
  assert.deepEqual([last.sequence, last.startUs, last.endUs], [3, 20019, 5020019]);
});

test('getLivePixelInfo gives the published window\'s counts and the pixel\'s latest event so far', () => {
  scriptedCamera();
  assert.throws(() => native.getLivePixelInfo(0, 0), { message: /needs the pixel records: setLiveAccumulation\(\{ pixelInfo: true \}\)/ });
  native.setLiveAccumulation({ windowUs: 1000, pixelInfo: true });
  assert.equal(native.getLivePixelInfo(2, 1), null); // no window yet
  deliver([[0, 2, 1, 0]]);
  deliver([[1000, 0, 0, 1]]); // window 1 published: (2, 1) one off
  deliver([[1100, 2, 1, 1], [1200, 2, 1, 1], [1500, 2, 1, 0], [2000, 0, 0, 1]]); // window 2
  deliver([[2100, 2, 1, 1]]); // folded, not published
  assert.deepEqual(native.getLivePixelInfo(2, 1), {
    x: 2, y: 1, on: 2, off: 1, lastUs: 2100, lastPolarity: 1, sequence: 2, startUs: 1000, endUs: 2000,
  });
  assert.deepEqual(native.getLivePixelInfo(5, 3), {
    x: 5, y: 3, on: 0, off: 0, lastUs: null, lastPolarity: null, sequence: 2, startUs: 1000, endUs: 2000,
  });
  const all = native.getLiveWindowPixels();
  assert.deepEqual([all.width, all.height, all.sequence, all.format], [8, 4, 2, 'luma8-polarity']);
  const i = 1 * 8 + 2;
  assert.deepEqual([all.on[i], all.off[i], all.lastUs[i], all.lastPolarity[i]], [2, 1, 2100, 1]);
  assert.ok(Number.isNaN(all.lastUs[3 * 8 + 5]));
  assert.equal(all.lastPolarity[3 * 8 + 5], 255);
  assert.deepEqual(new Uint8Array(all.buffer), new Uint8Array(native.getLatestFrame().buffer));
  const bad = [
    [[], TypeError, /requires a pixel's column and row as whole numbers/],
    [[1], TypeError, /whole numbers/],
    [[1.5, 0], TypeError, /whole numbers/],
    [['1', 0], TypeError, /whole numbers/],
    [[8, 0], RangeError, /pixel \(8, 0\) lies outside the 8 x 4 frame/],
    [[0, -1], RangeError, /pixel \(0, -1\) lies outside/],
  ];
  for (const [args, type, message] of bad) {
    assert.throws(() => native.getLivePixelInfo(...args), (e) => e instanceof type && message.test(e.message), JSON.stringify(args));
  }
  // Time going back starts the records over; the polarity frame stays.
  deliver([[50, 1, 1, 1]]);
  assert.equal(native.getLivePixelInfo(2, 1), null);
  assert.equal(native.getLatestFrame().sequence, 2);
});

test('with decay on, frames are luma8-decay: events fade by age with the window as time constant', () => {
  scriptedCamera();
  native.setLiveAccumulation({ windowUs: 1024, decay: true });
  deliver([[0, 0, 0, 1]]);
  deliver([[1024, 1, 0, 0], [1024, 2, 0, 1]]);
  const frame = native.getLatestFrame();
  assert.deepEqual(Object.keys(frame), ['width', 'height', 'sequence', 'timestampUs', 'format', 'buffer']);
  assert.equal(frame.format, 'luma8-decay');
  const bytes = new Uint8Array(frame.buffer);
  // One window old: 128 + round(127 / e); fresh off 127, fresh on 255.
  assert.deepEqual([...bytes.slice(0, 4)], [128 + Math.round(127 / Math.E), 127, 255, 0]);
  native.setLiveAccumulation({ decay: false });
  assert.equal(native.getLatestFrame().format, 'luma8-polarity');
  assert.deepEqual([...new Uint8Array(native.getLatestFrame().buffer).slice(0, 4)], [2, 1, 2, 0]);
});

test('getPlaybackPixelInfo counts the events of the shown frame\'s window at a pixel', (t) => {
  const dir = tempDir(t, 'brevoxa-pixels-');
  const file = path.join(dir, 'pixels.brec');
  const events = [
    [1000, 3, 2, 1], [2000, 3, 2, 0], [3000, 3, 2, 1], [3000, 4, 2, 1], [20000, 3, 2, 5], [60000, 3, 2, 0],
    [200000, 0, 0, 1],
  ];
  sim.writeFixtureRecording(file, { width: 16, height: 8, events: Float64Array.from(events.flat()), triggers: [] });
  assert.throws(() => native.getPlaybackPixelInfo(0, 0), RangeError);
  native.openPlayback(file);
  const first = native.getPlaybackPixelInfo(3, 2);
  const expect = (info) => {
    const inside = events.filter(([et, x, y]) => x === 3 && y === 2 && et >= info.startUs && et < info.endUs);
    return {
      on: inside.filter((e) => e[3] !== 0).length, off: inside.filter((e) => e[3] === 0).length,
      lastUs: inside.length ? inside.at(-1)[0] : null,
    };
  };
  assert.equal(first.startUs, 1000);
  assert.deepEqual({ on: first.on, off: first.off, lastUs: first.lastUs }, expect(first));
  assert.deepEqual([first.on, first.off, first.lastUs, first.lastPolarity], [3, 1, 20000, 1]);
  assert.equal(first.timestampUs, native.getLatestPlaybackFrame().timestampUs);
  native.setPlaybackAccumulation(100000);
  native.setPlaybackState('pause', 1000);
  const wide = native.getPlaybackPixelInfo(3, 2);
  assert.deepEqual([wide.on, wide.off, wide.lastUs, wide.lastPolarity], [3, 2, 60000, 0]);
  assert.equal(wide.sequence, native.getLatestPlaybackFrame().sequence);
  assert.throws(() => native.getPlaybackPixelInfo(16, 0), { name: 'RangeError', message: /outside the 16 x 8 frame/ });
});
