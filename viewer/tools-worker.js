'use strict';
// The file work of the viewer, in a second worker thread that lives as long
// as the server: reading what a recording holds for the list (formats
// without an index need a whole pass) and exporting ranges. It uses the
// recordings API, which reads files on its own and never touches the
// camera or the open playback, so it runs beside the module worker.
const { Worker } = require('node:worker_threads');

function workerMain() {
  const { parentPort, workerData } = require('node:worker_threads');
  const { openRecording } = require(workerData.recordingsPath);
  const { exportEvents, exportFrames } = require(workerData.exportPath);
  const calls = {
    info(file) {
      const rec = openRecording(file);
      try {
        const { format, width, height, startUs, endUs, eventCount } = rec;
        return { format, width, height, eventCount, durationUs: eventCount > 0 ? endUs - startUs : 0 };
      } finally {
        rec.close();
      }
    },
    // job: { kind: 'events' | 'frames', input, target, fromUs, toUs, ... }
    async export(job, progress) {
      const from = { absolute: true, us: job.fromUs };
      const to = { absolute: true, us: job.toUs };
      if (job.kind === 'events') {
        const done = await exportEvents({
          input: job.input, target: job.target, format: job.format, from, to,
          onProgress: ({ events, fraction }) => progress({ fraction, events }),
        });
        return { events: done.written };
      }
      const done = await exportFrames({
        input: job.input, target: job.target, from, to, periodUs: job.periodUs, windowUs: job.windowUs,
        colorMap: job.colorMap, onProgress: ({ frames, total }) => progress({ fraction: frames / total, frames, total }),
      });
      return { frames: done.frames };
    },
  };
  parentPort.on('message', async ({ id, call, args }) => {
    let reply;
    try {
      if (!Object.prototype.hasOwnProperty.call(calls, call)) throw new Error(`no worker call ${call}`);
      const progress = (p) => parentPort.postMessage({ id, progress: p });
      reply = { id, ok: true, result: await calls[call](...args, progress) };
    } catch (err) {
      reply = { id, ok: false, error: err && err.message ? err.message : String(err) };
    }
    parentPort.postMessage(reply);
  });
  parentPort.postMessage({ ready: true });
}

class ToolsWorker {
  constructor({ log = console } = {}) {
    this.log = log;
    this.nextId = 1;
    this.waiting = new Map();
    this.closing = false;
    this.ready = this.spawn();
    this.ready.catch(() => {});
  }

  spawn() {
    const worker = new Worker(`(${workerMain.toString()})()`, {
      eval: true,
      workerData: { recordingsPath: require.resolve('../lib/recordings'), exportPath: require.resolve('../lib/export') },
    });
    this.worker = worker;
    return new Promise((resolve, reject) => {
      worker.on('message', (m) => {
        if (m.ready) {
          resolve();
          return;
        }
        const w = this.waiting.get(m.id);
        if (!w) return;
        if (m.progress) {
          w.onProgress(m.progress);
          return;
        }
        this.waiting.delete(m.id);
        if (m.ok) w.resolve(m.result);
        else w.reject(new Error(m.error));
      });
      worker.on('error', (err) => {
        reject(err);
        this.log.warn(`brevoxa viewer: tools worker failed: ${err.message}`);
      });
      worker.on('exit', (code) => {
        for (const w of this.waiting.values()) w.reject(new Error('the tools worker ended'));
        this.waiting.clear();
        reject(new Error(`the tools worker exited with ${code}`));
        if (!this.closing) {
          this.log.warn(`brevoxa viewer: tools worker exited with ${code}; starting a new one`);
          this.ready = this.spawn();
          this.ready.catch(() => {});
        }
      });
    });
  }

  // Resolves with the call's result; onProgress gets what the call reports
  // on the way.
  async call(name, args, onProgress = () => {}) {
    await this.ready;
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, onProgress });
      this.worker.postMessage({ id, call: name, args });
    });
  }

  async close() {
    this.closing = true;
    await this.worker.terminate();
  }
}

module.exports = { ToolsWorker };
