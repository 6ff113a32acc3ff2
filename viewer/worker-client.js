'use strict';
// The server's side of a long-lived worker thread: calls by id, replies and
// progress matched back to their callers, and a new worker when one ends
// (its pending calls are refused). The worker's side is serveCalls, run by
// the worker's entry file with the calls it offers.
const { Worker } = require('node:worker_threads');

class WorkerClient {
  // entry: the file the worker runs; workerData reaches it; name is used
  // in messages ("module", "tools").
  constructor({ entry, workerData = {}, name, log = console }) {
    this.entry = entry;
    this.workerData = workerData;
    this.name = name;
    this.log = log;
    this.nextId = 1;
    this.waiting = new Map();
    this.closing = false;
    this.ready = this.spawn();
    this.ready.catch(() => {});
  }

  spawn() {
    const worker = new Worker(this.entry, { workerData: this.workerData });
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
        this.log.warn(`brevoxa viewer: ${this.name} worker failed: ${err.message}`);
      });
      worker.on('exit', (code) => {
        for (const w of this.waiting.values()) w.reject(new Error(`the ${this.name} worker ended`));
        this.waiting.clear();
        reject(new Error(`the ${this.name} worker exited with ${code}`));
        if (!this.closing) {
          this.log.warn(`brevoxa viewer: ${this.name} worker exited with ${code}; starting a new one`);
          this.ready = this.spawn();
          this.ready.catch(() => {});
        }
      });
    });
  }

  // Resolves with the call's result or rejects with the worker's message;
  // onProgress gets what the call reports on the way. Calls start in the
  // order made.
  async request(name, args, onProgress = () => {}) {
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

// In the worker: answers each message with calls[call](...args, progress),
// awaited, as { id, ok, result } or { id, ok: false, error }.
function serveCalls(calls) {
  const { parentPort } = require('node:worker_threads');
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

module.exports = { WorkerClient, serveCalls };
