'use strict';
// The driver's event filters as camera parameters: listed and set like any
// other, applied to the running stream before the frames, the statistics
// and the recordings, on simulated scenes and on replays; and the
// simulator's labels that score them.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { native, sim, tempDir, waitFor, sleep } = require('./helpers');

test.after(() => native.shutdown());

const byName = () => Object.fromEntries(native.listParams().map((e) => [e.name, e]));

function openCamera(setup) {
  native.closeCamera();
  sim.resetWorld();
  if (setup) sim.setSimulatedCameras([setup]);
  const [camera] = native.listCameras();
  return native.openCamera(camera.serial);
}

test('the filter and defect parameters are listed with their ranges, filters off', () => {
  openCamera();
  try {
    const params = byName();
    const expected = [
      ['hot_pixels.enabled', 'bool', false],
      ['hot_pixels.factor', 'float', 10, 1.5, 1000],
      ['hot_pixels.learn_ms', 'int', 500, 10, 60000],
      ['hot_pixels.count', 'int', 0, 0, 1280 * 720],
      ['hot_pixels.clear', 'bool', false],
      ['refractory.enabled', 'bool', false],
      ['refractory.period_us', 'int', 1000, 1, 1000000],
      ['activity_filter.enabled', 'bool', false],
      ['activity_filter.window_us', 'int', 2000, 1, 1000000],
      ['defects.hot_pixel_count', 'int', 16, 0, 1000],
      ['defects.threshold_mismatch', 'float', Math.fround(0.05), 0, Math.fround(0.5)],
      ['defects.refractory_us', 'int', 100, 0, 10000],
    ];
    for (const [name, type, value, min, max] of expected) {
      const entry = params[name];
      assert.ok(entry, name);
      assert.equal(entry.type, type, name);
      assert.equal(entry.value, value, name);
      if (min !== undefined) assert.deepEqual([entry.min, entry.max], [min, max], name);
    }

    const cases = [
      ['activity_filter.window_us', 750, true],
      ['activity_filter.window_us', 0, false],
      ['refractory.period_us', 1000001, false],
      ['hot_pixels.factor', 2.5, true],
      ['hot_pixels.factor', 1, false],
      ['hot_pixels.count', 3, false], // the mask sets it, nobody else
      ['hot_pixels.count', 0, false],
      ['hot_pixels.clear', true, true],
      ['defects.hot_pixel_count', 4, true],
    ];
    for (const [name, value, accepted] of cases) assert.equal(native.setParam(name, value), accepted, `${name} = ${value}`);
    const after = byName();
    assert.equal(after['activity_filter.window_us'].value, 750);
    assert.equal(after['hot_pixels.factor'].value, 2.5);
    assert.equal(after['hot_pixels.count'].value, 0);
    assert.equal(after['hot_pixels.clear'].value, false); // an action, not a state
    assert.equal(after['defects.hot_pixel_count'].value, 4);
  } finally {
    native.closeCamera();
  }
});

// Lit pixels of a frame whose window began after the last change.
async function settledLitPixels() {
  let frame = await waitFor(() => native.getLatestFrame(0), { what: 'a live frame', timeoutMs: 20000 });
  const start = frame.sequence;
  frame = await waitFor(() => native.getLatestFrame(start + 2), { what: 'a later live frame', timeoutMs: 20000 });
  const pixels = new Uint8Array(frame.buffer);
  let lit = 0;
  for (let i = 0; i < pixels.length; i += 1) if (pixels[i] !== 0) lit += 1;
  return lit;
}

// Events per second of sensor time in a recording made over ms.
async function recordedRate(dir, name, ms) {
  const file = path.join(dir, name);
  assert.equal(native.startRecording(file), true);
  await sleep(ms);
  assert.equal(native.stopRecording(), true);
  const rec = sim.readRecording(file);
  assert.ok(rec.eventCount > 0, name);
  return rec.eventCount / Math.max(1, rec.endTimestampUs - rec.startTimestampUs) * 1e6;
}

