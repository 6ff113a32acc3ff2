'use strict';
// Turns a "luma8-polarity" frame (one byte per pixel: 0 no event, 1 the
// latest event darkened the pixel, 2 it brightened it) into RGBA pixels.
// Plain CommonJS without dependencies; the viewer serves it to the page as
// an ES module.

// Each map gives the colour of the three pixel values as [r, g, b].
const colorMaps = Object.freeze({
  dark: Object.freeze({ label: 'Dark', none: [14, 17, 23], off: [64, 120, 255], on: [245, 247, 250] }),
  light: Object.freeze({ label: 'Light', none: [250, 250, 247], off: [40, 90, 200], on: [20, 22, 28] }),
  contrast: Object.freeze({ label: 'Red / green', none: [0, 0, 0], off: [255, 70, 60], on: [60, 230, 120] }),
  grey: Object.freeze({ label: 'Grey', none: [128, 128, 128], off: [0, 0, 0], on: [255, 255, 255] }),
});

const defaultColorMap = 'dark';

function mapByName(name) {
  const map = colorMaps[name];
  if (!map) throw new Error(`unknown colour map: ${name}`);
  return map;
}

// 256 packed RGBA words in the platform's byte order, for writing through a
// Uint32Array view. Bytes other than 0, 1, 2 never occur in a valid frame
// and are drawn as "no event".
function colorTable(name = defaultColorMap) {
  const map = mapByName(name);
  const bytes = new Uint8Array(256 * 4);
  for (let v = 0; v < 256; v++) {
    const rgb = v === 1 ? map.off : v === 2 ? map.on : map.none;
    bytes.set([rgb[0], rgb[1], rgb[2], 255], v * 4);
  }
  return new Uint32Array(bytes.buffer);
}

// The same for a "luma8-decay" frame (0 no event, 1 ... 127 an off event's
// level, 129 ... 255 128 plus an on event's level, 127 the freshest): each
// polarity's colour blended into the background by its level.
function decayColorTable(name = defaultColorMap) {
  const map = mapByName(name);
  const bytes = new Uint8Array(256 * 4);
  for (let v = 0; v < 256; v++) {
    const level = v === 0 || v === 128 ? 0 : (v & 127) / 127;
    const rgb = v >= 128 ? map.on : map.off;
    for (let c = 0; c < 3; c++) bytes[v * 4 + c] = Math.round(map.none[c] + (rgb[c] - map.none[c]) * level);
    bytes[v * 4 + 3] = 255;
  }
  return new Uint32Array(bytes.buffer);
}

// frame: Uint8Array, ArrayBuffer or Buffer of width x height bytes.
// out: optional Uint8Array/Uint8ClampedArray of width x height x 4 bytes
// (e.g. ImageData.data) to fill; returned (a new Uint8ClampedArray without it).
function polarityToRgba(frame, width, height, { colorMap = defaultColorMap, out, table } = {}) {
  const count = width * height;
  const src = frame instanceof ArrayBuffer ? new Uint8Array(frame) : frame;
  if (!src || src.length < count) {
    throw new Error(`frame holds ${src ? src.length : 0} bytes, ${width}x${height} needs ${count}`);
  }
  const target = out || new Uint8ClampedArray(count * 4);
  if (target.length < count * 4) throw new Error('output buffer too small');
  const lut = table || colorTable(colorMap);
  if (target.byteOffset % 4 === 0) {
    const words = new Uint32Array(target.buffer, target.byteOffset, count);
    for (let i = 0; i < count; i++) words[i] = lut[src[i]];
  } else {
    const lutBytes = new Uint8Array(lut.buffer);
    for (let i = 0; i < count; i++) {
      const k = src[i] * 4;
      const o = i * 4;
      target[o] = lutBytes[k];
      target[o + 1] = lutBytes[k + 1];
      target[o + 2] = lutBytes[k + 2];
      target[o + 3] = 255;
    }
  }
  return target;
}

// ---------------------------------------------------------------- grey frames
// A recording's own frames (a DAVIS sensor's intensity picture) drawn under
// the events: a pixel without an event shows the frame's grey level.

// A grey frame (8- or 16-bit samples, rows from the top, frameWidth x
// frameHeight) as one byte per pixel of a width x height picture: 16-bit
// samples keep their high byte, a frame of another size is scaled to the
// picture (nearest sample). out: optional width x height bytes to fill.
function greyToSensor(pixels, frameWidth, frameHeight, width, height, out) {
  const count = width * height;
  if (!pixels || pixels.length < frameWidth * frameHeight) {
    throw new Error(`grey frame holds ${pixels ? pixels.length : 0} samples, ${frameWidth}x${frameHeight} needs ${frameWidth * frameHeight}`);
  }
  const target = out || new Uint8Array(count);
  if (target.length < count) throw new Error('output buffer too small');
  const shift = pixels.BYTES_PER_ELEMENT === 2 ? 8 : 0;
  if (frameWidth === width && frameHeight === height && shift === 0) {
    target.set(pixels.subarray(0, count));
    return target;
  }
  for (let y = 0; y < height; y++) {
    const row = Math.floor((y * frameHeight) / height) * frameWidth;
    for (let x = 0; x < width; x++) target[y * width + x] = pixels[row + Math.floor((x * frameWidth) / width)] >> shift;
  }
  return target;
}

let greyWords = null;
// 256 packed RGBA words of the grey levels, in the platform's byte order.
function greyTable() {
  if (!greyWords) {
    const bytes = new Uint8Array(256 * 4);
    for (let v = 0; v < 256; v++) bytes.set([v, v, v, 255], v * 4);
    greyWords = new Uint32Array(bytes.buffer);
  }
  return greyWords;
}

// The events of a polarity frame over a grey picture of the same size (see
// greyToSensor) as RGBA: the map's colour where an event fell, the grey
// level elsewhere. out: optional width x height x 4 bytes, 4-aligned.
function polarityOverGreyToRgba(frame, grey, width, height, { colorMap = defaultColorMap, out, table } = {}) {
  const count = width * height;
  const src = frame instanceof ArrayBuffer ? new Uint8Array(frame) : frame;
  if (!src || src.length < count || !grey || grey.length < count) throw new Error(`frame and grey picture need ${count} bytes each`);
  const target = out || new Uint8ClampedArray(count * 4);
  if (target.length < count * 4 || target.byteOffset % 4 !== 0) throw new Error('output buffer too small or not 4-aligned');
  const lut = table || colorTable(colorMap);
  const levels = greyTable();
  const words = new Uint32Array(target.buffer, target.byteOffset, count);
  for (let i = 0; i < count; i++) {
    const v = src[i];
    words[i] = v === 1 || v === 2 ? lut[v] : levels[grey[i]];
  }
  return target;
}

module.exports = {
  colorMaps, defaultColorMap, colorTable, decayColorTable, polarityToRgba, greyToSensor, greyTable, polarityOverGreyToRgba,
};
