'use strict';
// What the suites compare recordings by, in the layouts the Python
// reference reader (test/reference/read_reference.py) and the datasets'
// Python snippets hash the same data in: events as 13 bytes each (int64 t,
// uint16 x, uint16 y, uint8 p), IMU samples as 36 (int64 t, float32 ax ay az
// gx gy gz temperature), little-endian; frames by their times, size, bits
// and the SHA-256 of their pixels. Also the reference reader itself, where
// Debian's Python with numpy and lz4 is there.
const crypto = require('node:crypto');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root } = require('./helpers');

const IMU_COLUMNS = ['ax', 'ay', 'az', 'gx', 'gy', 'gz', 'temperature'];
const REFERENCE = path.join(root, 'test', 'reference', 'read_reference.py');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

function eventsSha256(chunk) {
  const n = chunk.t.length;
  const bytes = Buffer.alloc(n * 13);
  for (let i = 0; i < n; i++) {
    bytes.writeBigInt64LE(BigInt(chunk.t[i]), i * 13);
    bytes.writeUInt16LE(chunk.x[i], i * 13 + 8);
    bytes.writeUInt16LE(chunk.y[i], i * 13 + 10);
    bytes.writeUInt8(chunk.p[i], i * 13 + 12);
  }
  return sha256(bytes);
}

function imuSha256(imu) {
  const n = imu.t.length;
  const bytes = Buffer.alloc(n * 36);
  for (let i = 0; i < n; i++) {
    bytes.writeBigInt64LE(BigInt(imu.t[i]), i * 36);
    IMU_COLUMNS.forEach((c, k) => bytes.writeFloatLE(imu[c][i], i * 36 + 8 + 4 * k));
  }
  return sha256(bytes);
}

function frameFigures(frame) {
  const { t, exposureStartUs, exposureEndUs, width, height, pixels } = frame;
  return {
    t, exposureStartUs, exposureEndUs, width, height,
    bits: pixels.BYTES_PER_ELEMENT * 8,
    pixelsSha256: sha256(Buffer.from(pixels.buffer, pixels.byteOffset, pixels.byteLength)),
  };
}

const referencePython = (() => {
  for (const cmd of [process.env.PYTHON, 'python3', '/usr/bin/python3']) {
    if (cmd && spawnSync(cmd, ['-c', 'import numpy, lz4.frame'], { timeout: 60000 }).status === 0) return cmd;
  }
  return null;
})();
const NO_REFERENCE = referencePython ? false : 'no python3 with numpy and lz4 (Debian: python3-numpy, python3-lz4)';

// The reference reader's figures of one file.
function reference(file) {
  const r = spawnSync(referencePython, [REFERENCE, file], { encoding: 'utf8', timeout: 120000 });
  if (r.status !== 0) throw new Error(`the reference reader failed on ${file}: ${r.stderr}`);
  return JSON.parse(r.stdout)[path.basename(file)];
}

module.exports = { IMU_COLUMNS, eventsSha256, imuSha256, frameFigures, reference, NO_REFERENCE };
