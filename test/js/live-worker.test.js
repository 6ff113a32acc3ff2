'use strict';
// The camera API from worker threads: a worker drives the camera while the
// main thread polls, and a worker that ends while streaming has its camera
// closed by the clean-up hook.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { native, sim, waitFor } = require('./helpers');

const HELPERS = JSON.stringify(path.join(__dirname, 'helpers.js'));

const CONTROLLER = `
const { parentPort } = require('node:worker_threads');
const { native } = require(${HELPERS});
parentPort.on('message', (command) => {
  try {
    const result = native[command.name](...(command.args || []));
    parentPort.postMessage({ result: result === undefined ? null : result });
  } catch (error) {
    parentPort.postMessage({ error: error.message });
  }
});
`;

function call(worker, name, ...args) {
  return new Promise((resolve, reject) => {
    worker.once('message', (m) => (m.error ? reject(new Error(m.error)) : resolve(m.result)));
    worker.postMessage({ name, args });
  });
}

test.afterEach(() => native.shutdown());

test('a worker drives the camera while the main thread polls frames and status', async () => {
  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([{ serial: 'WORKER-1', width: 320, height: 240, eventRate: 2e6 }]);
  const worker = new Worker(CONTROLLER, { eval: true });
  try {
    assert.equal((await call(worker, 'openCamera', 'WORKER-1')).width, 320);
    assert.equal(await call(worker, 'startLive'), true);
    let seen = 0;
    await waitFor(() => {
      const frame = native.getLatestFrame(seen);
      if (frame) seen = frame.sequence;
      return seen >= 3 && native.getStatus().streaming;
    }, { what: 'frames on the main thread', timeoutMs: 30000 });
    // The worker polls too, at the same time as the main thread.
    const [fromWorker] = await Promise.all([call(worker, 'getLatestFrame'), Promise.resolve(native.getLatestFrame())]);
    assert.equal(fromWorker.width, 320);
    assert.equal(await call(worker, 'stopLive'), true);
    assert.equal(native.getStatus().streaming, false);
    await call(worker, 'closeCamera');
    assert.equal(native.getStatus().connected, false);
  } finally {
    await worker.terminate();
  }
});

test('a worker that ends while streaming leaves the camera closed', async () => {
  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([]);
  sim.attachScriptedCamera({ serial: 'WORKER-2' });
  sim.clearCallLogs();
  const worker = new Worker(`
    const { native } = require(${HELPERS});
    native.openCamera('WORKER-2');
    if (!native.startLive()) throw new Error('not started');
  `, { eval: true });
  const exitCode = await new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.once('exit', resolve);
  });
  assert.equal(exitCode, 0);
  const log = sim.callLog('WORKER-2');
  assert.deepEqual(log.slice(-2), ['stop', 'close']);
  assert.deepEqual(native.getStatus(), {
    connected: false, streaming: false, recording: false, bandwidthMbps: 0, eventsMeps: 0, frameRate: 0,
  });
  // The module works as after load.
  assert.throws(() => native.startLive(), { message: 'no Brevoxa camera is open' });
  native.openCamera('WORKER-2');
  assert.equal(native.startLive(), true);
});
