'use strict';
// Playback without the clock: opening and its failures, the timeline, render
// and seek arithmetic, frame steps, settings, status and the frame query.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { native, sim, tempDir } = require('./helpers');
const { writeGrid, shownEvents, expectedShown } = require('./playback-fixtures');

const S = 1000000;
const E = 9000000;
const dir = tempDir(test, 'brevoxa-playback-');
// 1 s to 9 s, one event per millisecond; rising triggers at 2 s (id 200) and
// 3 s, a falling one at 2.5 s.
const main = writeGrid(dir, 'main.brec', {
  fromUs: S, toUs: E, triggers: [[1, 2000000, 200], [0, 2500000, 3], [1, 3000000, 5]],
});

const statusOf = () => native.getPlaybackStatus();
const frame = () => native.getLatestPlaybackFrame();

test.afterEach(() => {
  sim.clearReaderFaults();
  native.shutdown();
});

test('before any open: defaults, no frame, empty timeline', () => {
  assert.deepEqual(statusOf(), {
    loaded: false, playing: false, paused: false, finished: false,
    currentTimestampUs: 0, startTimestampUs: 0, endTimestampUs: 0, durationUs: 0, progress: 0,
    speed: 1, accumulationUs: 33333, effectiveAccumulationUs: 33333, eventsMeps: 0, bandwidthMbps: 0,
  });
  assert.equal(frame(), null);
  assert.deepEqual(native.getPlaybackTimeline(), []);
  assert.throws(() => native.setPlaybackState('play'), { message: 'no playback file is open' });
  assert.throws(() => native.stepPlaybackFrame(1), { message: 'no playback file is open' });
});

test('missing arguments are reported before anything changes', () => {
  const cases = [
    ['openPlayback', 'openPlayback requires an event file path'],
    ['setPlaybackState', 'setPlaybackState requires a state'],
    ['stepPlaybackFrame', 'stepPlaybackFrame requires a direction'],
    ['setPlaybackSpeed', 'setPlaybackSpeed requires a speed'],
    ['setPlaybackAccumulation', 'setPlaybackAccumulation requires a window in microseconds'],
  ];
  native.openPlayback(main);
  const before = statusOf();
  for (const [fn, message] of cases) {
    assert.throws(() => native[fn](), (e) => e instanceof Error && e.message === message && e.code === undefined, fn);
  }
  assert.deepEqual(statusOf(), before);
});

test('a successful open: result, state, first frame and cursor', () => {
  native.setPlaybackSpeed(4);
  native.setPlaybackAccumulation(100);
  const result = native.openPlayback(main, 'video.rgb');
  assert.deepEqual(Object.entries(result), Object.entries({
    eventFilePath: main, rgbFilePath: 'video.rgb', width: 100, height: 80,
    startTimestampUs: S, endTimestampUs: E, eventCount: 8001,
  }));
  const status = statusOf();
  assert.deepEqual(Object.keys(status), [
    'loaded', 'playing', 'paused', 'finished', 'currentTimestampUs', 'startTimestampUs', 'endTimestampUs',
    'durationUs', 'progress', 'speed', 'accumulationUs', 'effectiveAccumulationUs', 'eventsMeps',
    'bandwidthMbps', 'frameWidth', 'frameHeight',
  ]);
  assert.deepEqual([status.loaded, status.playing, status.paused, status.finished], [true, false, false, false]);
  assert.equal(status.speed, 1); // settings made before the open are reset
  assert.equal(status.accumulationUs, 33333);
  assert.equal(status.currentTimestampUs, S + 33333);
  assert.equal(status.durationUs, E - S);
  assert.equal(status.progress, 33333 / (E - S));
  assert.equal(status.eventsMeps, 34 / 33333);
  assert.equal(status.bandwidthMbps, 34 * 4 * 1e6 / 33333 / 1048576);
  assert.deepEqual([status.frameWidth, status.frameHeight], [100, 80]);

  const first = frame();
  assert.deepEqual({ ...first, buffer: first.buffer.byteLength }, {
    width: 100, height: 80, sequence: 1, timestampUs: S + 33333, format: 'luma8-polarity', buffer: 8000,
  });
  assert.deepEqual(shownEvents(first), expectedShown({ fromUs: S, lengthUs: 33333, gridFromUs: S }));
  // Polarity: odd events (p = 1) paint 2, even ones (p = 0) paint 1.
  assert.deepEqual([...new Uint8Array(first.buffer).slice(0, 3)], [1, 2, 1]);
  // A non-string RGB path, or an empty one, is left out.
  assert.equal('rgbFilePath' in native.openPlayback(main, 42), false);
  assert.equal('rgbFilePath' in native.openPlayback(main, ''), false);
});

