'use strict';
// The tools worker's thread (see tools-worker.js): what a recording holds,
// its grey frames and IMU samples, its timeline, and exports of a range,
// through the recordings API.
const fs = require('node:fs');

const { openRecording, recordingTimeline } = require('../lib/recordings');
const { exportEvents, exportFrames } = require('../lib/export');
const { serveCalls } = require('./worker-client');
const { summarizeStreams, imuInRange, greyForPage } = require('./streams');

// The recording open for playback, kept open between reads of its frames
// and IMU samples (an open of a file without an index is a pass over it);
// another file, or the same one changed, is opened anew, and a new
// recording's walk closes it.
let kept = null; // { file, size, mtimeMs, rec }
function closeKept() {
  if (kept) kept.rec.close();
  kept = null;
}
function keptOpen(file) {
  const st = fs.statSync(file);
  if (kept && kept.file === file && kept.size === st.size && kept.mtimeMs === st.mtimeMs) return kept.rec;
  closeKept();
  kept = { file, size: st.size, mtimeMs: st.mtimeMs, rec: openRecording(file) };
  return kept.rec;
}

serveCalls({
  info(file) {
    const rec = openRecording(file);
    try {
      const { format, width, height, startUs, endUs, eventCount, notes, imuCount, frameCount } = rec;
      return { format, width, height, eventCount, durationUs: eventCount > 0 ? endUs - startUs : 0, notes: [...notes], imuCount, frameCount };
    } finally {
      rec.close();
    }
  },
  // The frames' times and the IMU samples reduced (see streams.js).
  async streams(file) {
    closeKept();
    const rec = openRecording(file);
    try {
      return await summarizeStreams(rec);
    } finally {
      rec.close();
    }
  },
  // The IMU samples of [fromUs, toUs) folded, for a zoomed plot.
  imu: (file, fromUs, toUs) => imuInRange(keptOpen(file), fromUs, toUs),
  // The frame of `file` whose time is tUs, as the page draws it; null when
  // there is none.
  greyFrame(file, tUs) {
    const frame = keptOpen(file).readWindow(tUs, tUs + 1).frames.find((f) => f.t === tUs);
    return frame ? greyForPage(frame) : null;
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
      colorMap: job.colorMap, frames: job.frames, onProgress: ({ frames, total }) => progress({ fraction: frames / total, frames, total }),
    });
    return { frames: done.frames };
  },
});
