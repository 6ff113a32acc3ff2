'use strict';
// The camera's event filters on recordings: region of interest, hot pixel
// mask, refractory period and activity filter, run in that order by the
// driver's own filter code in the recordings addon. A filter keeps its
// per-pixel state from one chunk to the next, so a file filtered chunk by
// chunk loses the same events as the camera streaming it would; times and
// the chunks' other streams (trigger pulses) pass through unchanged.
const fs = require('node:fs');

const native = require('./native-build').loadAddon('brevoxa_recordings');
const { eventArrays, checkInteger } = require('./chunk-input');

// The ranges of the camera's filter tools.
const MAX_FILTER_US = 1e6;
const HOT_PIXEL_FACTOR = Object.freeze({ min: 1.5, max: 1000, default: 10 });
const MAX_MASK_FILE_BYTES = 64 << 20;
// Each filter keeps 4 bytes a pixel: a bound on what a file's header can
// make it allocate.
const MAX_PIXELS = 8192 * 8192;



// Hot pixels as [x, y] pairs, to the addon's y * width + x.
function maskPixels(pixels, width, height) {
  if (!Array.isArray(pixels)) throw new TypeError('hotPixels must be an array of [x, y] pairs');
  const out = new Uint32Array(pixels.length);
  pixels.forEach((pair, i) => {
    const [x, y] = Array.isArray(pair) ? pair : [];
    if (!Number.isInteger(x) || !Number.isInteger(y) || x < 0 || y < 0 || x >= width || y >= height) {
      throw new RangeError(`hot pixel ${i} must be [x, y] on the ${width} x ${height} sensor, not ${JSON.stringify(pair)}`);
    }
    out[i] = y * width + x;
  });
  return out;
}

function pixelPairs(indices, width) {
  return Array.from(indices, (i) => [i % width, Math.floor(i / width)]);
}

function checkRegion(roi, width, height) {
  if (roi === undefined || roi === null) return null;
  const { x, y, width: w, height: h } = roi;
  checkInteger(x, 'roi.x', 0, width - 1);
  checkInteger(y, 'roi.y', 0, height - 1);
  checkInteger(w, 'roi.width', 1, 65535);
  checkInteger(h, 'roi.height', 1, 65535);
  return [x, y, w, h];
}

function checkFactor(factor) {
  if (typeof factor !== 'number' || !(factor >= HOT_PIXEL_FACTOR.min && factor <= HOT_PIXEL_FACTOR.max)) {
    throw new RangeError(`the hot pixel factor must be a number from ${HOT_PIXEL_FACTOR.min} to ${HOT_PIXEL_FACTOR.max}, not ${factor}`);
  }
  return factor;
}

class EventFilter {
  #handle;
  #mask;

  constructor(options) {
    if (!options || typeof options !== 'object') throw new TypeError('createEventFilter needs options { width, height, ... }');
    const { width, height, roi, refractoryUs, activityUs, hotPixels } = options;
    checkInteger(width, 'width', 1, 65535);
    checkInteger(height, 'height', 1, 65535);
    if (width * height > MAX_PIXELS) throw new RangeError(`the filters take sensors of at most 8192 x 8192 pixels, not ${width} x ${height}`);
    const region = checkRegion(roi, width, height);
    if (refractoryUs !== undefined) checkInteger(refractoryUs, 'refractoryUs', 1, MAX_FILTER_US);
    if (activityUs !== undefined) checkInteger(activityUs, 'activityUs', 1, MAX_FILTER_US);
    const mask = hotPixels === undefined || hotPixels === null ? null : maskPixels(hotPixels, width, height);
    this.width = width;
    this.height = height;
    this.#mask = mask || new Uint32Array(0);
    this.#handle = native.filterCreate(width, height, region, refractoryUs || 0, activityUs || 0, mask);
  }

  // The chunk with only the events that pass; its other fields (trigger
  // pulses, time span) as they were. Events come in time order across calls.
  apply(chunk) {
    const [t, x, y, p] = native.filterApply(this.#handle, ...eventArrays(chunk));
    return { ...chunk, t, x, y, p };
  }

  // Counts the chunk's events inside the region towards the hot pixel mask;
  // finishLearning() turns the counts into the mask.
  learnHotPixels(chunk) {
    native.filterLearn(this.#handle, ...eventArrays(chunk));
  }

  // Ends learning: a pixel is hot when its count exceeds factor times the
  // median count of the pixels that fired (the camera's rule). The hot
  // pixels, as [x, y] pairs by row, replace the mask.
  finishLearning({ factor = HOT_PIXEL_FACTOR.default } = {}) {
    this.#mask = native.filterFinishLearning(this.#handle, checkFactor(factor));
    return this.hotPixels;
  }

  // The masked pixels as [x, y] pairs.
  get hotPixels() {
    return pixelPairs(this.#mask, this.width);
  }

  set hotPixels(pixels) {
    const mask = maskPixels(pixels, this.width, this.height);
    native.filterSetMask(this.#handle, mask);
    this.#mask = mask;
  }
}

function createEventFilter(options) {
  return new EventFilter(options);
}

// One chunk through a fresh filter.
function filterEvents(chunk, options) {
  return new EventFilter(options).apply(chunk);
}

// The hot pixels of [fromUs, toUs) of an open recording, learnt as the
// camera learns them (inside the region, if one is given).
async function learnHotPixels(recording, { roi, factor = HOT_PIXEL_FACTOR.default, fromUs, toUs } = {}) {
  checkFactor(factor);
  const filter = new EventFilter({ width: recording.width, height: recording.height, roi });
  for await (const chunk of recording.chunks({ fromUs, toUs })) filter.learnHotPixels(chunk);
  return filter.finishLearning({ factor });
}

// Hot pixel mask files: plain text, one pixel a line as "x y" (decimal,
// separated by spaces or tabs, x from the left and y from the top); blank
// lines and everything after a '#' are ignored.
function readHotPixelMask(filePath) {
  const st = fs.statSync(filePath);
  if (!st.isFile()) throw new Error(`${filePath} is not a plain file`);
  if (st.size > MAX_MASK_FILE_BYTES) throw new Error(`${filePath} is too large for a hot pixel mask (${st.size} bytes)`);
  const pixels = [];
  const lines = fs.readFileSync(filePath, 'utf8').split(/\r?\n/);
  lines.forEach((line, i) => {
    const text = line.replace(/#.*/, '').trim();
    if (text === '') return;
    const m = /^(\d{1,5})[ \t]+(\d{1,5})$/.exec(text);
    if (!m) throw new Error(`${filePath}:${i + 1}: a hot pixel line is "x y", not "${line.trim()}"`);
    pixels.push([Number(m[1]), Number(m[2])]);
  });
  return pixels;
}

function writeHotPixelMask(filePath, pixels) {
  const lines = pixels.map(([x, y]) => `${x} ${y}\n`).join('');
  fs.writeFileSync(filePath, `# hot pixels: x y (from the left, from the top)\n${lines}`);
}

module.exports = {
  createEventFilter, filterEvents, learnHotPixels, readHotPixelMask, writeHotPixelMask, HOT_PIXEL_FACTOR,
};
