'use strict';
// Camera connection and status: the module table, listing, opening,
// closing, the statistics callback and "getStatus".
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { native, sim, buildDir, sleep, tempDir } = require('./helpers');

// A world of scripted cameras only, with nothing open and empty logs.
function scriptedWorld(...setups) {
  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([]);
  for (const setup of setups) sim.attachScriptedCamera(setup);
  sim.clearCallLogs();
}

// A batch of two events at pixel (x, y) spanning `span` microseconds.
const spanning = (t, span, x = 0, y = 0) => [[t, x, y, 1], [t + span, x, y, 1]];

test.afterEach(() => {
  sim.clearFaults();
  native.shutdown();
});

// The set of functions is index.d.ts's (types.test.js); here, how they attach.
test('the module attaches its functions, each under its own name, to the object it is given', () => {
  const names = Object.keys(native);
  assert.ok(names.includes('openCamera'), names.join(' '));
  for (const name of names) {
    assert.equal(typeof native[name], 'function');
    assert.equal(native[name].name, name);
  }
  const module = { exports: { existing: 1 } };
  const given = module.exports;
  process.dlopen(module, path.join(buildDir, 'lib', 'brevoxa_native.node'));
  assert.equal(module.exports, given);
  assert.deepEqual(Object.keys(given).sort(), ['existing', ...names].sort());
});

test('listCameras describes each attached camera with four keys, also the open one', () => {
  scriptedWorld();
  assert.deepEqual(native.listCameras(), []);
  scriptedWorld(
    { serial: 'A-1', product: 'Prod A', manufacturer: 'Maker', firmwareVersion: '2.1', width: 320, height: 240 },
    { serial: 'B-2', product: 'Prod B', manufacturer: 'Maker', firmwareVersion: '3.0' },
  );
  const expected = [
    { serial: 'A-1', product: 'Prod A', manufacturer: 'Maker', firmwareVersion: '2.1' },
    { serial: 'B-2', product: 'Prod B', manufacturer: 'Maker', firmwareVersion: '3.0' },
  ];
  assert.deepEqual(native.listCameras(), expected);
  native.openCamera('A-1');
  const listed = native.listCameras('surplus', 1);
  assert.deepEqual(listed, expected);
  for (const entry of listed) {
    assert.deepEqual(Object.keys(entry), ['serial', 'product', 'manufacturer', 'firmwareVersion']);
  }
});

test('openCamera returns the six keys from the open camera and checks its argument', () => {
  scriptedWorld({ serial: 'A-1', product: 'Prod A', manufacturer: 'Maker', firmwareVersion: '2.1', width: 320, height: 240 });
  assert.throws(() => native.openCamera(), { message: 'openCamera requires a serial number' });
  assert.deepEqual(sim.callLog('A-1'), []);
  const opened = native.openCamera('A-1', 'ignored');
  assert.deepEqual(Object.keys(opened), ['serial', 'product', 'manufacturer', 'firmwareVersion', 'width', 'height']);
  assert.deepEqual(opened, {
    serial: 'A-1', product: 'Prod A', manufacturer: 'Maker', firmwareVersion: '2.1', width: 320, height: 240,
  });
  assert.deepEqual(sim.callLog('A-1').slice(0, 3), ['open', 'getWidth', 'getHeight']);
});

test('a serial that is not a string reads as the empty serial', () => {
  scriptedWorld({ serial: '', product: 'Nameless' });
  assert.equal(native.openCamera(42).product, 'Nameless');
  assert.equal(native.openCamera({}).serial, '');
  assert.deepEqual(sim.callLog('').filter((c) => c === 'open'), ['open', 'open']);
});

test('opening the open camera again stops recording, then streaming, closes and reopens it', (t) => {
  scriptedWorld({ serial: 'A-1' });
  native.openCamera('A-1');
  assert.equal(native.startLive(), true);
  const file = path.join(tempDir(t), 'again.brec');
  native.startRecording(file);
  sim.clearCallLogs();
  native.openCamera('A-1');
  assert.deepEqual(sim.callLog('A-1'), [
    'stopRecording', 'stop', 'close', 'open', 'getWidth', 'getHeight', 'getWidth', 'getHeight',
  ]);
  const status = native.getStatus();
  assert.equal(status.connected, true);
  assert.equal(status.streaming, false);
  assert.equal(status.recording, false);
});

test('a serial that cannot be opened closes the open camera but keeps it remembered', () => {
  scriptedWorld({ serial: 'A-1', width: 320, height: 240 });
  native.openCamera('A-1');
  native.startLive();
  sim.clearCallLogs();
  assert.throws(() => native.openCamera('NOPE'), { message: 'failed to open Brevoxa camera' });
  assert.deepEqual(sim.callLog('A-1'), ['stop', 'close']);
  const status = native.getStatus();
  assert.equal(status.connected, false);
  assert.equal('frameWidth' in status, false);
  assert.equal(native.getLatestFrame(), null);
  // startLive opens the remembered camera again.
  assert.equal(native.startLive(), true);
  assert.deepEqual(sim.callLog('A-1').slice(2), [
    'open', 'getWidth', 'getHeight', 'setStatisticsCallback', 'addEventCallback', 'start',
  ]);
  assert.equal(native.getStatus().frameWidth, 320);
});

