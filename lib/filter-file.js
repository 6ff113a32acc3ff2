'use strict';
// A recording denoised with the camera's filters, for the command line:
// every event of the input through one filter, chunk by chunk (with a first
// pass that learns the hot pixels when asked), the file's own times and its
// trigger pulses kept. The output is written under a temporary name and
// renamed once complete, as every export is.
const { Output } = require('./export');

const recordings = () => require('./recordings');

// hotPixels: 'learn' (from the input itself, with factor), an array of
// [x, y] pairs, or undefined. onProgress({ events, total }) follows both
// passes; check() is called between chunks and may throw to stop the work.
async function filterFile({
  input, target, format, compression, roi, hotPixels, factor, refractoryUs, activityUs,
  force = false, onProgress = () => {}, check = () => {}, openOptions,
}) {
  const { openRecording, createRecording, createEventFilter } = recordings();
  const rec = openRecording(input, openOptions);
  try {
    const filter = createEventFilter({
      width: rec.width, height: rec.height, roi, refractoryUs, activityUs,
      hotPixels: Array.isArray(hotPixels) ? hotPixels : undefined,
    });
    const passes = hotPixels === 'learn' ? 2 : 1;
    const total = rec.eventCount * passes;
    let done = 0;
    // Checked before the first pass, so a refused target costs no reading.
    const out = new Output(target, { force, inputs: [input] });
    try {
      if (hotPixels === 'learn') {
        for await (const chunk of rec.chunks()) {
          check();
          filter.learnHotPixels(chunk);
          done += chunk.t.length;
          onProgress({ events: done, total });
        }
        filter.finishLearning({ factor });
      }
      let read = 0;
      let written = 0;
      const writer = createRecording(out.temp, {
        width: rec.width, height: rec.height, format, compression, writer: rec.writer || undefined,
      });
      try {
        for await (const chunk of rec.chunks()) {
          check();
          const kept = filter.apply(chunk);
          writer.append(kept);
          written += kept.t.length;
          read += chunk.t.length;
          done += chunk.t.length;
          onProgress({ events: done, total });
        }
      } catch (error) {
        try {
          writer.close();
        } catch {
          // the temporary file is removed anyway
        }
        throw error;
      }
      writer.close();
      out.commit();
      return { read, written, hotPixels: filter.hotPixels, format, width: rec.width, height: rec.height };
    } catch (error) {
      out.discard();
      throw out.own(error);
    }
  } finally {
    rec.close();
  }
}

module.exports = { filterFile };
