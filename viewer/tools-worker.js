'use strict';
// The file work of the viewer, in a second worker thread that lives as long
// as the server: reading what a recording holds for the list (formats
// without an index need a whole pass) and exporting ranges. It uses the
// recordings API, which reads files on its own and never touches the
// camera or the open playback, so it runs beside the module worker.
const { WorkerClient } = require('./worker-client');

function workerMain() {
  const { workerData } = require('node:worker_threads');
  const { openRecording } = require(workerData.recordingsPath);
  const { exportEvents, exportFrames } = require(workerData.exportPath);
  require(workerData.servePath).serveCalls({
    info(file) {
      const rec = openRecording(file);
      try {
        const { format, width, height, startUs, endUs, eventCount, notes } = rec;
        return { format, width, height, eventCount, durationUs: eventCount > 0 ? endUs - startUs : 0, notes: [...notes] };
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
  });
}

class ToolsWorker extends WorkerClient {
  constructor({ log = console } = {}) {
    super({
      main: workerMain,
      workerData: { recordingsPath: require.resolve('../lib/recordings'), exportPath: require.resolve('../lib/export') },
      name: 'tools',
      log,
    });
  }

  // Resolves with the call's result; onProgress gets what the call reports
  // on the way.
  call(name, args, onProgress) {
    return this.request(name, args, onProgress);
  }
}

module.exports = { ToolsWorker };
