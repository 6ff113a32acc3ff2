'use strict';
// IMU samples and frames as streams of their own: read from every format
// that holds them, kept by convert and cut into AEDAT 4.0 and our format,
// and the writers' checks of them. What the inputs hold is decided outside
// the module: test/reference/read_reference.py reads DV's IMUS and FRME
// packets and jAER's DAVIS IMU words (IMUSample.java) on its own.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root, tempDir } = require('./helpers');
const { IMU_COLUMNS, imuSha256, frameFigures, reference, NO_REFERENCE } = require('./digests');
const { openRecording, createRecording, STREAM_FORMATS } = require('../../lib/recordings');

const CLI = path.join(root, 'bin', 'brevoxa.js');
const REAL = path.join(root, 'test', 'fixtures', 'real');
const AESTREAM = path.join(REAL, 'aestream_davis.aedat4');
const EVL = path.join(REAL, 'evl_davis346_streams.aedat4');
const DAVIS240 = path.join(REAL, 'davis240c_IMU_translBoxes.aedat');

function run(args) {
  const r = spawnSync(process.execPath, [CLI, ...args], { encoding: 'utf8', timeout: 120000 });
  return { code: r.status, out: r.stdout, err: r.stderr };
}



function readAll(file) {
  const rec = openRecording(file);
  try {
    return { rec, all: rec.readWindow() };
  } finally {
    rec.close();
  }
}

// The reference's figures of the samples: count, first and last time, and
// the SHA-256 of each as int64 t and float32 ax ay az gx gy gz temperature,
// little-endian; of each frame its times, size, bits and pixels' SHA-256.
function imuFigures(imu) {
  const n = imu.t.length;
  return { count: n, firstUs: n ? imu.t[0] : null, lastUs: n ? imu.t[n - 1] : null, sha256: imuSha256(imu) };
}

// Every sample value (bit for bit: Object.is) and every frame pixel.
function assertSameStreams(got, want, what) {
  assert.strictEqual(got.imu.t.length, want.imu.t.length, `${what}: IMU samples`);
  for (const c of ['t', ...IMU_COLUMNS]) {
    for (let i = 0; i < want.imu.t.length; i++) {
      if (!Object.is(got.imu[c][i], want.imu[c][i])) assert.fail(`${what}: IMU sample ${i} ${c} ${got.imu[c][i]} != ${want.imu[c][i]}`);
    }
  }
  assert.strictEqual(got.frames.length, want.frames.length, `${what}: frames`);
  want.frames.forEach((f, i) => {
    const g = got.frames[i];
    for (const k of ['t', 'exposureStartUs', 'exposureEndUs', 'width', 'height']) assert.strictEqual(g[k], f[k], `${what}: frame ${i} ${k}`);
    assert.strictEqual(g.pixels.constructor, f.pixels.constructor, `${what}: frame ${i} sample width`);
    assert.ok(Buffer.from(g.pixels.buffer, g.pixels.byteOffset, g.pixels.byteLength)
      .equals(Buffer.from(f.pixels.buffer, f.pixels.byteOffset, f.pixels.byteLength)), `${what}: frame ${i} pixels`);
  });
}

const INPUTS = [
  { file: AESTREAM, imu: 130, frames: 3 },
  { file: EVL, imu: 160, frames: 4 },
  // jAER's DAVIS IMU words; the file holds no APS reads.
  { file: DAVIS240, imu: 4833, frames: 0 },
];

for (const input of INPUTS) {
  const name = path.basename(input.file);

  test(`${name}: the IMU samples and frames the reference reads`, { skip: NO_REFERENCE }, () => {
    const { rec, all } = readAll(input.file);
    assert.deepStrictEqual([rec.imuCount, rec.frameCount], [input.imu, input.frames]);
    const want = reference(input.file);
    assert.deepStrictEqual(imuFigures(all.imu), want.imu);
    assert.deepStrictEqual(all.frames.map(frameFigures), want.frames ?? []);
  });

  // convert into AEDAT 4.0 and ours: every sample and pixel back as it was;
  // the AEDAT 4.0 output read by the reference gives the input's hashes.
  for (const [ext, format] of [['.aedat4', 'aedat4'], ['.brec', 'brevoxa']]) {
    test(`${name}: IMU samples and frames survive convert to ${format} exactly`, (t) => {
      const dir = tempDir(t);
      const out = path.join(dir, `o${ext}`);
      const r = run(['convert', input.file, out]);
      assert.strictEqual(r.code, 0, r.err);
      assert.doesNotMatch(r.err, /left out/);
      const before = readAll(input.file).all;
      const after = readAll(out);
      assert.deepStrictEqual([after.rec.imuCount, after.rec.frameCount], [input.imu, input.frames]);
      assert.deepStrictEqual(after.rec.notes, []);
      assertSameStreams(after.all, before, format);
      if (format === 'aedat4' && !NO_REFERENCE) {
        const want = reference(input.file);
        const got = reference(out);
        assert.deepStrictEqual(got.imu, want.imu);
        assert.deepStrictEqual(got.frames, want.frames ?? []);
        assert.strictEqual(got.sha256, want.sha256, 'events');
      }
    });
  }
}

