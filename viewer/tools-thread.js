'use strict';
// The tools worker's thread (see tools-worker.js): what a recording holds,
// and exports of a range, through the recordings API.
const { openRecording, recordingTimeline } = require('../lib/recordings');
const { exportEvents, exportFrames } = require('../lib/export');
const { serveCalls } = require('./worker-client');

serveCalls({
  info(file) {
    const rec = openRecording(file);
    try {
      const { format, width, height, startUs, endUs, eventCount, notes } = rec;
      return { format, width, height, eventCount, durationUs: eventCount > 0 ? endUs - startUs : 0, notes: [...notes] };
    } finally {
      rec.close();
    }
  },
  // The playback timeline as the page draws it (timeline.js): from the
  // file's index (null when it has none), or exact, with progress (of the
  // open for a file without an index, or of the counting).
  async timeline(file, exact, progress) {
    const bins = await recordingTimeline(file, { exact, onProgress: progress });
    if (!bins) return null;
    return {
      bins: { t: Array.from(bins.t), c: Array.from(bins.c) },
      triggers: Array.from(bins.triggers.t, (t, i) => ({ t, id: bins.triggers.id[i] })),
      exact: bins.exact,
    };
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
