'use strict';
// The module calls that can take long (opening a recording scans the whole
// file) run in one worker thread (module-thread.js) that lives as long as
// the server, so the server's own thread goes on sending live frames and
// status meanwhile. The module's state is process-wide: that thread sees
// the same camera and playback as the server. One worker for the server's
// whole life, never one per call: an environment that ends tears the
// module down for every environment (the camera would close each time).
const path = require('node:path');

const { WorkerClient } = require('./worker-client');

// A worker that ends takes the module's camera and playback with it; the
// client starts a new one, which serves the calls from then on.
class ModuleWorker extends WorkerClient {
  constructor({ modulePath = path.join(__dirname, '..'), log = console } = {}) {
    super({ entry: path.join(__dirname, 'module-thread.js'), workerData: { modulePath }, name: 'module', log });
  }

  // Calls run one after the other, in the order made.
  call(name, ...args) {
    return this.request(name, args);
  }
}

module.exports = { ModuleWorker };
