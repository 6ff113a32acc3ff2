'use strict';
// Representations of events ({ t, x, y, p } typed arrays, as chunks and
// windows come) for learning and display. Images are row-major, row 0 the
// top row, pixel (x, y) at y * width + x; a two-channel result holds the
// off events' channel first and the on events' second (channel = p).
// Events off the image are left out. The per-event loops are native.
const native = require('./native-build').loadAddon('brevoxa_recordings');
const { eventArrays, checkInteger } = require('./chunk-input');

const MAX_US = 2 ** 53;
// A bound on what one call allocates: 2^28 cells (1 GiB of Float32).
const MAX_CELLS = 2 ** 28;
const MAX_FRAMES = 2 ** 24;



function checkTime(value, name) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0 || value > MAX_US) {
    throw new TypeError(`${name} must be a time in microseconds from 0 to 2^53, not ${value}`);
  }
  return value;
}

function imageSize(options, what, layers = 1) {
  if (!options || typeof options !== 'object') throw new TypeError(`${what} needs options { width, height, ... }`);
  const { width, height } = options;
  checkInteger(width, 'width', 1, 65535);
  checkInteger(height, 'height', 1, 65535);
  if (width * height * layers > MAX_CELLS) {
    throw new RangeError(`${what} of ${layers} x ${height} x ${width} is too large (at most 2^28 cells)`);
  }
  return [width, height];
}

const COUNT_MODES = { both: 0, on: 1, off: 2, split: 3 };

// Events per pixel: Uint32Array of height x width counting every event
// (polarity 'both' or undefined), the on or the off events only ('on',
// 'off'), or 2 x height x width with the off counts first ('split').
function countImage(events, options) {
  const polarity = options && options.polarity !== undefined ? options.polarity : 'both';
  const mode = COUNT_MODES[polarity];
  if (mode === undefined) throw new TypeError(`polarity must be 'both', 'on', 'off' or 'split', not ${polarity}`);
  const [width, height] = imageSize(options, 'countImage', mode === 3 ? 2 : 1);
  return native.countImage(...eventArrays(events), width, height, mode);
}