test('open failures and what survives them', async (t) => {
  const garbage = path.join(dir, 'garbage.brec');
  fs.writeFileSync(garbage, 'this is not a recording at all, not even close');
  const flat = path.join(dir, 'flat.brec');
  sim.writeFixtureRecording(flat, { width: 0, height: 10, events: [[5, 0, 0, 1]] });
  const missing = path.join(dir, 'nothing-here.brec');

  await t.test('nothing at the path: the open recording is untouched', () => {
    native.openPlayback(main);
    native.setPlaybackState('pause', 2000000);
    const before = statusOf();
    for (const [arg, message] of [[missing, `playback file not found: ${missing}`], ['', 'playback file not found: '],
      [17, 'playback file not found: ']]) {
      assert.throws(() => native.openPlayback(arg), { message });
    }
    assert.deepEqual(statusOf(), before);
    assert.equal(frame().sequence, 2);
  });

  await t.test('a file the reader refuses closes the previous recording', () => {
    for (const [file, message] of [[garbage, `failed to open playback file: ${garbage}`],
      [dir, `failed to open playback file: ${dir}`], [flat, 'invalid playback frame size']]) {
      native.openPlayback(main);
      assert.throws(() => native.openPlayback(file), { message });
      assert.equal(statusOf().loaded, false, file);
      assert.equal(frame(), null);
      assert.deepEqual(native.getPlaybackTimeline(), []);
      assert.throws(() => native.setPlaybackState('play'), { message: 'no playback file is open' });
    }
  });

  await t.test('a reader failure in the scan keeps the recording open with the bins read so far', () => {
    sim.setReaderFault('readNext', 2, 'throw', 'scan broke');
    assert.throws(() => native.openPlayback(main), { message: 'scan broke' });
    sim.clearReaderFaults();
    const status = statusOf();
    assert.deepEqual([status.loaded, status.playing, status.paused], [true, false, false]);
    assert.equal(native.getPlaybackTimeline().length, 2);
    assert.equal(frame(), null);
    // The recording is usable: a seek renders.
    assert.equal(native.setPlaybackState('pause', 0), true);
    assert.equal(frame().sequence, 1);
  });

  await t.test('a reader failure in the first render keeps the whole timeline', () => {
    sim.setReaderFault('readWindow', 0, 'throw', 'render broke');
    assert.throws(() => native.openPlayback(main), { message: 'render broke' });
    sim.clearReaderFaults();
    assert.equal(statusOf().loaded, true);
    assert.equal(native.getPlaybackTimeline().length, 243);
    assert.equal(frame(), null);
  });
});

test('a recording whose end lies before its start', () => {
  const odd = path.join(dir, 'odd.brec');
  sim.writeFixtureRecording(odd, { width: 8, height: 8, events: [[3000, 1, 1, 1]], startUs: 5000, endUs: 1000 });
  const result = native.openPlayback(odd);
  assert.equal(result.startTimestampUs, 5000);
  assert.equal(result.endTimestampUs, 5000);
  const first = frame();
  assert.equal(first.sequence, 1);
  assert.equal(first.timestampUs, 5000);
  assert.deepEqual(shownEvents(first), []);
  assert.equal(statusOf().effectiveAccumulationUs, 0);
});

test('timeline of 1 s to 9 s: bins of 33333 us and rising triggers', () => {
  native.openPlayback(main);
  const timeline = native.getPlaybackTimeline();
  assert.deepEqual(Object.keys(timeline[0]), ['timestampUs', 'eventCount', 'hasTrigger', 'triggerId', 'triggerPolarity']);
  const bins = timeline.filter((e) => !e.hasTrigger);
  const triggers = timeline.filter((e) => e.hasTrigger);
  assert.equal(bins.length, 241);
  bins.forEach((bin, i) => {
    assert.equal(bin.timestampUs, Math.min(S + 33333 * (i + 1), E));
    assert.equal(bin.triggerId, 0);
    assert.equal(bin.triggerPolarity, 0);
  });
  assert.deepEqual(bins.slice(0, 3).map((b) => b.eventCount), [34, 33, 33]);
  // Every event of the file, the one stamped with the end time included.
  assert.equal(bins.reduce((sum, b) => sum + b.eventCount, 0), 8001);
  assert.equal(bins.at(-1).eventCount, 1);
  assert.deepEqual(triggers, [
    { timestampUs: 2000000, eventCount: 0, hasTrigger: true, triggerId: -56, triggerPolarity: 1 },
    { timestampUs: 3000000, eventCount: 0, hasTrigger: true, triggerId: 5, triggerPolarity: 1 },
  ]);
  // Sorted by time, each trigger just before the bin that holds it.
  const times = timeline.map((e) => e.timestampUs);
  assert.deepEqual(times, [...times].sort((a, b) => a - b));
  const at = timeline.findIndex((e) => e.hasTrigger);
  assert.ok(timeline[at + 1].timestampUs > 2000000 && timeline[at - 1].timestampUs <= 2000000);
});

