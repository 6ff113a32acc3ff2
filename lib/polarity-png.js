'use strict';
// PNG files of polarity frames as 8-bit palette images: one byte per pixel
// is the frame itself, so nothing is expanded to RGBA before compression.
// General PNG libraries write truecolour only, at about fifteen times the
// cost for these images.
const zlib = require('node:zlib');

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

let crcTable = null;
function crc32(bytes) {
  if (zlib.crc32) return zlib.crc32(bytes);
  if (!crcTable) {
    crcTable = new Int32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c;
    }
  }
  let c = -1;
  for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// The options of the image data's deflate: Z_RLE suits frames that are
// mostly runs of one value.
const DEFLATE_OPTIONS = Object.freeze({ level: 6, strategy: zlib.constants.Z_RLE });

// The image data before deflate: each row after its filter type, 0 (none).
function pngRows(frame, width, height) {
  const rows = Buffer.alloc((width + 1) * height);
  for (let y = 0; y < height; y++) {
    rows.set(frame.subarray(y * width, (y + 1) * width), y * (width + 1) + 1);
  }
  return rows;
}

// The PNG file around image data deflated with DEFLATE_OPTIONS.
function polarityPngFile(deflated, width, height, colors) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 3; // palette colour
  const palette = Buffer.from([...colors.none, ...colors.off, ...colors.on]);
  return Buffer.concat([SIGNATURE, chunk('IHDR', header), chunk('PLTE', palette), chunk('IDAT', deflated), chunk('IEND', Buffer.alloc(0))]);
}

// frame: width x height bytes of 0 (no event), 1 (darker), 2 (brighter);
// colors: { none, off, on } as [r, g, b], e.g. a map of frame-colors.js.
function encodePolarityPng(frame, width, height, colors) {
  if (frame.length < width * height) throw new Error(`frame holds ${frame.length} bytes, ${width}x${height} needs ${width * height}`);
  return polarityPngFile(zlib.deflateSync(pngRows(frame, width, height), DEFLATE_OPTIONS), width, height, colors);
}

// The same file from the image data (as pngRows gives it), deflated on a
// thread of libuv's pool.
function encodePolarityPngRows(rows, width, height, colors) {
  if (rows.length !== (width + 1) * height) throw new Error(`image data of ${rows.length} bytes, ${width}x${height} needs ${(width + 1) * height}`);
  return new Promise((resolve, reject) => {
    zlib.deflate(rows, DEFLATE_OPTIONS, (error, deflated) => {
      if (error) reject(error);
      else resolve(polarityPngFile(deflated, width, height, colors));
    });
  });
}

// rgba: width x height x 4 bytes, as RGBA 8-bit (for pictures of more
// than the three colours, such as events over a recording's grey frame).
function encodeRgbaPng(rgba, width, height) {
  if (rgba.length < width * height * 4) throw new Error(`picture holds ${rgba.length} bytes, ${width}x${height} RGBA needs ${width * height * 4}`);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // truecolour with alpha
  const stride = width * 4;
  const rows = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) rows.set(rgba.subarray(y * stride, (y + 1) * stride), y * (stride + 1) + 1);
  const data = zlib.deflateSync(rows, { level: 3 });
  return Buffer.concat([SIGNATURE, chunk('IHDR', header), chunk('IDAT', data), chunk('IEND', Buffer.alloc(0))]);
}

module.exports = { encodePolarityPng, encodePolarityPngRows, encodeRgbaPng };