// cut keeps the samples and frames whose t lies in [from, to): a frame by
// its t (DV's: the middle of its exposure), into both formats.
test('cut keeps the IMU samples and frames of its range, frames by their t', (t) => {
  const dir = tempDir(t);
  const { all } = readAll(AESTREAM);
  const from = all.frames[1].t - 1000;
  const to = all.frames[2].t; // the third frame's t is outside [from, to)
  for (const ext of ['.aedat4', '.brec']) {
    const out = path.join(dir, `cut${ext}`);
    const r = run(['cut', AESTREAM, out, '--from', String(from), '--to', String(to)]);
    assert.strictEqual(r.code, 0, r.err);
    const inRange = (v) => v >= from && v < to;
    const keep = all.imu.t.map(inRange);
    const want = {
      imu: Object.fromEntries(['t', ...IMU_COLUMNS].map((c) => [c, all.imu[c].filter((_, i) => keep[i])])),
      frames: all.frames.filter((f) => inRange(f.t)),
    };
    assert.strictEqual(want.frames.length, 1);
    assert.ok(want.imu.t.length > 10 && want.imu.t.length < all.imu.t.length);
    assertSameStreams(readAll(out).all, want, ext);
  }
});

// Formats that hold none keep saying what they left out.
test('convert into a format without IMU samples or frames says what it left out', (t) => {
  const dir = tempDir(t);
  assert.deepStrictEqual([...STREAM_FORMATS], ['brevoxa', 'aedat4']);
  for (const ext of ['.csv', '.txt', '.npy']) {
    const r = run(['convert', AESTREAM, path.join(dir, `o${ext}`)]);
    assert.strictEqual(r.code, 0, r.err);
    assert.match(r.err, /left out 130 IMU samples and 3 frames of the input/, ext);
  }
  const brec = run(['convert', AESTREAM, path.join(dir, 'o.brec')]);
  assert.doesNotMatch(brec.err, /left out/);
});

