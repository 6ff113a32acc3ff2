'use strict';
// The addon's frame painter (lib/frame-painter.js) and the exports built on
// it: the frames it hands over, and the files made of them, are the ones
// the JavaScript painter draws (lib/render-frames.js over readWindow, with
// lib/frame-colors.js and lib/polarity-png.js); the recording is the
// painter's while it runs; a full disk stops a PNG export with its own error.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const { tempDir } = require('./helpers');

// A stand-in ffmpeg that keeps the raw frames it is given: its output file
// is its input, byte for byte. Set before lib/ffmpeg.js looks for one.
const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'brevoxa-fake-ffmpeg-'));
process.on('exit', () => fs.rmSync(tools, { recursive: true, force: true }));
const keepInput = path.join(tools, 'ffmpeg');
fs.writeFileSync(keepInput, '#!/bin/sh\nif [ "$1" = "-version" ]; then echo "ffmpeg version fake"; exit 0; fi\nfor last; do :; done\ncat > "$last"\n', { mode: 0o755 });
process.env.BREVOXA_FFMPEG = keepInput;

const { createRecording, openRecording } = require('../../lib/recordings');
const { paintFrames } = require('../../lib/frame-painter');
const { paintEvents } = require('../../lib/render-frames');
const { colorMaps, colorTable, polarityToRgba } = require('../../lib/frame-colors');
const { encodePolarityPng } = require('../../lib/polarity-png');
const { exportFrames } = require('../../lib/export');

const W = 64;
const H = 48;
const T0 = 1645793388095964;
const SPAN_US = 100000;

// 100 ms of events in one corner of the sensor, so that each pixel is hit
// again and again within a frame with changing polarity (the latest wins),
// several events to a microsecond.
function writeScatter(file, n = 30000) {
  const t = new Float64Array(n);
  const x = new Uint16Array(n);
  const y = new Uint16Array(n);
  const p = new Uint8Array(n);
  let seed = 7;
  const next = () => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return seed >>> 8;
  };
  for (let i = 0; i < n; i++) {
    t[i] = T0 + Math.floor((i * SPAN_US) / n);
    x[i] = next() % 24;
    y[i] = next() % H;
    p[i] = next() & 1;
  }
  const w = createRecording(file, { width: W, height: H, format: 'brevoxa' });
  w.append({ t, x, y, p });
  w.close();
}

// The frames of a plan as the JavaScript painter draws them: palette indices.
function referenceFrames(rec, { fromUs, toUs, periodUs, windowUs, count }) {
  return Array.from({ length: count }, (_, k) => {
    const start = fromUs + k * periodUs;
    const frame = new Uint8Array(W * H);
    return paintEvents(frame, W, H, rec.readWindow(start, Math.min(start + windowUs, toUs)));
  });
}

function rowsOf(frame) {
  const rows = Buffer.alloc((W + 1) * H);
  for (let y = 0; y < H; y++) rows.set(frame.subarray(y * W, (y + 1) * W), y * (W + 1) + 1);
  return rows;
}

function planOf({ fromOffsetUs = 0, toOffsetUs = SPAN_US, periodUs, windowUs }) {
  const plan = { fromUs: T0 + fromOffsetUs, toUs: T0 + toOffsetUs, periodUs, windowUs };
  plan.count = Math.ceil((plan.toUs - plan.fromUs) / periodUs);
  return plan;
}

const PLANS = [
  ['window = period', { periodUs: 10000, windowUs: 10000 }],
  ['windows overlapping', { fromOffsetUs: 3, periodUs: 7000, windowUs: 25000 }],
  ['gaps between windows', { periodUs: 9000, windowUs: 1500 }],
  ['a range that cuts the last window', { periodUs: 30000, windowUs: 30000, toOffsetUs: 77777 }],
  ['read in pieces of 7 us', { periodUs: 10000, windowUs: 12000, pieceUs: 7 }],
  ['past the last event', { fromOffsetUs: 90000, periodUs: 10000, windowUs: 10000, toOffsetUs: 130000 }],
];

test('the painter hands over the frames the JavaScript painter draws, in order, as RGBA and as PNG rows', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'in.brec');
  writeScatter(file);
  const rec = openRecording(file);
  t.after(() => rec.close());
  const table = colorTable('contrast');
  for (const [label, { pieceUs, ...range }] of PLANS) {
    const plan = planOf(range);
    const expected = referenceFrames(rec, plan);
    assert.ok(expected.some((f) => f.includes(1) && f.includes(2)), `${label}: the frames show both polarities`);
    for (const layout of ['rgba', 'png-rows']) {
      // Two slots: the painter waits for the frames it has lent.
      const painter = paintFrames(rec, plan, { layout, table, slots: 2, pieceUs });
      const indices = [];
      for await (const frame of painter) {
        indices.push(frame.index);
        const want = layout === 'rgba' ? Buffer.from(polarityToRgba(expected[frame.index], W, H, { table }).buffer) : rowsOf(expected[frame.index]);
        assert.ok(Buffer.from(frame.pixels).equals(want), `${label}, ${layout}: frame ${frame.index}`);
        frame.release();
      }
      await painter.finished;
      assert.deepStrictEqual(indices, Array.from({ length: plan.count }, (_, k) => k), `${label}, ${layout}`);
    }
  }
});