// Splits time-ordered events into frames, as index ranges: frame k holds
// events begin[k] <= i < end[k] and covers fromUs[k] <= t < toUs[k].
//   { windowUs, fromUs?, toUs? }: consecutive windows of windowUs from
//     fromUs (default: the first event's time) until toUs (default: just past
//     the last event), empty windows included;
//   { eventCount }: runs of eventCount events, the last one maybe shorter,
//     each covering its first event's time to just past its last.
function toFrames(events, options) {
  const [t] = eventArrays(events);
  const n = t.length;
  for (let i = 1; i < n; i++) {
    if (!(t[i] >= t[i - 1])) throw new Error(`toFrames needs events in time order (event ${i} at ${t[i]} after ${t[i - 1]})`);
  }
  const { windowUs, eventCount } = options || {};
  if ((windowUs === undefined) === (eventCount === undefined)) throw new TypeError('toFrames needs either { windowUs } or { eventCount }');
  if (eventCount !== undefined) {
    checkInteger(eventCount, 'eventCount', 1, MAX_US);
    const count = Math.ceil(n / eventCount);
    const frames = newFrames(count);
    for (let k = 0; k < count; k++) {
      frames.begin[k] = k * eventCount;
      frames.end[k] = Math.min(n, (k + 1) * eventCount);
      frames.fromUs[k] = t[frames.begin[k]];
      frames.toUs[k] = t[frames.end[k] - 1] + 1;
    }
    return frames;
  }
  checkInteger(windowUs, 'windowUs', 1, MAX_US);
  const fromUs = options.fromUs !== undefined ? checkTime(options.fromUs, 'fromUs') : n ? t[0] : 0;
  const toUs = options.toUs !== undefined ? checkTime(options.toUs, 'toUs') : n ? t[n - 1] + 1 : fromUs;
  const count = toUs > fromUs ? Math.ceil((toUs - fromUs) / windowUs) : 0;
  if (count > MAX_FRAMES) throw new RangeError(`${count} frames of ${windowUs} us is too many (at most 2^24)`);
  const frames = newFrames(count);
  // First index with t >= bound, from `at` on.
  const lowerBound = (bound, at) => {
    let lo = at;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (t[mid] < bound) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  let at = lowerBound(fromUs, 0);
  for (let k = 0; k < count; k++) {
    const start = fromUs + k * windowUs;
    const stop = Math.min(start + windowUs, toUs);
    const end = lowerBound(stop, at);
    frames.begin[k] = at;
    frames.end[k] = end;
    frames.fromUs[k] = start;
    frames.toUs[k] = stop;
    at = end;
  }
  return frames;
}

function newFrames(count) {
  return {
    count,
    begin: new Float64Array(count),
    end: new Float64Array(count),
    fromUs: new Float64Array(count),
    toUs: new Float64Array(count),
  };
}

// The events of frame k of toFrames(events, ...), as views (no copy).
function frameEvents(events, frames, k) {
  if (!Number.isInteger(k) || k < 0 || k >= frames.count) throw new RangeError(`no frame ${k} (there are ${frames.count})`);
  const begin = frames.begin[k];
  const end = frames.end[k];
  return {
    t: events.t.subarray(begin, end),
    x: events.x.subarray(begin, end),
    y: events.y.subarray(begin, end),
    p: events.p.subarray(begin, end),
  };
}

// exp(-(atUs - last) / tauUs) per pixel, last the time of the pixel's latest
// event at or before atUs, 0 where it has none: Float32Array of height x
// width over all events (polarity 'both' or undefined), or 2 x height x
// width with the off events' surface first ('split').
function timeSurface(events, options) {
  const polarity = options && options.polarity !== undefined ? options.polarity : 'both';
  if (polarity !== 'both' && polarity !== 'split') throw new TypeError(`polarity must be 'both' or 'split', not ${polarity}`);
  const [width, height] = imageSize(options, 'timeSurface', polarity === 'split' ? 2 : 1);
  const { atUs, tauUs } = options;
  checkTime(atUs, 'atUs');
  if (typeof tauUs !== 'number' || !(tauUs > 0) || !Number.isFinite(tauUs)) throw new TypeError(`tauUs must be a positive number of microseconds, not ${tauUs}`);
  return native.timeSurface(...eventArrays(events), width, height, atUs, tauUs, polarity === 'split');
}

// The voxel grid of the event-based optical flow literature: Float32Array of
// bins x height x width where each event with fromUs <= t <= toUs adds its
// polarity (+1 on, -1 off) to bin b with weight max(0, 1 - |b - t*|),
// t* = (bins - 1)(t - fromUs) / (toUs - fromUs). fromUs and toUs default to
// the first and last event's times; when they are equal, t* is 0.
function voxelGrid(events, options) {
  const { bins } = options || {};
  checkInteger(bins, 'bins', 1, 65535);
  const [width, height] = imageSize(options, 'voxelGrid', bins);
  const arrays = eventArrays(events);
  const [t] = arrays;
  const n = t.length;
  let first = Infinity;
  let last = -Infinity;
  if (options.fromUs === undefined || options.toUs === undefined) {
    for (let i = 0; i < n; i++) {
      if (t[i] < first) first = t[i];
      if (t[i] > last) last = t[i];
    }
  }
  const fromUs = options.fromUs !== undefined ? checkTime(options.fromUs, 'fromUs') : n ? first : 0;
  const toUs = options.toUs !== undefined ? checkTime(options.toUs, 'toUs') : n ? last : fromUs;
  if (toUs < fromUs) throw new RangeError(`toUs (${toUs}) must not lie before fromUs (${fromUs})`);
  return native.voxelGrid(...arrays, width, height, bins, fromUs, toUs);
}

module.exports = { countImage, toFrames, frameEvents, timeSurface, voxelGrid };
