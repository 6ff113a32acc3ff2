'use strict';
// One worker of `brevoxa convert|cut … --out-dir D --jobs N`: runs the
// event copies it is sent, one at a time, and answers with each outcome.
// A shared flag set by the main thread (Ctrl-C) stops the copy under way
// at its next chunk, which removes its unfinished output.
const { parentPort, workerData } = require('node:worker_threads');
const { exportEvents } = require('../lib/export');

const stop = new Int32Array(workerData.stop);
const check = () => {
  if (Atomics.load(stop, 0)) throw Object.assign(new Error('interrupted'), { code: 'ERR_BREVOXA_INTERRUPTED' });
};

parentPort.on('message', async (job) => {
  try {
    const done = await exportEvents({ ...job, check });
    parentPort.postMessage({ ok: true, done });
  } catch (error) {
    // Plain data: the main thread words it for the command line.
    const { name, message, code, argument, fromUs, toUs, startUs, endUs, given } = error;
    parentPort.postMessage({ ok: false, error: { name, message, code, argument, fromUs, toUs, startUs, endUs, given } });
  }
});
