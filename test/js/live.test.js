'use strict';
// Live streaming: "startLive", "stopLive", "getLatestFrame" and the event
// callback, with exact batches from scripted cameras and one run of the
// simulated camera's own stream.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, sim, waitFor } = require('./helpers');

const CAM = 'LIVE-1';

function scriptedCamera(options = {}) {
  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([]);
  sim.attachScriptedCamera({ serial: CAM, width: 8, height: 4, ...options });
  native.openCamera(CAM);
  sim.clearCallLogs();
}

const bytes = (frame) => [...new Uint8Array(frame.buffer)];
const deliver = (events) => sim.deliverBatch(CAM, events);

test.afterEach(() => {
  sim.clearFaults();
  native.shutdown();
});

test('startLive without a camera or a remembered serial reports it', () => {
  native.shutdown();
  assert.throws(() => native.startLive(), (e) => e.message === 'no Brevoxa camera is open' && e.code === undefined);
});

test('a batch spanning 33,000 us publishes a frame with the polarity of the latest events', () => {
  scriptedCamera();
  assert.equal(native.startLive(), true);
  assert.deepEqual(sim.callLog(CAM), ['setStatisticsCallback', 'addEventCallback', 'start']);
  assert.equal(native.getLatestFrame(), null);
  deliver([[1000, 0, 0, 1], [1001, 7, 3, 0], [1002, 8, 0, 1], [1003, 0, 4, 1], [33999, 1, 0, 1]]);
  assert.equal(native.getLatestFrame(), null); // 32,999 us: not yet
  deliver([[34000, 1, 0, 0], [34000, 2, 1, 1]]);
  const frame = native.getLatestFrame();
  assert.deepEqual(Object.keys(frame), ['width', 'height', 'sequence', 'timestampUs', 'format', 'buffer']);
  assert.deepEqual({ ...frame, buffer: undefined }, {
    width: 8, height: 4, sequence: 1, timestampUs: 34000, format: 'luma8-polarity', buffer: undefined,
  });
  assert.ok(frame.buffer instanceof ArrayBuffer);
  const expected = new Array(32).fill(0);
  expected[0] = 2; // (0,0) on
  expected[1] = 1; // (1,0) on, then off
  expected[1 * 8 + 2] = 2;
  expected[3 * 8 + 7] = 1;
  assert.deepEqual(bytes(frame), expected);
  // One frame per batch however long; the next window starts at its end.
  deliver([[50000, 5, 0, 1], [200000, 6, 0, 1]]);
  const second = native.getLatestFrame(1);
  assert.equal(second.sequence, 2);
  assert.equal(second.timestampUs, 200000);
  deliver([[232999, 0, 0, 1]]);
  assert.equal(native.getLatestFrame(2), null);
});

test('getLatestFrame reads its argument as a saturated sequence number', () => {
  scriptedCamera();
  native.startLive();
  deliver([[0, 0, 0, 1], [33000, 0, 0, 1]]);
  const cases = [
    [[], true], [[0], true], [[-5], true], [['abc'], true], [[NaN], true], [[-Infinity], true],
    [[0.9], true], [[1], false], [[1.5], false], [[Infinity], false], [[1e300], false], [[2 ** 64], false],
    [[2 ** 63], false], [[Number.MAX_SAFE_INTEGER], false],
  ];
  for (const [args, returned] of cases) {
    const frame = native.getLatestFrame(...args);
    assert.equal(frame !== null, returned, `getLatestFrame(${args.map(String)})`);
  }
  const a = native.getLatestFrame();
  const b = native.getLatestFrame();
  assert.notEqual(a.buffer, b.buffer);
  assert.deepEqual(bytes(a), bytes(b));
  assert.deepEqual({ ...a, buffer: 0 }, { ...b, buffer: 0 });
});

test('startLive on a running stream changes nothing', () => {
  scriptedCamera();
  assert.equal(native.startLive(), true);
  deliver([[0, 0, 0, 1], [20000, 1, 0, 1]]);
  sim.clearCallLogs();
  assert.equal(native.startLive('surplus'), true);
  assert.deepEqual(sim.callLog(CAM), []);
  deliver([[33000, 2, 0, 1]]); // the window opened before the second call goes on
  assert.deepEqual(bytes(native.getLatestFrame()).slice(0, 3), [2, 2, 2]);
});