test('events stamped with the end time are shown and counted', () => {
  const cases = [
    // [name, events, startUs]: one instant; one event after an explicit start; a trigger at the end.
    ['instant.brec', [[5000, 2, 3, 1]], undefined],
    ['late.brec', [[5000, 2, 3, 1]], 0],
    ['pair.brec', [[1000, 1, 1, 0], [70000, 2, 3, 1]], undefined],
  ];
  for (const [name, events, startUs] of cases) {
    const file = path.join(dir, name);
    sim.writeFixtureRecording(file, { width: 8, height: 8, events, triggers: [[1, events.at(-1)[0], 9]], startUs });
    const opened = native.openPlayback(file);
    const timeline = native.getPlaybackTimeline();
    const bins = timeline.filter((e) => !e.hasTrigger);
    assert.equal(bins.reduce((sum, b) => sum + b.eventCount, 0), opened.eventCount, name);
    assert.ok(bins.every((b) => b.timestampUs <= opened.endTimestampUs), name);
    assert.deepEqual(timeline.filter((e) => e.hasTrigger).map((e) => e.timestampUs), [opened.endTimestampUs], name);
    // The last frame, reached by seeking near the end, holds the last event.
    native.setPlaybackState('pause', opened.endTimestampUs - Math.min(1000, opened.endTimestampUs - opened.startTimestampUs));
    assert.equal(frame().timestampUs, opened.endTimestampUs, name);
    assert.equal(new Uint8Array(frame().buffer)[3 * 8 + 2], 2, name);
  }
  // A one-event recording shows its event in its first frame.
  native.openPlayback(path.join(dir, 'instant.brec'));
  assert.deepEqual(shownEvents(frame()), [3 * 8 + 2]);
  assert.equal(frame().timestampUs, 5000);
  assert.equal(statusOf().effectiveAccumulationUs, 0);
});

test('timelines of odd recordings', async (t) => {
  await t.test('shorter than one bin: one bin stamped with the end', () => {
    const short = writeGrid(dir, 'short.brec', { fromUs: 500, toUs: 10500 });
    native.openPlayback(short);
    assert.deepEqual(native.getPlaybackTimeline(), [
      { timestampUs: 10500, eventCount: 11, hasTrigger: false, triggerId: 0, triggerPolarity: 0 },
    ]);
  });
  await t.test('no events: empty bins every 33333 us up to the end', () => {
    const empty = path.join(dir, 'empty.brec');
    sim.writeFixtureRecording(empty, { width: 4, height: 4, events: [], startUs: 1000000, endUs: 1100000 });
    native.openPlayback(empty);
    assert.deepEqual(native.getPlaybackTimeline().map((e) => [e.timestampUs, e.eventCount]),
      [[1033333, 0], [1066666, 0], [1099999, 0], [1100000, 0]]);
  });
  await t.test('a reader that does not advance: one empty bin', () => {
    sim.setReaderFault('readNext', 0, 'noAdvance');
    native.openPlayback(main);
    assert.deepEqual(native.getPlaybackTimeline(), [
      { timestampUs: S, eventCount: 0, hasTrigger: false, triggerId: 0, triggerPolarity: 0 },
    ]);
  });
  await t.test('trigger ids above 127 are negative, by their low 8 bits', () => {
    const ids = path.join(dir, 'ids.brec');
    sim.writeFixtureRecording(ids, {
      width: 4, height: 4, events: [[0, 0, 0, 1], [200000, 0, 0, 1]],
      triggers: [[1, 1000, 127], [1, 2000, 128], [1, 3000, 255], [1, 4000, 256], [1, 5000, 300]],
    });
    native.openPlayback(ids);
    assert.deepEqual(native.getPlaybackTimeline().filter((e) => e.hasTrigger).map((e) => e.triggerId),
      [127, -128, -1, 0, 44]);
  });
});

