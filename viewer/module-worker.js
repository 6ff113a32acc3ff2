'use strict';
// The module calls that can take long (opening a recording scans the whole
// file) run here, in one worker thread that lives as long as the server, so
// the server's own thread goes on sending live frames and status meanwhile.
// The module's state is process-wide: this thread sees the same camera and
// playback as the server. One worker for the server's whole life, never one
// per call: an environment that ends tears the module down for every
// environment (the camera would close each time).
const path = require('node:path');

const { condenseTimeline } = require('./timeline');
const { WorkerClient } = require('./worker-client');

// Runs inside the worker.
function workerMain() {
  const { workerData } = require('node:worker_threads');
  const native = require(workerData.modulePath);
  const { condenseTimeline: condense } = require(workerData.timelinePath);
  require(workerData.servePath).serveCalls({
    // The timeline is read here too: it is large, and the open is not done
    // for the page until the page can draw it.
    openPlayback(file) {
      const info = native.openPlayback(file);
      return { info, timeline: condense(native.getPlaybackTimeline()) };
    },
    shutdown: () => native.shutdown(),
    ping: () => true,
  });
}

// A worker that ends takes the module's camera and playback with it; the
// client starts a new one, which serves the calls from then on.
class ModuleWorker extends WorkerClient {
  constructor({ modulePath = path.join(__dirname, '..'), log = console } = {}) {
    super({ main: workerMain, workerData: { modulePath, timelinePath: require.resolve('./timeline') }, name: 'module', log });
  }

  // Calls run one after the other, in the order made.
  call(name, ...args) {
    return this.request(name, args);
  }
}

module.exports = { ModuleWorker, condenseTimeline };
