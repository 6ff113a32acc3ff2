'use strict';
// Polarity frames from events, drawn as the module's playback draws them:
// per pixel the polarity of its latest event in the window, 2 for a
// non-zero polarity, 1 for zero, 0 where no event fell.

// Paints the events of `events` ({ x, y, p } typed arrays) into `frame`
// (width x height bytes), in order, so later events win.
function paintEvents(frame, width, height, events, from = 0, to = events.x.length) {
  const { x, y, p } = events;
  for (let i = from; i < to; i++) {
    const xi = x[i];
    const yi = y[i];
    if (xi < width && yi < height) frame[yi * width + xi] = p[i] ? 2 : 1;
  }
  return frame;
}

// The times of the frames of [fromUs, toUs): frame k shows the events of
// [fromUs + k * periodUs, + windowUs), cut at toUs, and is stamped with the
// window's end, as playback stamps a frame.
function frameWindows(fromUs, toUs, periodUs, windowUs) {
  const windows = [];
  for (let start = fromUs; start < toUs; start += periodUs) {
    const end = Math.min(start + windowUs, toUs);
    windows.push({ fromUs: start, toUs: end, stampUs: end });
  }
  return windows;
}

module.exports = { paintEvents, frameWindows };