test('stopLive stops recording and streaming, then cycles the handle', (t) => {
  scriptedCamera();
  native.startLive();
  native.startRecording(require('node:path').join(require('./helpers').tempDir(t), 'stop.brec'));
  deliver([[0, 0, 0, 1], [40000, 0, 0, 1]]);
  sim.deliverStatistics(CAM, { bandwidth: 1 << 20, eventRate: 1e6 });
  sim.clearCallLogs();
  assert.equal(native.stopLive(), true);
  assert.deepEqual(sim.callLog(CAM), ['stopRecording', 'stop', 'close', 'open', 'getWidth', 'getHeight']);
  assert.equal(native.getLatestFrame(), null);
  assert.deepEqual(native.getStatus(), {
    connected: true, streaming: false, recording: false, bandwidthMbps: 0, eventsMeps: 0, frameRate: 0,
    frameWidth: 8, frameHeight: 4,
  });
  // The new handle gets both callbacks again, and sequences restart at 1.
  sim.clearCallLogs();
  assert.equal(native.startLive(), true);
  assert.deepEqual(sim.callLog(CAM), ['setStatisticsCallback', 'addEventCallback', 'start']);
  deliver([[100000, 0, 0, 1], [140000, 0, 0, 1]]);
  assert.equal(native.getLatestFrame(1), null);
  assert.equal(native.getLatestFrame().sequence, 1);
});

test('stopLive without a stream still cycles an open handle, and is harmless with no camera', () => {
  scriptedCamera();
  assert.equal(native.stopLive(), true);
  assert.deepEqual(sim.callLog(CAM), ['close', 'open', 'getWidth', 'getHeight']);
  native.shutdown();
  sim.clearCallLogs();
  assert.equal(native.stopLive(), true);
  assert.deepEqual(sim.callLog(CAM), []);
  assert.equal(native.getStatus().connected, false);
});

test('a start that fails closes the gate; a retry registers only the statistics callback again', () => {
  scriptedCamera();
  sim.setFault(CAM, 'start', 'fail');
  assert.equal(native.startLive(), false);
  assert.equal(deliver([[0, 0, 0, 1], [50000, 0, 0, 1]]), 1); // the callback ran, and ignored it
  assert.equal(native.getLatestFrame(), null);
  sim.clearFaults();
  sim.clearCallLogs();
  assert.equal(native.startLive(), true);
  assert.deepEqual(sim.callLog(CAM), ['setStatisticsCallback', 'start']);
  assert.equal(native.getStatus().streaming, true);
  deliver([[0, 0, 0, 1], [50000, 0, 0, 1]]);
  assert.equal(native.getLatestFrame().sequence, 1);
});

test('SDK failures while starting and stopping end the call with their message', () => {
  scriptedCamera();
  sim.setFault(CAM, 'start', 'throw', 'sensor busy');
  assert.throws(() => native.startLive(), { message: 'sensor busy' });
  assert.equal(native.getStatus().streaming, false);
  sim.clearFaults();
  native.startLive();
  sim.setFault(CAM, 'stop', 'throw', 'stuck');
  assert.throws(() => native.stopLive(), { message: 'stuck' });
  // The gate is already closed, the stream flag not yet cleared.
  assert.equal(native.getStatus().streaming, true);
  deliver([[0, 0, 0, 1], [50000, 0, 0, 1]]);
  assert.equal(native.getLatestFrame(), null);
});

test('a failed reopen in stopLive leaves the serial remembered for startLive', () => {
  scriptedCamera();
  native.startLive();
  sim.setFault(CAM, 'open', 'fail');
  assert.throws(() => native.stopLive(), { message: 'failed to open Brevoxa camera' });
  assert.equal(native.getStatus().connected, false);
  assert.throws(() => native.startLive(), { message: 'failed to open Brevoxa camera' });
  sim.clearFaults();
  assert.equal(native.startLive(), true);
  assert.equal(native.getStatus().streaming, true);
});

test('the simulated camera streams frames and the status shows its rates', async () => {
  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([{ serial: 'SIM-LIVE', width: 640, height: 360, eventRate: 2e6 }]);
  native.openCamera('SIM-LIVE');
  assert.equal(native.startLive(), true);
  let last = null;
  await waitFor(() => {
    const frame = native.getLatestFrame(last ? last.sequence : 0);
    if (frame) last = frame;
    return last && last.sequence >= 3;
  }, { what: 'three live frames', timeoutMs: 30000 });
  assert.equal(last.width, 640);
  assert.equal(last.buffer.byteLength, 640 * 360);
  assert.ok(new Uint8Array(last.buffer).some((b) => b !== 0), 'a frame shows events');
  assert.ok(new Uint8Array(last.buffer).every((b) => b <= 2));
  const status = await waitFor(() => {
    const s = native.getStatus();
    return s.eventsMeps > 0 && s.bandwidthMbps > 0 && s.frameRate > 0 && s;
  }, { what: 'live rates in the status', timeoutMs: 30000 });
  assert.equal(status.streaming, true);
  native.stopLive();
});
