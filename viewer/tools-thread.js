'use strict';
// The tools worker's thread (see tools-worker.js): what a recording holds,
// its grey frames and IMU samples, and exports of a range, through the
// recordings API.
const fs = require('node:fs');

const { openRecording } = require('../lib/recordings');
const { exportEvents, exportFrames } = require('../lib/export');
const { serveCalls } = require('./worker-client');
const { summarizeStreams, greyForPage } = require('./streams');

// The recording grey frames are read from, kept open between reads (an
// open of a file without an index is a pass over it); another file, or the
// same one changed, is opened anew; a new recording's walk closes it.
let framesOf = null; // { file, size, mtimeMs, rec }
function closeFrames() {
  if (framesOf) framesOf.rec.close();
  framesOf = null;
}
function openForFrames(file) {
  const st = fs.statSync(file);
  if (framesOf && framesOf.file === file && framesOf.size === st.size && framesOf.mtimeMs === st.mtimeMs) return framesOf.rec;
  closeFrames();
  framesOf = { file, size: st.size, mtimeMs: st.mtimeMs, rec: openRecording(file) };
  return framesOf.rec;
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
    closeFrames();
    const rec = openRecording(file);
    try {
      return await summarizeStreams(rec);
    } finally {
      rec.close();
    }
  },
  // The frame of `file` whose time is tUs, as the page draws it; null when
  // there is none.
  greyFrame(file, tUs) {
    const frame = openForFrames(file).readWindow(tUs, tUs + 1).frames.find((f) => f.t === tUs);
    return frame ? greyForPage(frame) : null;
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
