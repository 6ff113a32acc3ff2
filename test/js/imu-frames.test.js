'use strict';
// IMU samples and frames of AEDAT 4.0 recordings through the recordings API.
// Source of truth: the packets DV writes, decoded by the independent
// reference reader (test/reference/read_reference.py: IMUS packets' samples,
// FRME packets' frames, walked one by one). IMU samples are compared as
// SHA-256 over the samples in time order, 36 bytes each: int64 t (us), then
// float32 ax ay az (g), gx gy gz (deg/s), temperature (deg C), little-endian.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root, tempDir } = require('./helpers');
const { IMU_COLUMNS, imuSha256, frameFigures, reference, NO_REFERENCE } = require('./digests');
const { openRecording, createRecording } = require('../../lib/recordings');

const real = path.join(root, 'test', 'fixtures', 'real');
const CLI = path.join(root, 'bin', 'brevoxa.js');
const FILES = ['aestream_davis.aedat4', 'evl_davis346_streams.aedat4'];




// The samples of imu with from <= t < to, as plain arrays per column.
function imuIn(imu, from, to) {
  const keep = [...imu.t.keys()].filter((i) => imu.t[i] >= from && imu.t[i] < to);
  return Object.fromEntries(['t', ...IMU_COLUMNS].map((c) => [c, keep.map((i) => imu[c][i])]));
}

const plain = (imu) => Object.fromEntries(['t', ...IMU_COLUMNS].map((c) => [c, [...imu[c]]]));

for (const name of FILES) {
  test(`${name}: the IMU samples and frames are those of its packets`, { skip: NO_REFERENCE }, () => {
    const file = path.join(real, name);
    const want = reference(file);
    const rec = openRecording(file);
    try {
      assert.equal(rec.imuCount, want.imu.count);
      assert.equal(rec.frameCount, want.frames.length);
      const all = rec.readWindow();
      assert.equal(all.imu.t.length, want.imu.count);
      assert.ok(all.imu.t instanceof Float64Array);
      for (const c of IMU_COLUMNS) assert.ok(all.imu[c] instanceof Float32Array, c);
      assert.equal(all.imu.t[0], want.imu.firstUs);
      assert.equal(all.imu.t[all.imu.t.length - 1], want.imu.lastUs);
      assert.equal(imuSha256(all.imu), want.imu.sha256);
      assert.deepEqual(all.frames.map(frameFigures), want.frames);
      // A DAVIS at rest: about 1 g, a room's temperature.
      const g = Math.hypot(all.imu.ax[0], all.imu.ay[0], all.imu.az[0]);
      assert.ok(g > 0.9 && g < 1.1, `|a| = ${g} g`);
      assert.ok(all.imu.temperature[0] > 15 && all.imu.temperature[0] < 40);
    } finally {
      rec.close();
    }
  });
}

test('aestream_davis.aedat4 holds 3 frames of 346 x 260 and 130 IMU samples', () => {
  // Figures of the file's source (test/fixtures/real/README.md).
  const rec = openRecording(path.join(real, 'aestream_davis.aedat4'));
  try {
    assert.equal(rec.frameCount, 3);
    assert.equal(rec.imuCount, 130);
    const { frames } = rec.readWindow();
    assert.deepEqual(frames.map((f) => [f.width, f.height, f.pixels.length, f.pixels.constructor.name]),
      Array(3).fill([346, 260, 346 * 260, 'Uint8Array']));
    for (const f of frames) assert.ok(f.exposureStartUs <= f.exposureEndUs);
  } finally {
    rec.close();
  }
});

test('windows and chunks hand out the IMU samples and frames of their range, each once', async () => {
  for (const name of FILES) {
    const rec = openRecording(path.join(real, name));
    try {
      const all = rec.readWindow();
      const f = all.frames.map((x) => x.t);
      const mid = all.imu.t[Math.floor(all.imu.t.length / 2)];
      // Cut at a frame's time (included at from, left out at to), at an IMU
      // sample's, and before every event (the first frame of
      // evl_davis346_streams.aedat4 comes before its first event).
      const windows = [[f[1], f[2]], [f[0], f[0] + 1], [mid, mid + 1], [all.imu.t[0], mid], [rec.spanStartUs, rec.startUs], [f[1] + 1, f[2] + 1]];
      for (const [from, to] of windows) {
        const got = rec.readWindow(from, to);
        assert.deepEqual(plain(got.imu), imuIn(all.imu, from, to), `${name} [${from}, ${to})`);
        assert.deepEqual(got.frames.map((x) => x.t), f.filter((t) => t >= from && t < to), `${name} [${from}, ${to})`);
      }
      assert.equal(rec.readWindow(f[1], f[2]).frames.length, 1);
      assert.deepEqual(rec.readWindow(f[1], f[1]).frames, []);
      // Small chunks: every sample and frame comes once, in order.
      const seen = { t: [], frames: [] };
      for await (const chunk of rec.chunks({ maxEvents: 500 })) {
        seen.t.push(...chunk.imu.t);
        seen.frames.push(...chunk.frames.map(frameFigures));
      }
      assert.deepEqual(seen.t, [...all.imu.t], name);
      assert.deepEqual(seen.frames, all.frames.map(frameFigures), name);
    } finally {
      rec.close();
    }
  }
});

