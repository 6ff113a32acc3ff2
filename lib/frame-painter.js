'use strict';
// Polarity frames of a range of an open recording, read and painted by the
// recordings addon on a thread of its own (addon/frame_painter.cpp) into a
// few buffers made once, so the JavaScript thread only hands finished frames
// on (to ffmpeg's pipe, to the PNG deflate) while the next ones are painted.
// The frames are the ones lib/render-frames.js paints: frame k shows, per
// pixel, the polarity of the latest event of [fromUs + k * periodUs,
// + windowUs), cut at toUs.
const native = require('./native-build').loadAddon('brevoxa_recordings');
const { handleOf } = require('./recordings');

// What a frame's bytes hold: 'rgba', width x height RGBA pixels through a
// colour table (frame-colors.js colorTable); 'png-rows', the palette indices
// (0 no event, 1 darker, 2 brighter) of each row after a PNG filter byte 0,
// the image data deflate takes.
const LAYOUTS = Object.freeze({ rgba: 0, 'png-rows': 1 });
// Events a read of the painter asks for at a time, by the recording's mean
// density: a dense window is painted piece by piece.
const PIECE_EVENTS = 2 ** 20;

// Starts painting the frames of `plan` ({ fromUs, toUs, periodUs, windowUs,
// count }) of `rec` in `layout`; `slots` frames at most are painted ahead or
// held by the caller. The result is an async iterable of frames { index,
// pixels, release() } in order: pixels (a Uint8Array) stays the frame's
// until release() hands its buffer back for a later frame. A read that fails
// ends the iteration with its error. While it runs, `rec` is the painter's:
// reading or closing it throws until `finished` settles (after the
// iteration ends, or after stop()). A layer drawn under the events (a grey
// frame of the recording per frame) would be one more field of the plan,
// composed in the addon where the colour of "no event" is put.
// pieceUs: the read step, by default from the recording's mean density.
function paintFrames(rec, { fromUs, toUs, periodUs, windowUs, count }, { layout, table, slots = 4, pieceUs }) {
  if (!Object.hasOwn(LAYOUTS, layout)) throw new RangeError(`unknown frame layout "${layout}"`);
  const { width, height } = rec;
  const bytes = layout === 'rgba' ? width * height * 4 : (width + 1) * height;
  const buffers = Array.from({ length: slots }, () => new Uint8Array(bytes));
  const spanUs = rec.endUs + 1 - rec.startUs;
  const density = rec.eventCount > 0 && spanUs > 0 ? rec.eventCount / spanUs : 0;
  pieceUs ??= density > 0 ? Math.max(1, Math.floor(PIECE_EVENTS / density)) : windowUs;

  const ready = [];
  let waiting = null; // the pending next() of the iteration
  let ended = false;
  let failure = null;
  let settle;
  const finished = new Promise((resolve) => {
    settle = resolve;
  });
  const wake = () => {
    if (!waiting) return;
    const { resolve, reject } = waiting;
    if (ready.length > 0) {
      waiting = null;
      resolve({ value: ready.shift(), done: false });
    } else if (ended) {
      waiting = null;
      if (failure) reject(failure);
      else resolve({ value: undefined, done: true });
      failure = null;
    }
  };
  const painter = native.paintFrames(handleOf(rec), {
    fromUs, toUs, periodUs, windowUs, pieceUs, count, width, height, layout: LAYOUTS[layout], table,
  }, buffers, (index, slot, error) => {
    if (index < 0) {
      ended = true;
      if (error !== null) failure = new Error(error);
      settle();
    } else {
      let held = true;
      const release = () => {
        if (!held) return;
        held = false;
        if (!ended) native.releaseFrame(painter, slot);
      };
      ready.push({ index, pixels: buffers[slot], release });
    }
    wake();
  });
  const stop = () => {
    if (!ended) native.stopFrames(painter);
    return finished;
  };
  return {
    finished,
    stop,
    [Symbol.asyncIterator]() {
      return {
        next: () => new Promise((resolve, reject) => {
          waiting = { resolve, reject };
          wake();
        }),
        return: async () => {
          await stop();
          return { value: undefined, done: true };
        },
      };
    },
  };
}

module.exports = { paintFrames };