test('switching the activity filter on while streaming thins the frames, the statistics and the recording', async (t) => {
  // Background noise only: nearly every event is isolated.
  openCamera({ serial: 'BVX-FILTER-0001', scene: 'noise', width: 640, height: 480, eventRate: 1e6 });
  const dir = tempDir(t);
  try {
    assert.equal(native.startLive(), true);
    const litOff = await settledLitPixels();
    const rateOff = await recordedRate(dir, 'off.brec', 400);
    await waitFor(() => native.getStatus().eventsMeps > 0.5, { what: 'the unfiltered rate', timeoutMs: 20000 });

    assert.equal(native.setParam('activity_filter.enabled', true), true);
    const litOn = await settledLitPixels();
    const rateOn = await recordedRate(dir, 'on.brec', 400);
    await waitFor(() => native.getStatus().eventsMeps < 0.2, { what: 'the filtered rate in the statistics', timeoutMs: 20000 });
    assert.ok(litOn < litOff / 5, `lit pixels ${litOff} -> ${litOn}`);
    assert.ok(rateOn < rateOff / 5, `recorded events/s ${rateOff} -> ${rateOn}`);

    // Back off: the stream fills again.
    assert.equal(native.setParam('activity_filter.enabled', false), true);
    assert.ok((await settledLitPixels()) > litOff / 2);
  } finally {
    native.stopLive();
    native.closeCamera();
  }
});

test('a replayed recording goes through the filters into frames and recordings', async (context) => {
  const dir = tempDir(context);
  const fixture = path.join(dir, 'pairs.brec');
  // Neighbour pairs 50 µs apart every 10 ms, and a lone event between them.
  const events = [];
  for (let k = 0; k < 20; k += 1) {
    const t = 1000 + k * 10000;
    events.push([t, 4, 4, 1], [t + 50, 5, 5, 1], [t + 5000, 12, 12, 0]);
  }
  sim.writeFixtureRecording(fixture, { width: 16, height: 16, events });
  openCamera({ serial: 'BVX-FILTER-REPLAY', replayPath: fixture });
  try {
    assert.equal(native.setParam('activity_filter.enabled', true), true);
    assert.equal(native.setParam('activity_filter.window_us', 100), true);
    assert.equal(native.startLive(), true);
    let seen = 0;
    for (let i = 0; i < 3; i += 1) {
      const frame = await waitFor(() => native.getLatestFrame(seen), { what: 'a replay frame', timeoutMs: 20000 });
      seen = frame.sequence;
      const lit = [];
      new Uint8Array(frame.buffer).forEach((v, index) => { if (v !== 0) lit.push(index); });
      assert.deepEqual(lit, [5 * 16 + 5], 'only the second of each pair is lit');
    }
    const file = path.join(dir, 'filtered.brec');
    assert.equal(native.startRecording(file), true);
    await sleep(500); // two laps and more
    assert.equal(native.stopRecording(), true);
    const rec = sim.readRecording(file);
    assert.ok(rec.eventCount >= 10, `events recorded: ${rec.eventCount}`);
    for (let i = 0; i < rec.events.length; i += 4) assert.deepEqual([rec.events[i + 1], rec.events[i + 2]], [5, 5]);
  } finally {
    native.stopLive();
    native.closeCamera();
  }
});

test('the labelled stream scores the filters on a scene with the default defects', () => {
  const camera = { scene: 'bars', width: 640, height: 480, eventRate: 2e6 };
  const plain = sim.labelledCounts(camera, {}, 300000);
  assert.equal(plain.input.total, plain.output.total);
  for (const kind of ['signal', 'noise', 'hotPixel']) assert.ok(plain.input[kind] > 0, kind);
  assert.equal(plain.input.unknown, 0);

  const activity = sim.labelledCounts(camera, { 'activity_filter.enabled': true }, 300000, 50000);
  assert.ok(activity.output.noise < activity.input.noise * 0.1, JSON.stringify(activity));
  assert.ok(activity.output.signal > activity.input.signal * 0.95, JSON.stringify(activity));

  const hot = sim.labelledCounts(camera, { 'hot_pixels.enabled': true, 'hot_pixels.learn_ms': 200 }, 300000, 250000);
  assert.equal(hot.output.hotPixel, 0);
  assert.ok(hot.output.signal > hot.input.signal * 0.999, JSON.stringify(hot)); // only edges crossing a masked pixel

  assert.throws(() => sim.labelledCounts(camera, { 'hot_pixels.count': 1 }, 1000), /parameter refused/);
});