test('SDK exceptions reach JavaScript with their message and release the lock', () => {
  scriptedWorld({ serial: 'A-1' });
  sim.setFault('A-1', 'open', 'throw', 'usb cable unplugged');
  assert.throws(() => native.openCamera('A-1'), (e) => e instanceof Error && e.message === 'usb cable unplugged' && e.code === undefined);
  sim.setFault('', 'listCameras', 'throw', 'enumeration failed');
  assert.throws(() => native.listCameras(), { message: 'enumeration failed' });
  sim.clearFaults();
  assert.equal(native.listCameras().length, 1);
  assert.equal(native.openCamera('A-1').serial, 'A-1');
});

test('a camera whose size cannot be read is not kept open', () => {
  scriptedWorld({ serial: 'A-1' });
  sim.setFault('A-1', 'getHeight', 'throw', 'no size');
  assert.throws(() => native.openCamera('A-1'), { message: 'no size' });
  assert.equal(native.getStatus().connected, false);
  assert.deepEqual(sim.callLog('A-1'), ['open', 'getWidth', 'getHeight', 'close']);
  sim.clearFaults();
  assert.equal(native.startLive(), true); // the serial is remembered
});

for (const close of ['closeCamera', 'shutdown']) {
  test(`${close} stops and closes in order even when the SDK throws, and forgets the camera`, (t) => {
    scriptedWorld({ serial: 'A-1' });
    native.openCamera('A-1');
    native.startLive();
    assert.equal(native.startRecording(path.join(tempDir(t), 'close.brec')), true);
    for (const op of ['stopRecording', 'stop', 'close']) sim.setFault('A-1', op, 'throw', `${op} broke`);
    sim.clearCallLogs();
    assert.equal(native[close]('surplus'), undefined);
    assert.deepEqual(sim.callLog('A-1'), ['stopRecording', 'stop', 'close']);
    const status = native.getStatus();
    assert.deepEqual([status.connected, status.streaming, status.recording], [false, false, false]);
    assert.throws(() => native.startLive(), { message: 'no Brevoxa camera is open' });
    // Again: nothing left to close, and no SDK call.
    assert.equal(native[close](), undefined);
    assert.deepEqual(sim.callLog('A-1'), ['stopRecording', 'stop', 'close']);
  });
}

test('closeCamera with no camera open forgets a remembered serial', () => {
  scriptedWorld({ serial: 'A-1' });
  native.openCamera('A-1');
  assert.throws(() => native.openCamera('NOPE'), { message: 'failed to open Brevoxa camera' });
  sim.clearCallLogs();
  assert.equal(native.closeCamera(), undefined);
  assert.deepEqual(sim.callLog('A-1'), []);
  assert.throws(() => native.startLive(), { message: 'no Brevoxa camera is open' });
});

test('getStatus before any camera, and with a camera open but not streaming', () => {
  scriptedWorld({ serial: 'A-1', width: 320, height: 240 });
  assert.deepEqual(native.getStatus(), {
    connected: false, streaming: false, recording: false, bandwidthMbps: 0, eventsMeps: 0, frameRate: 0,
  });
  native.openCamera('A-1');
  const status = native.getStatus('surplus');
  assert.deepEqual(Object.keys(status), [
    'connected', 'streaming', 'recording', 'bandwidthMbps', 'eventsMeps', 'frameRate', 'frameWidth', 'frameHeight',
  ]);
  assert.deepEqual(status, {
    connected: true, streaming: false, recording: false, bandwidthMbps: 0, eventsMeps: 0, frameRate: 0,
    frameWidth: 320, frameHeight: 240,
  });
});

test('statistics records are kept only while the callbacks are enabled, and cleared by stopLive', () => {
  scriptedWorld({ serial: 'A-1' });
  native.openCamera('A-1');
  native.startLive();
  assert.equal(sim.deliverStatistics('A-1', { bandwidth: 3 * 1024 * 1024, eventRate: 2500000 }), 1);
  let status = native.getStatus();
  assert.equal(status.bandwidthMbps, 3);
  assert.equal(status.eventsMeps, 2.5);
  // Beyond 2^53 the figures still read as unsigned numbers.
  sim.deliverStatistics('A-1', { bandwidth: 2 ** 60, eventRate: 2 ** 62 });
  status = native.getStatus();
  assert.equal(status.bandwidthMbps, 2 ** 40);
  assert.equal(status.eventsMeps, 2 ** 62 / 1e6);

  native.stopLive();
  status = native.getStatus();
  assert.deepEqual([status.bandwidthMbps, status.eventsMeps, status.frameRate], [0, 0, 0]);
  // The new handle has no statistics callback, and a start that fails
  // closes the gate behind the one it sets.
  sim.setFault('A-1', 'start', 'fail');
  assert.equal(native.startLive(), false);
  sim.deliverStatistics('A-1', { bandwidth: 1024 * 1024, eventRate: 1000000 });
  assert.equal(native.getStatus().bandwidthMbps, 0);
});

test('a camera without statistics reports no rates while the frame rate still counts frames', async () => {
  scriptedWorld({ serial: 'A-1', hasStatistics: false });
  native.openCamera('A-1');
  assert.equal(native.startLive(), true);
  assert.equal(sim.deliverStatistics('A-1', { bandwidth: 1 << 20, eventRate: 1e6 }), 0);
  // The measurement closes at the first batch more than a second after the
  // previous close; the first batch here closes whatever came before.
  let t = 0;
  const frame = () => {
    sim.deliverBatch('A-1', spanning(t, 33000));
    t += 40000;
  };
  await sleep(1100);
  frame();
  frame();
  frame();
  await sleep(1100);
  frame();
  const status = native.getStatus();
  assert.equal(status.frameRate, 3);
  assert.equal(status.bandwidthMbps, 0);
  assert.equal(status.eventsMeps, 0);
});