test('formats without IMU samples or frames return none and count 0', () => {
  for (const name of ['evl_event.txt', 'jaer_davis240c_header.aedat', 'ncaltech101_faces_easy_0001.bin']) {
    const rec = openRecording(path.join(real, name));
    try {
      assert.equal(rec.imuCount, 0, name);
      assert.equal(rec.frameCount, 0, name);
      const got = rec.readWindow();
      assert.equal(got.imu.t.length, 0, name);
      assert.ok(got.imu.temperature instanceof Float32Array, name);
      assert.deepEqual(got.frames, [], name);
    } finally {
      rec.close();
    }
  }
});

test('brevoxa info shows the IMU samples and frames of an AEDAT 4.0 file', () => {
  const file = path.join(real, 'aestream_davis.aedat4');
  const r = spawnSync(process.execPath, [CLI, 'info', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^ {2}imu {8}130 samples$/m);
  assert.match(r.stdout, /^ {2}frames {5}3$/m);
  const json = spawnSync(process.execPath, [CLI, 'info', '--json', file], { encoding: 'utf8' });
  assert.equal(json.status, 0, json.stderr);
  const figures = JSON.parse(json.stdout);
  assert.equal(figures.imuCount, 130);
  assert.equal(figures.frameCount, 3);
});

// A size-prefixed FRME FlatBuffer of one 4 x 3 frame, laid out by hand as
// DV's schema places the fields (timestamp, exposure, format, size, pixels).
function framePacket(t, format, pixels) {
  const b = Buffer.alloc(84 + Math.ceil(pixels.length / 4) * 4);
  b.writeUInt32LE(36, 4); // to the root table at 40
  b.write('FRME', 8, 'latin1');
  [26, 40, 16, 0, 0, 24, 32, 12, 4, 6, 0, 0, 8].forEach((v, i) => b.writeUInt16LE(v, 12 + 2 * i)); // vtable
  b.writeInt32LE(40 - 12, 40);
  b.writeInt16LE(4, 44);
  b.writeInt16LE(3, 46);
  b.writeUInt32LE(80 - 48, 48);
  b.writeInt8(format, 52);
  b.writeBigInt64LE(BigInt(t), 56);
  b.writeBigInt64LE(BigInt(t - 10), 64);
  b.writeBigInt64LE(BigInt(t + 10), 72);
  b.writeUInt32LE(pixels.length, 80);
  pixels.copy(b, 84);
  b.writeUInt32LE(b.length - 4, 0);
  return b;
}

test('a 16-bit grey frame comes as a Uint16Array of its samples, an 8-bit one as a Uint8Array', (t) => {
  const dir = tempDir(t);
  const made = path.join(dir, 'made.aedat4');
  const w = createRecording(made, { width: 8, height: 8, format: 'aedat4', compression: 'none' });
  w.append({ t: new Float64Array([1000, 1100]), x: new Uint16Array([1, 2]), y: new Uint16Array([3, 4]), p: new Uint8Array([1, 0]) });
  w.close();
  let base = fs.readFileSync(made);
  // Stream 1 (the triggers, here none) described as frames.
  const at = base.indexOf('>TRIG<');
  assert.ok(at > 0);
  base.write('>FRME<', at, 'latin1');
  // No data table (dataTablePosition -1 in the IOHeader, the table cut
  // off): the packets appended are walked.
  const headerEnd = 18 + base.readUInt32LE(14);
  let patched = false;
  for (let i = 18; i + 8 <= headerEnd && !patched; i++) {
    const v = Number(base.readBigInt64LE(i));
    // The table: a size-prefixed FlatBuffer from there to the end.
    if (v > headerEnd && v + 4 <= base.length && base.readUInt32LE(v) === base.length - v - 4) {
      base.writeBigInt64LE(-1n, i);
      base = base.subarray(0, v);
      patched = true;
    }
  }
  assert.ok(patched, 'the data table position');
  const samples = [0, 1, 255, 256, 1023, 4095, 65535, 2, 3, 4, 5, 6];
  const wide = Buffer.alloc(24);
  samples.forEach((v, i) => wide.writeUInt16LE(v, 2 * i));
  const narrow = Buffer.from(samples.map((v) => v & 0xff));
  for (const [format, pixels, Type, want] of [[2, wide, Uint16Array, samples], [0, narrow, Uint8Array, samples.map((v) => v & 0xff)]]) {
    const packet = framePacket(1050, format, pixels);
    const header = Buffer.alloc(8);
    header.writeInt32LE(1, 0);
    header.writeInt32LE(packet.length, 4);
    const file = path.join(dir, `frame${format}.aedat4`);
    fs.writeFileSync(file, Buffer.concat([base, header, packet]));
    const rec = openRecording(file);
    try {
      assert.equal(rec.frameCount, 1);
      const [frame] = rec.readWindow().frames;
      assert.ok(frame.pixels instanceof Type);
      assert.deepEqual({ ...frame, pixels: [...frame.pixels] },
        { t: 1050, exposureStartUs: 1040, exposureEndUs: 1060, width: 4, height: 3, pixels: want });
    } finally {
      rec.close();
    }
  }
});