test('seek targets on a recording from 1 s to 9 s', () => {
  native.openPlayback(main);
  const cases = [
    [500000, 1500000], [2000000, 2000000], [0, S], [S, S], [S - 1, 2 * S - 1], [-5, S], [20000000, E], [NaN, S],
    [Infinity, E], [1e300, E],
  ];
  for (const [seek, target] of cases) {
    assert.equal(native.setPlaybackState('pause', seek), true);
    const shown = frame();
    assert.equal(shown.timestampUs, Math.min(target + 33333, E), `seek ${seek}`);
    assert.deepEqual(shownEvents(shown), expectedShown({ fromUs: target, lengthUs: Math.min(33333, E - target), gridFromUs: S }));
  }
  assert.equal(statusOf().paused, true);
  // A seek argument that is not a number is no seek.
  const before = frame().sequence;
  native.setPlaybackState('pause', '2000000');
  assert.equal(frame().sequence, before);
});

test('seeks on a recording that starts at 0 are absolute times', () => {
  const zero = writeGrid(dir, 'zero.brec', { fromUs: 0, toUs: 2000000 });
  native.openPlayback(zero);
  native.setPlaybackState('pause', 500000);
  assert.equal(frame().timestampUs, 533333);
  native.setPlaybackState('pause', 0);
  assert.equal(frame().timestampUs, 33333);
});

test('the window is cut at the end', () => {
  native.openPlayback(main);
  native.setPlaybackState('pause', E - 1000);
  const shown = frame();
  assert.equal(shown.timestampUs, E);
  assert.deepEqual(shownEvents(shown), [0, 7999]); // 7999 and 8000, stamped E, which wraps to pixel 0
  assert.equal(statusOf().effectiveAccumulationUs, 1000);
  assert.equal(statusOf().currentTimestampUs, E);
  // At the end itself: nothing read, an empty frame stamped E, one sequence more.
  native.setPlaybackState('pause', E);
  assert.equal(frame().sequence, shown.sequence + 1);
  assert.equal(frame().timestampUs, E);
  assert.deepEqual(shownEvents(frame()), []);
  assert.equal(statusOf().effectiveAccumulationUs, 0);
  assert.equal(statusOf().progress, 1);
});

test('state words: stop re-renders at the start, others fail after their seek', () => {
  native.openPlayback(main);
  native.setPlaybackState('pause', 4000000);
  assert.equal(native.setPlaybackState('stop', 6000000), true);
  let status = statusOf();
  assert.deepEqual([status.playing, status.paused, status.finished], [false, false, false]);
  assert.equal(frame().timestampUs, S + 33333);
  assert.equal(frame().sequence, 4); // open, seek 4 s, seek 6 s, stop
  assert.throws(() => native.setPlaybackState('jump', 5000000), { message: 'unsupported playback state: jump' });
  assert.throws(() => native.setPlaybackState(7), { message: 'unsupported playback state: ' });
  status = statusOf();
  assert.equal(status.currentTimestampUs, 5000000 + 33333);
  assert.equal(frame().sequence, 5);
});

test('frame steps forward and back', () => {
  native.openPlayback(main);
  const c = S + 33333;
  assert.equal(native.stepPlaybackFrame(1), true);
  const forward = frame();
  assert.equal(forward.timestampUs, c + 33333);
  assert.deepEqual(shownEvents(forward), expectedShown({ fromUs: c, lengthUs: 33333, gridFromUs: S }));
  assert.equal(statusOf().paused, true);
  assert.equal(native.stepPlaybackFrame(-1), true);
  const back = frame();
  assert.equal(back.timestampUs, c);
  assert.deepEqual(new Uint8Array(back.buffer), new Uint8Array(forward.buffer));
  // 0 and a non-number step forward.
  for (const direction of [0, 'back', null]) {
    const before = frame();
    assert.equal(native.stepPlaybackFrame(direction), true);
    assert.equal(frame().timestampUs, before.timestampUs + 33333);
  }
  // At double speed a step moves two frames but shows one window.
  native.setPlaybackSpeed(2);
  const before = frame().timestampUs;
  native.stepPlaybackFrame(1);
  assert.equal(frame().timestampUs, before + 66666);
  assert.deepEqual(shownEvents(frame()), expectedShown({ fromUs: before, lengthUs: 33333, gridFromUs: S }));
  native.setPlaybackSpeed(1);

  // Forward stops once no more than one window is left.
  native.setPlaybackState('pause', E - 40000);
  assert.equal(native.stepPlaybackFrame(1), false);
  native.setPlaybackState('pause', E - 70000);
  assert.equal(native.stepPlaybackFrame(1), true); // from E - 36667 to E - 3334
  const seq = frame().sequence;
  assert.equal(native.stepPlaybackFrame(1), false);
  assert.equal(frame().sequence, seq);
  assert.equal(statusOf().paused, true);

  // Back stops at the start and keeps publishing.
  native.setPlaybackState('stop');
  for (let i = 0; i < 3; i++) {
    const previous = frame().sequence;
    assert.equal(native.stepPlaybackFrame(-1), true);
    assert.equal(frame().sequence, previous + 1);
    assert.equal(frame().timestampUs, S);
  }
});