// The writers check IMU samples and frames as they check events, before
// anything is written; the error names the index.
test('the writers refuse IMU samples and frames they cannot keep as given', (t) => {
  const dir = tempDir(t);
  const imu = (n, over = {}) => ({
    t: Float64Array.from({ length: n }, (_, i) => 1000 + i),
    ...Object.fromEntries(IMU_COLUMNS.map((c) => [c, new Float32Array(n)])),
    ...over,
  });
  const frame = (over = {}) => ({ t: 500, exposureStartUs: 400, exposureEndUs: 600, width: 3, height: 2, pixels: new Uint8Array(6), ...over });
  const cases = [
    [{ imu: imu(3, { ay: new Float32Array(2) }) }, RangeError, /imu\.t and imu\.ay must have the same length, not 3 and 2/],
    [{ imu: imu(3, { t: [1000, 1002, 1001] }) }, RangeError, /IMU sample 2 of the chunk: t 1001 comes before 1002/],
    [{ imu: imu(2, { t: [1000, 1000.5] }) }, RangeError, /IMU sample 1 of the chunk: t must be a whole number/],
    [{ imu: imu(1, { t: [99] }) }, RangeError, /IMU sample 0 of the chunk: t 99 comes before 101/],
    [{ imu: imu(2, { gz: [0, 'x'] }) }, TypeError, /IMU sample 1 of the chunk: gz must be a number/],
    [{ imu: imu(1, { temperature: undefined }) }, TypeError, /imu\.temperature must be an array/],
    [{ frames: [frame(), frame({ pixels: new Uint8Array(5) })] }, RangeError, /frame 1 of the chunk: pixels must hold width x height = 6 samples, not 5/],
    [{ frames: [frame({ pixels: new Float32Array(6) })] }, TypeError, /frame 0 of the chunk: pixels must be a Uint8Array or a Uint16Array/],
    [{ frames: [frame({ pixels: [0, 0, 0, 0, 0, 0] })] }, TypeError, /frame 0 of the chunk: pixels must be a Uint8Array/],
    [{ frames: [frame({ width: 40000, pixels: new Uint8Array(80000) })] }, RangeError, /frame 0 of the chunk: width must be a whole number from 1 to 32767, not 40000/],
    [{ frames: [frame({ height: 0, pixels: new Uint8Array(0) })] }, RangeError, /frame 0 of the chunk: height must be a whole number from 1 to 32767/],
    [{ frames: [frame({ t: 500 }), frame({ t: 499 })] }, RangeError, /frame 1 of the chunk: t 499 comes before 500/],
    [{ frames: [frame({ exposureEndUs: -1 })] }, RangeError, /frame 0 of the chunk: exposureEndUs must be a whole number of microseconds/],
    [{ frames: [frame({ t: '500' })] }, TypeError, /frame 0 of the chunk: t must be a number/],
    [{ frames: frame() }, TypeError, /frames must be an array/],
  ];
  for (const format of STREAM_FORMATS) {
    const file = path.join(dir, `w.${format}`);
    const writer = createRecording(file, { width: 4, height: 4, format });
    const good = { t: new Float64Array([50]), x: new Uint16Array([1]), y: new Uint16Array([1]), p: new Uint8Array([1]) };
    writer.append({ ...good, imu: imu(2, { t: [100, 101] }), frames: [frame()] });
    for (const [streams, Kind, message] of cases) {
      const chunk = { t: new Float64Array([60]), x: new Uint16Array([2]), y: new Uint16Array([2]), p: new Uint8Array([0]), ...streams };
      assert.throws(() => writer.append(chunk), (e) => e instanceof Kind && message.test(e.message), `${format}: ${message}`);
    }
    writer.close();
    // Nothing of a refused chunk was written: the first chunk alone reads back.
    const back = readAll(file);
    assert.deepStrictEqual(Array.from(back.all.t), [50], format);
    assert.deepStrictEqual(Array.from(back.all.imu.t), [100, 101], format);
    assert.strictEqual(back.all.frames.length, 1, format);
    assert.deepStrictEqual(Array.from(back.all.frames[0].pixels), [0, 0, 0, 0, 0, 0], format);
  }
});

// A DAVIS240C AEDAT 2.0 file converted keeps its IMU samples through
// a further round trip (ours, then AEDAT 4.0) exactly.
test('AEDAT 2.0 IMU samples survive a chain of conversions exactly', (t) => {
  const dir = tempDir(t);
  const brec = path.join(dir, 'a.brec');
  const aedat4 = path.join(dir, 'b.aedat4');
  assert.strictEqual(run(['convert', DAVIS240, brec]).code, 0);
  assert.strictEqual(run(['convert', brec, aedat4]).code, 0);
  const want = readAll(DAVIS240).all;
  assertSameStreams(readAll(aedat4).all, want, 'AEDAT 2.0 -> ours -> AEDAT 4.0');
  assert.ok(fs.statSync(aedat4).size > 0);
});

// Small AEDAT 3.1 and AEDAT 2.0 files with frames: IMU6 events and a grey
// frame event (the AEDAT 3.1 description's layouts: event types 3 and 2),
// and a DAVIS frame read out as jAER's cameras send it (reset reads from
// (W-1, H-1) down to (0, 0), then the signal reads); convert keeps them
// into both formats, pixel for pixel. The AEDAT 2.0 pixel is jAER's
// ApsFrameExtractor CDS value, reset read minus signal read, here x 64.
function aedat3WithStreams() {
  const header = Buffer.from('#!AER-DAT3.1\r\n#Format: RAW\r\n#Source 1: DAVIS240C\r\n#Start-Time: 2016-04-01 10:00:00 (TZ+0200)\r\n#!END-HEADER\r\n');
  const packet = (type, size, events, count) => {
    const h = Buffer.alloc(28);
    h.writeInt16LE(type, 0);
    h.writeInt16LE(1, 2);
    h.writeInt32LE(size, 4);
    h.writeInt32LE(4, 8);
    for (const at of [20, 24, 16]) h.writeInt32LE(count, at);
    return Buffer.concat([h, events]);
  };
  const polarity = Buffer.alloc(16);
  polarity.writeUInt32LE((3 << 17) | (4 << 2) | 3, 0);
  polarity.writeInt32LE(90, 4);
  polarity.writeUInt32LE((5 << 17) | (6 << 2) | 1, 8);
  polarity.writeInt32LE(400, 12);
  const imu = Buffer.alloc(72);
  for (let i = 0; i < 2; i++) {
    imu.writeUInt32LE(1, i * 36);
    imu.writeInt32LE(100 + 50 * i, i * 36 + 4);
    for (let k = 0; k < 7; k++) imu.writeFloatLE(0.25 * (k + 1) * (i ? -1 : 1), i * 36 + 8 + 4 * k);
  }
  const frame = Buffer.alloc(36 + 3 * 2 * 2);
  frame.writeUInt32LE((1 << 1) | 1, 0);
  [200, 300, 210, 250, 3, 2, 0, 0].forEach((v, k) => frame.writeInt32LE(v, 4 + 4 * k));
  for (let i = 0; i < 6; i++) frame.writeUInt16LE(10000 * i + 3, 36 + 2 * i);
  return Buffer.concat([header, packet(1, 8, polarity, 2), packet(3, 36, imu, 2), packet(2, frame.length, frame, 1)]);
}

