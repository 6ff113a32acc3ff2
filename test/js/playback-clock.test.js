'use strict';
// The playback clock thread: advance per frame at several speeds, the end of
// a recording, pause and stop, a reader fault during play, and shutdown while
// playing or paused. Frame stamps follow from the sequence alone, so the
// checks hold however late the thread runs on a loaded machine.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, sim, tempDir, waitFor, sleep } = require('./helpers');
const { writeGrid, shownEvents } = require('./playback-fixtures');

const dir = tempDir(test, 'brevoxa-clock-');
const oneSecond = writeGrid(dir, 'one-second.brec', { fromUs: 0, toUs: 1000000 });
const tenSeconds = writeGrid(dir, 'ten-seconds.brec', { fromUs: 0, toUs: 10000000, stepUs: 10000 });
const long = writeGrid(dir, 'long.brec', { fromUs: 1000000, toUs: 60000000, stepUs: 10000 });

const status = () => native.getPlaybackStatus();

// Plays until finished, collecting [sequence, timestampUs, events shown] of
// every frame seen on the way.
async function playToEnd({ timeoutMs = 60000 } = {}) {
  const seen = [];
  let last = native.getLatestPlaybackFrame()?.sequence ?? 0;
  const collect = () => {
    const frame = native.getLatestPlaybackFrame(last);
    if (frame) {
      seen.push([frame.sequence, frame.timestampUs, shownEvents(frame).length]);
      last = frame.sequence;
    }
  };
  await waitFor(() => {
    collect();
    return status().finished;
  }, { timeoutMs, intervalMs: 5, what: 'the end of the recording' });
  collect();
  return seen;
}

test.afterEach(() => {
  sim.clearReaderFaults();
  native.shutdown();
});

test('speed 1: 33333 us per frame, in real time, to the end', async () => {
  native.openPlayback(oneSecond);
  const started = Date.now();
  assert.equal(native.setPlaybackState('play'), true);
  assert.equal(native.setPlaybackState('play'), true); // no second clock
  assert.equal(status().playing, true);
  const seen = await playToEnd();
  const elapsed = Date.now() - started;
  for (const [sequence, timestampUs, shown] of seen) {
    assert.equal(timestampUs, Math.min(33333 * sequence, 1000000), `frame ${sequence}`);
    assert.ok(shown <= 34);
  }
  assert.deepEqual(seen.at(-1), [31, 1000000, 1]); // the opening frame and 30 clock frames; the event at the end
  // 30 frames are 29 frame periods apart at least; a second clock would halve it.
  assert.ok(elapsed >= 900, `played one second in ${elapsed} ms`);
  const end = status();
  assert.deepEqual([end.playing, end.paused, end.finished, end.progress], [false, false, true, 1]);
  assert.equal(end.currentTimestampUs, 1000000);
  assert.ok(end.effectiveAccumulationUs >= 1 && end.effectiveAccumulationUs <= 33333);

  // "play" once finished starts over from the start.
  native.setPlaybackState('play');
  const again = await playToEnd();
  assert.deepEqual(again.at(-1).slice(0, 2), [62, 1000000]);
});

test('speed 2: twice the advance, one window of events per frame', async () => {
  native.openPlayback(oneSecond);
  native.setPlaybackSpeed(2);
  native.setPlaybackState('play');
  const seen = await playToEnd();
  for (const [sequence, timestampUs, shown] of seen) {
    assert.equal(timestampUs, Math.min(33333 + 66666 * (sequence - 1), 1000000), `frame ${sequence}`);
    assert.ok(shown <= 34, `frame ${sequence} shows ${shown} events`);
  }
  assert.deepEqual(seen.at(-1).slice(0, 2), [16, 1000000]);
  // The last frame takes all that is left after 966657, beyond the window.
  assert.equal(status().effectiveAccumulationUs, 1000000 - 966657);
});

test('speed 100 and above: 3333300 us per frame', async () => {
  native.openPlayback(tenSeconds);
  native.setPlaybackSpeed(250);
  native.setPlaybackState('play');
  const seen = await playToEnd();
  const stamps = { 2: 3366633, 3: 6699933, 4: 10000000 };
  for (const [sequence, timestampUs] of seen) assert.equal(timestampUs, stamps[sequence]);
  assert.deepEqual(seen.at(-1).slice(0, 2), [4, 10000000]);
  assert.equal(status().progress, 1);
});

test('pause and stop end the clock frames at once', async () => {
  native.openPlayback(long);
  native.setPlaybackState('play');
  await waitFor(() => native.getLatestPlaybackFrame(2), { what: 'two clock frames' });
  native.setPlaybackState('pause');
  const paused = native.getLatestPlaybackFrame();
  assert.equal(status().paused, true);
  await sleep(250);
  assert.equal(native.getLatestPlaybackFrame(paused.sequence), null);
  // Playing on continues right after the frame shown.
  native.setPlaybackState('play');
  const next = await waitFor(() => native.getLatestPlaybackFrame(paused.sequence), { what: 'a frame after resuming' });
  assert.equal(next.timestampUs, paused.timestampUs + 33333 * (next.sequence - paused.sequence));
  native.setPlaybackState('stop');
  const stopped = native.getLatestPlaybackFrame();
  assert.equal(stopped.timestampUs, 1000000 + 33333);
  const s = status();
  assert.deepEqual([s.loaded, s.playing, s.paused, s.finished], [true, false, false, false]);
  await sleep(250);
  assert.equal(native.getLatestPlaybackFrame(stopped.sequence), null);
});

test('a reader failure during play pauses playback and keeps the recording', async () => {
  native.openPlayback(long);
  sim.setReaderFault('readWindow', 3, 'throw', 'disk gone');
  native.setPlaybackState('play');
  await waitFor(() => status().paused, { what: 'playback to pause on the fault' });
  const s = status();
  assert.deepEqual([s.loaded, s.playing, s.finished], [true, false, false]);
  assert.equal(native.getLatestPlaybackFrame().sequence, 4); // three clock frames made it
  sim.clearReaderFaults();
  // The same thread carries on, and can still be stopped and joined.
  native.setPlaybackState('play');
  await waitFor(() => native.getLatestPlaybackFrame(6), { what: 'frames after the fault' });
  native.openPlayback(oneSecond);
  native.setPlaybackState('play');
  await playToEnd();
});

test('shutdown while playing and while paused', async () => {
  for (const pauseFirst of [false, true]) {
    native.openPlayback(long);
    native.setPlaybackState('play');
    await waitFor(() => native.getLatestPlaybackFrame(2), { what: 'clock frames' });
    if (pauseFirst) native.setPlaybackState('pause');
    assert.equal(native.shutdown(), undefined);
    assert.equal(status().loaded, false);
    assert.equal(native.getLatestPlaybackFrame(), null);
    assert.equal(native.shutdown(), undefined);
  }
  // Afterwards a recording opens and plays as after load.
  native.openPlayback(oneSecond);
  native.setPlaybackSpeed(4);
  native.setPlaybackState('play');
  await playToEnd();
});
