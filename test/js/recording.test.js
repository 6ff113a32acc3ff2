'use strict';
// Recording control: "startRecording" and "stopRecording".
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { native, sim, tempDir, waitFor, sleep } = require('./helpers');

const CAM = 'REC-1';

function scriptedCamera() {
  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([]);
  sim.attachScriptedCamera({ serial: CAM, width: 16, height: 8 });
  native.openCamera(CAM);
  sim.clearCallLogs();
}

test.afterEach(() => {
  sim.clearFaults();
  native.shutdown();
});

test('startRecording checks its argument first, then for a camera', () => {
  native.shutdown();
  assert.throws(() => native.startRecording(), { message: 'startRecording requires a file path' });
  assert.throws(() => native.startRecording('/tmp/x.brec'), { message: 'no Brevoxa camera is open' });
  // A remembered serial is not reopened here.
  scriptedCamera();
  sim.setFault(CAM, 'open', 'fail');
  assert.throws(() => native.stopLive(), { message: 'failed to open Brevoxa camera' });
  sim.clearFaults();
  assert.throws(() => native.startRecording('/tmp/x.brec'), { message: 'no Brevoxa camera is open' });
  assert.equal(native.getStatus().connected, false);
});

test('startRecording on a camera that is not streaming starts the stream first', (t) => {
  scriptedCamera();
  const file = path.join(tempDir(t), 'first.brec');
  assert.equal(native.startRecording(file, 'surplus'), true);
  assert.deepEqual(sim.callLog(CAM), ['setStatisticsCallback', 'addEventCallback', 'start', `startRecording ${file}`]);
  const status = native.getStatus();
  assert.equal(status.streaming, true);
  assert.equal(status.recording, true);
  // While streaming, a second request goes straight to the SDK, with the
  // empty path for a value that is not a string; the SDK's answer is kept.
  sim.clearCallLogs();
  sim.deliverBatch(CAM, [[0, 0, 0, 1], [20000, 1, 0, 1]]);
  const answer = native.startRecording(1234);
  assert.deepEqual(sim.callLog(CAM), ['startRecording ']);
  assert.equal(native.getStatus().recording, answer);
  sim.deliverBatch(CAM, [[33000, 2, 0, 1]]);
  assert.equal(native.getLatestFrame().sequence, 1); // the window was not reset
});

test('the recording request follows a start that fails, and its answer is the result', (t) => {
  scriptedCamera();
  sim.setFault(CAM, 'start', 'fail');
  assert.equal(native.startRecording(path.join(tempDir(t), 'a.brec')), true);
  assert.deepEqual(sim.callLog(CAM).slice(2, 4).map((c) => c.split(' ')[0]), ['start', 'startRecording']);
  assert.deepEqual([native.getStatus().streaming, native.getStatus().recording], [false, true]);
  sim.setFault(CAM, 'startRecording', 'fail');
  assert.equal(native.startRecording(path.join(tempDir(t), 'b.brec')), false);
  assert.equal(native.getStatus().recording, false);
});

test('an SDK exception from startRecording keeps the stream it started', (t) => {
  scriptedCamera();
  sim.setFault(CAM, 'startRecording', 'throw', 'disk full');
  assert.throws(() => native.startRecording(path.join(tempDir(t), 'c.brec')), { message: 'disk full' });
  const status = native.getStatus();
  assert.deepEqual([status.streaming, status.recording], [true, false]);
});

test('stopRecording calls the SDK only while recording and leaves the stream running', (t) => {
  native.shutdown();
  assert.equal(native.stopRecording(), true);
  scriptedCamera();
  assert.equal(native.stopRecording(), true);
  native.startLive();
  native.startRecording(path.join(tempDir(t), 'd.brec'));
  sim.clearCallLogs();
  assert.equal(native.stopRecording('surplus'), true);
  assert.equal(native.stopRecording(), true);
  assert.deepEqual(sim.callLog(CAM), ['stopRecording']);
  const status = native.getStatus();
  assert.deepEqual([status.streaming, status.recording], [true, false]);
  sim.deliverBatch(CAM, [[0, 0, 0, 1], [40000, 0, 0, 1]]);
  assert.equal(native.getLatestFrame().sequence, 1);
});

test('a recording of the simulated camera opens in the reader with its events', async (t) => {
  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([{ serial: 'SIM-REC', width: 320, height: 240, eventRate: 1e6 }]);
  native.openCamera('SIM-REC');
  const file = path.join(tempDir(t), 'live.brec');
  assert.equal(native.startRecording(file), true);
  await waitFor(() => native.getLatestFrame(3), { what: 'four frames while recording', timeoutMs: 30000 });
  assert.equal(native.stopRecording(), true);
  const framesAfter = native.getLatestFrame().sequence;
  await sleep(200);
  await waitFor(() => native.getLatestFrame(framesAfter), { what: 'frames after the recording', timeoutMs: 30000 });
  native.stopLive();
  const recording = sim.readRecording(file);
  assert.equal(recording.width, 320);
  assert.equal(recording.height, 240);
  assert.ok(recording.eventCount > 1000, `${recording.eventCount} events recorded`);
  assert.ok(recording.endTimestampUs - recording.startTimestampUs >= 99000);
});

test('stopRecording clears the flag when the SDK throws; stopLive stops the stream all the same', (t) => {
  scriptedCamera();
  assert.equal(native.startRecording(path.join(tempDir(t), 'e.brec')), true);
  sim.setFault(CAM, 'stopRecording', 'throw', 'cannot write recording e.brec: No space left on device');
  assert.throws(() => native.stopRecording(), { message: 'cannot write recording e.brec: No space left on device' });
  assert.equal(native.getStatus().recording, false);
  sim.clearCallLogs();
  assert.equal(native.stopRecording(), true);
  assert.deepEqual(sim.callLog(CAM), []); // ended: nothing more to ask
  assert.equal(native.startRecording(path.join(tempDir(t), 'f.brec')), true);
  sim.clearCallLogs();
  assert.equal(native.stopLive(), true);
  assert.deepEqual(sim.callLog(CAM).slice(0, 2), ['stopRecording', 'stop']);
  const status = native.getStatus();
  assert.deepEqual([status.streaming, status.recording], [false, false]);
});