function aedat2WithFrame(W, H) {
  const words = [];
  const word = (address, t) => {
    const b = Buffer.alloc(8);
    b.writeUInt32BE(address >>> 0, 0);
    b.writeUInt32BE(t, 4);
    words.push(b);
  };
  const cds = (x, y) => 20 * x + 200 * y + 7;
  let t = 1000;
  const aps = (x, y, readout, adc) => word((0x80000000 | (y << 22) | (x << 12) | (readout << 10) | adc) >>> 0, t++);
  for (let y = H - 1; y >= 0; y--) for (let x = W - 1; x >= 0; x--) aps(x, y, 0, 1000);
  t += 300;
  for (let y = H - 1; y >= 0; y--) for (let x = W - 1; x >= 0; x--) aps(x, y, 1, 1000 - cds(x, y));
  word((1 << 22) | (2 << 12) | (1 << 11), t);
  return { bytes: Buffer.concat([Buffer.from('#!AER-DAT2.0\r\n'), ...words]), cds };
}

test('AEDAT 3.1 and AEDAT 2.0 IMU samples and frames survive convert exactly', (t) => {
  const dir = tempDir(t);
  const aedat3 = path.join(dir, 'in.aedat3');
  fs.writeFileSync(aedat3, aedat3WithStreams());
  const W = 5;
  const H = 4;
  const davis = aedat2WithFrame(W, H);
  const aedat2 = path.join(dir, 'in.aedat');
  fs.writeFileSync(aedat2, davis.bytes);
  for (const [input, options, imu, frames] of [[aedat3, [], 2, 1], [aedat2, ['--sensor', `${W}x${H}`], 0, 1]]) {
    const rec = openRecording(input, input === aedat2 ? { sensor: { width: W, height: H } } : undefined);
    const want = rec.readWindow();
    rec.close();
    assert.deepStrictEqual([want.imu.t.length, want.frames.length], [imu, frames], input);
    if (input === aedat3) {
      assert.deepStrictEqual(Array.from(want.imu.ax), [0.25, -0.25]);
      assert.deepStrictEqual(Array.from(want.frames[0].pixels), [3, 10003, 20003, 30003, 40003, 50003]);
      assert.strictEqual(want.frames[0].t, 230); // the middle of the exposure, 210 to 250
    } else {
      const f = want.frames[0];
      for (let row = 0; row < H; row++) {
        for (let col = 0; col < W; col++) assert.strictEqual(f.pixels[row * W + col], davis.cds(col, H - 1 - row) * 64, `${row} ${col}`);
      }
    }
    for (const ext of ['.aedat4', '.brec']) {
      const out = path.join(dir, `o${ext}`);
      const r = run(['convert', input, out, '--force', ...options]);
      assert.strictEqual(r.code, 0, r.err);
      assertSameStreams(readAll(out).all, want, `${path.basename(input)} -> ${ext}`);
    }
  }
});

// brevoxa info counts them for every format that can hold them.
test('brevoxa info counts the IMU samples and frames of AEDAT 2.0, AEDAT 4.0 and our files', (t) => {
  const dir = tempDir(t);
  const brec = path.join(dir, 'o.brec');
  assert.strictEqual(run(['convert', AESTREAM, brec]).code, 0);
  for (const [file, imu, frames] of [[DAVIS240, 4833, 0], [AESTREAM, 130, 3], [brec, 130, 3]]) {
    const r = run(['info', file]);
    assert.strictEqual(r.code, 0, r.err);
    assert.match(r.out, new RegExp(`^ {2}imu +${imu} samples$`, 'm'), file);
    assert.match(r.out, new RegExp(`^ {2}frames +${frames}$`, 'm'), file);
  }
});