test('speed and accumulation settings', () => {
  const speeds = [[0, 0.00001], [-3, 0.00001], [2.5, 2.5], [1000, 100], [NaN, 100], ['fast', 0.00001]];
  for (const [value, stored] of speeds) {
    assert.equal(native.setPlaybackSpeed(value), true);
    assert.equal(statusOf().speed, stored, `speed ${value}`);
  }
  const windows = [[0, 1], [0.5, 1], [250.7, 250], [6e6, 5e6], [NaN, 1], [Infinity, 5e6], [-Infinity, 1], [1e300, 5e6]];
  for (const [value, stored] of windows) {
    assert.equal(native.setPlaybackAccumulation(value), true);
    assert.equal(statusOf().accumulationUs, stored, `window ${value}`);
  }
  // The next render uses the window; nothing is re-rendered by setting it.
  native.openPlayback(main);
  native.setPlaybackAccumulation(5000);
  assert.equal(frame().sequence, 1);
  native.setPlaybackState('pause', 2000000);
  assert.equal(statusOf().effectiveAccumulationUs, 5000);
  assert.deepEqual(shownEvents(frame()), expectedShown({ fromUs: 2000000, lengthUs: 5000, gridFromUs: S }));
  assert.equal(frame().timestampUs, 2005000);
  // A reset brings back the defaults.
  native.shutdown();
  assert.deepEqual([statusOf().speed, statusOf().accumulationUs, statusOf().effectiveAccumulationUs], [1, 33333, 33333]);
});

test('a window raised while paused is used by the next step and seek', () => {
  native.openPlayback(main);
  native.setPlaybackState('pause');
  native.setPlaybackAccumulation(100000);
  const from = statusOf().currentTimestampUs;
  assert.equal(native.stepPlaybackFrame(1), true);
  assert.equal(statusOf().effectiveAccumulationUs, 100000);
  assert.deepEqual(shownEvents(frame()), expectedShown({ fromUs: from, lengthUs: 100000, gridFromUs: S }));
  native.setPlaybackState('pause', 4000000);
  assert.equal(statusOf().effectiveAccumulationUs, 100000);
  assert.equal(frame().timestampUs, 4100000);
  assert.deepEqual(shownEvents(frame()), expectedShown({ fromUs: 4000000, lengthUs: 100000, gridFromUs: S }));
});

test('frame query: since sequence', () => {
  native.openPlayback(main);
  native.setPlaybackState('pause', 0);
  const latest = frame();
  assert.equal(latest.sequence, 2);
  for (const since of [undefined, 0, -5, 'abc', NaN, 1.9, null]) {
    const got = since === undefined ? native.getLatestPlaybackFrame() : native.getLatestPlaybackFrame(since);
    assert.equal(got?.sequence, 2, `since ${since}`);
  }
  for (const since of [2, 2.5, Infinity, 1e300]) assert.equal(native.getLatestPlaybackFrame(since), null, `since ${since}`);
  // Two queries give two buffers.
  assert.notEqual(frame().buffer, frame().buffer);
});

test('status figures of a frame of 33333 events', () => {
  const dense = path.join(dir, 'dense.brec');
  const flat = new Float64Array(40000 * 4);
  for (let i = 0; i < 40000; i++) flat.set([1000 + i, i % 640, Math.floor(i / 640) % 480, 1], 4 * i);
  sim.writeFixtureRecording(dense, { width: 640, height: 480, events: flat });
  native.openPlayback(dense);
  const status = statusOf();
  assert.equal(status.eventsMeps, 1);
  assert.equal(status.bandwidthMbps, 3.814697265625);
});
