'use strict';
// The boundary of the exported functions: an exception that is not a
// std::exception (the simulator throws such values on request) becomes a
// plain Error, not a process abort, and the area's lock is released.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, sim, tempDir } = require('./helpers');
const { writeGrid } = require('./playback-fixtures');

const UNKNOWN = 'unknown native exception';
const dir = tempDir(test, 'brevoxa-boundary-');
const recording = writeGrid(dir, 'grid.brec', { fromUs: 1000000, toUs: 2000000 });

function scriptedWorld() {
  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([]);
  sim.attachScriptedCamera({ serial: 'B-1', width: 8, height: 4 });
}

test.afterEach(() => {
  sim.clearFaults();
  sim.clearReaderFaults();
  native.shutdown();
});

// [export, SDK operation that throws, what runs before the fault is set,
// the call, a call that must then work].
const cameraCases = [
  ['listCameras', ['', 'listCameras'], () => {}, () => native.listCameras(), () => native.listCameras()],
  ['openCamera', ['B-1', 'open'], () => {}, () => native.openCamera('B-1'), () => native.openCamera('B-1')],
  ['startLive', ['B-1', 'start'], () => native.openCamera('B-1'), () => native.startLive(), () => native.startLive()],
  ['stopLive', ['B-1', 'stop'], () => { native.openCamera('B-1'); native.startLive(); },
    () => native.stopLive(), () => native.getStatus()],
  ['startRecording', ['B-1', 'startRecording'], () => native.openCamera('B-1'),
    () => native.startRecording(`${dir}/r.brec`), () => native.stopRecording()],
  ['listParams', ['B-1', 'getToolsInfo'], () => native.openCamera('B-1'), () => native.listParams(),
    () => native.listParams()],
  ['setParam', ['B-1', 'getToolsInfo'], () => native.openCamera('B-1'), () => native.setParam('x.y', 1),
    () => native.listParams()],
];

for (const [name, [serial, operation], before, call, after] of cameraCases) {
  test(`${name}: a non-standard exception from the SDK becomes an Error`, () => {
    scriptedWorld();
    before();
    sim.setFault(serial, operation, 'throwNonStandard', 'not a std::exception');
    assert.throws(call, (e) => e instanceof Error && e.message === UNKNOWN && e.code === undefined);
    sim.clearFaults();
    // The lock is free again and the module still works.
    assert.doesNotThrow(after);
  });
}

// [export, reader operation that throws, the call].
const playbackCases = [
  ['openPlayback', 'isOpen', () => native.openPlayback(recording)],
  ['setPlaybackState', 'readWindow', () => native.setPlaybackState('pause', 1500000)],
  ['stepPlaybackFrame', 'readWindow', () => native.stepPlaybackFrame(1)],
];

for (const [name, operation, call] of playbackCases) {
  test(`${name}: a non-standard exception from the reader becomes an Error`, () => {
    if (name !== 'openPlayback') native.openPlayback(recording);
    sim.setReaderFault(operation, 0, 'throwNonStandard');
    assert.throws(call, (e) => e instanceof Error && e.message === UNKNOWN && e.code === undefined);
    sim.clearReaderFaults();
    assert.equal(native.openPlayback(recording).startTimestampUs, 1000000);
    assert.equal(native.getPlaybackStatus().loaded, true);
  });
}
