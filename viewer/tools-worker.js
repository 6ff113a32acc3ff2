'use strict';
// The file work of the viewer, in a second worker thread (tools-thread.js)
// that lives as long as the server: reading what a recording holds for the
// list (formats without an index need a whole pass) and exporting ranges.
// It uses the recordings API, which reads files on its own and never
// touches the camera or the open playback, so it runs beside the module
// worker.
const path = require('node:path');

const { WorkerClient } = require('./worker-client');

class ToolsWorker extends WorkerClient {
  constructor({ log = console } = {}) {
    super({ entry: path.join(__dirname, 'tools-thread.js'), name: 'tools', log });
  }

  // Resolves with the call's result; onProgress gets what the call reports
  // on the way.
  call(name, args, onProgress) {
    return this.request(name, args, onProgress);
  }
}

module.exports = { ToolsWorker };