test('the recording is the painter\'s until it has stopped, then reads as before', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'in.brec');
  writeScatter(file);
  const rec = openRecording(file);
  t.after(() => rec.close());
  const plan = planOf({ periodUs: 1000, windowUs: 1000 });
  const painter = paintFrames(rec, plan, { layout: 'png-rows', slots: 1 });
  assert.throws(() => rec.readWindow(T0, T0 + 10), /in use by a frame export until it ends/);
  assert.throws(() => rec.close(), /in use by a frame export until it ends/);
  // Its threads are named, for a debugger and top -H.
  if (fs.existsSync('/proc/self/task')) {
    const names = fs.readdirSync('/proc/self/task').map((id) => {
      try {
        return fs.readFileSync(`/proc/self/task/${id}/comm`, 'utf8').trim();
      } catch {
        return ''; // a thread that ended meanwhile
      }
    });
    assert.ok(names.includes('bvx-frame-read') && names.includes('bvx-frame-paint'), names.join(' '));
  }
  let seen = 0;
  for await (const frame of painter) {
    seen += 1;
    frame.release();
    if (seen === 3) break; // return() stops the painter
  }
  await painter.finished;
  assert.strictEqual(seen, 3);
  assert.strictEqual(rec.readWindow(T0, T0 + SPAN_US).t.length, 30000);
});

// Today's encoder (encodePolarityPng) over the JavaScript painter's frames
// gives the files byte for byte; the raw frames handed to ffmpeg are the
// RGBA of the same frames (the stand-in ffmpeg keeps them).
test('exported PNG files and the frames piped to ffmpeg are the JavaScript painter\'s', async (t) => {
  const dir = tempDir(t);
  const input = path.join(dir, 'in.brec');
  writeScatter(input);
  const cases = [
    { colorMap: 'light', periodUs: 10000, windowUs: 10000 },
    { colorMap: 'grey', from: '5ms', to: '95ms', periodUs: 4000, windowUs: 20000 },
  ];
  for (const c of cases) {
    const rec = openRecording(input);
    const fromUs = c.from ? rec.at(c.from) : rec.startUs;
    const toUs = c.to ? rec.at(c.to) : rec.endUs + 1;
    const expected = referenceFrames(rec, planOf({ fromOffsetUs: fromUs - T0, toOffsetUs: toUs - T0, periodUs: c.periodUs, windowUs: c.windowUs }));
    rec.close();
    const frames = path.join(dir, `frames-${c.colorMap}`);
    const png = await exportFrames({ input, target: frames, ...c });
    assert.strictEqual(png.frames, expected.length);
    for (let k = 0; k < expected.length; k++) {
      const file = fs.readFileSync(path.join(frames, `${String(k).padStart(6, '0')}.png`));
      assert.ok(file.equals(encodePolarityPng(expected[k], W, H, colorMaps[c.colorMap])), `${c.colorMap}: frame ${k}`);
    }
    // And decoded (PNG: IDAT is a zlib stream of filter byte + row).
    const last = fs.readFileSync(path.join(frames, `${String(expected.length - 1).padStart(6, '0')}.png`));
    const idat = last.indexOf('IDAT');
    const rows = zlib.inflateSync(last.subarray(idat + 4, idat + 4 + last.readUInt32BE(idat - 4)));
    assert.ok(rows.equals(rowsOf(expected.at(-1))));

    const video = path.join(dir, `clip-${c.colorMap}.mp4`);
    await exportFrames({ input, target: video, ...c });
    const table = colorTable(c.colorMap);
    const raw = Buffer.concat(expected.map((f) => Buffer.from(polarityToRgba(f, W, H, { table }).buffer)));
    assert.ok(fs.readFileSync(video).equals(raw), `${c.colorMap}: the raw frames piped to ffmpeg`);
  }
});

test('a full disk stops a PNG export with an error that says so, and leaves nothing', async (t) => {
  const dir = tempDir(t);
  const input = path.join(dir, 'in.brec');
  writeScatter(input);
  let writes = 0;
  t.mock.method(fs.promises, 'writeFile', async (file) => {
    if (++writes < 4) return fs.writeFileSync(file, 'x');
    throw Object.assign(new Error(`ENOSPC: no space left on device, open '${file}'`), { code: 'ENOSPC', path: file });
  });
  const target = path.join(dir, 'frames');
  await assert.rejects(exportFrames({ input, target, periodUs: 1000 }), (error) => {
    assert.strictEqual(error.code, 'ERR_BREVOXA_NO_SPACE');
    assert.match(error.message, /^the disk is full: .*frames was not written \(ENOSPC: no space left on device/);
    assert.ok(!error.message.includes('.partial'), error.message);
    return true;
  });
  assert.deepStrictEqual(fs.readdirSync(dir), ['in.brec']);
});
