'use strict';
// The module calls that can take long (opening a recording scans the whole
// file) run here, in one worker thread that lives as long as the server, so
// the server's own thread goes on sending live frames and status meanwhile.
// The module's state is process-wide: this thread sees the same camera and
// playback as the server. One worker for the server's whole life, never one
// per call: an environment that ends tears the module down for every
// environment (the camera would close each time).
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { condenseTimeline } = require('./timeline');

// Runs inside the worker.
function workerMain() {
  const { parentPort, workerData } = require('node:worker_threads');
  const native = require(workerData.modulePath);
  const { condenseTimeline: condense } = require(workerData.timelinePath);
  const calls = {
    // The timeline is read here too: it is large, and the open is not done
    // for the page until the page can draw it.
    openPlayback(file) {
      const info = native.openPlayback(file);
      return { info, timeline: condense(native.getPlaybackTimeline()) };
    },
    shutdown: () => native.shutdown(),
    ping: () => true,
  };
  parentPort.on('message', ({ id, call, args }) => {
    let reply;
    try {
      if (!Object.prototype.hasOwnProperty.call(calls, call)) throw new Error(`no worker call ${call}`);
      reply = { id, ok: true, result: calls[call](...args) };
    } catch (err) {
      reply = { id, ok: false, error: err && err.message ? err.message : String(err) };
    }
    parentPort.postMessage(reply);
  });
  parentPort.postMessage({ ready: true });
}

class ModuleWorker {
  constructor({ modulePath = path.join(__dirname, '..'), log = console } = {}) {
    this.modulePath = modulePath;
    this.log = log;
    this.nextId = 1;
    this.waiting = new Map();
    this.closing = false;
    this.busy = 0;
    this.ready = this.spawn();
  }

  spawn() {
    const worker = new Worker(`(${workerMain.toString()})()`, {
      eval: true,
      workerData: { modulePath: this.modulePath, timelinePath: require.resolve('./timeline') },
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
        this.waiting.delete(m.id);
        this.busy--;
        if (m.ok) w.resolve(m.result);
        else w.reject(new Error(m.error));
      });
      worker.on('error', (err) => {
        reject(err);
        this.log.warn(`brevoxa viewer: module worker failed: ${err.message}`);
      });
      worker.on('exit', (code) => {
        for (const w of this.waiting.values()) w.reject(new Error('the module worker ended'));
        this.waiting.clear();
        this.busy = 0;
        reject(new Error(`the module worker exited with ${code}`));
        // A worker that ended took the module's camera and playback with it;
        // a new one serves the calls from now on.
        if (!this.closing) {
          this.log.warn(`brevoxa viewer: module worker exited with ${code}; starting a new one`);
          this.ready = this.spawn();
          this.ready.catch(() => {});
        }
      });
    });
  }

  // Resolves with the call's result or rejects with the module's message.
  // Calls run one after the other, in the order made.
  async call(name, ...args) {
    await this.ready;
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.busy++;
      this.worker.postMessage({ id, call: name, args });
    });
  }

  async close() {
    this.closing = true;
    await this.worker.terminate();
  }
}

module.exports = { ModuleWorker, condenseTimeline };
