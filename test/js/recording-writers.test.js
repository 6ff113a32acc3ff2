'use strict';
// The recordings API's writers: what append() takes and refuses, and the
// layout of the CSV they write, read by the CSV readers people use.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { tempDir } = require('./helpers');
const { openRecording, createRecording, WRITE_FORMATS } = require('../../lib/recordings');

const KEEPS_TRIGGERS = new Set(['brevoxa', 'aedat4']);

function readBack(file) {
  const rec = openRecording(file);
  try {
    const w = rec.readWindow(0, 2 ** 53);
    return {
      t: Array.from(w.t), x: Array.from(w.x), y: Array.from(w.y), p: Array.from(w.p),
      triggers: { t: Array.from(w.triggers.t), id: Array.from(w.triggers.id), p: Array.from(w.triggers.p) },
    };
  } finally {
    rec.close();
  }
}

test('every writer takes 1/0, 1/-1 and booleans as polarity and refuses what would not read back', () => {
  const dir = tempDir();
  const first = {
    t: [1, 2, 3, 4, 5], x: [0, 1, 2, 3, 9], y: [0, 1, 2, 3, 9], p: [-1, 1, true, false, 0],
    triggers: { t: [1, 2], id: [0, 1], p: [-1, true] },
  };
  const last = { t: [10, 11], x: [4, 5], y: [6, 7], p: new Int8Array([1, -1]) };
  // Each refused chunk differs from `last` at index 1 (or 0), which the
  // message names.
  const events = (k, v, at = 1) => ({ ...last, p: [1, 0], [k]: Object.assign([...last[k]], { [at]: v }) });
  const pulses = (k, v) => ({ ...last, p: [1, 0], triggers: { t: [10, 11], id: [0, 0], p: [1, 0], [k]: [k === 't' ? 10 : 0, v] } });
  const refused = [
    [events('p', 0.5), RangeError, /event 1 of the chunk: p must be 1, 0, -1 or a boolean, not 0\.5/],
    [events('p', 2), RangeError, /event 1 .*p .*not 2/],
    [events('p', NaN), RangeError, /event 1 .*p .*not NaN/],
    [events('p', 'on'), TypeError, /event 1 .*p .*not string on/],
    [{ ...last, p: new Uint8Array([1, 255]) }, RangeError, /event 1 .*p .*not 255/],
    [events('x', -1), RangeError, /event 1 of the chunk: x must be a whole number from 0 to 9 on the 10 x 10 sensor, not -1/],
    [events('x', 1.5), RangeError, /event 1 .*x .*not 1\.5/],
    [events('x', 10), RangeError, /event 1 .*x .*not 10/],
    [events('y', NaN), RangeError, /event 1 .*y .*not NaN/],
    [events('y', 65536), RangeError, /event 1 .*y .*not 65536/],
    [events('t', 9), RangeError, /event 1 of the chunk: t 9 comes before 10/],
    [events('t', 4, 0), RangeError, /event 0 of the chunk: t 4 comes before 5/], // before the last chunk's end
    [events('t', 10.5), RangeError, /event 1 .*t must be a whole number .*not 10\.5/],
    [events('t', NaN), RangeError, /event 1 .*t .*not NaN/],
    [events('t', -1, 0), RangeError, /event 0 .*t .*not -1/],
    [{ ...last, x: [4] }, RangeError, /same length/],
    [pulses('id', -1), RangeError, /trigger 1 of the chunk: id must be a whole number from 0 to \d+, not -1/],
    [pulses('t', 9), RangeError, /trigger 1 of the chunk: t 9 comes before 10/],
    [pulses('t', 0.5), RangeError, /trigger 1 .*t .*not 0\.5/],
    [pulses('p', 3), RangeError, /trigger 1 of the chunk: p .*not 3/],
  ];
  try {
    // AEDAT 2.0 holds only jAER's sensor sizes (datasets.test.js writes it).
    for (const format of WRITE_FORMATS.filter((f) => f !== 'aedat2')) {
      const file = path.join(dir, `p.${format}`);
      const w = createRecording(file, { width: 10, height: 10, format });
      w.append(first);
      for (const [chunk, Kind, message] of refused) {
        assert.throws(() => w.append(chunk), (e) => {
          assert.ok(e instanceof Kind, `${format}: ${e.constructor.name} ${e.message}`);
          assert.strictEqual(e.code, Kind === TypeError ? 'ERR_INVALID_ARG_TYPE' : 'ERR_OUT_OF_RANGE', format);
          assert.match(e.message, message, format);
          return true;
        }, `${format}: ${message}`);
      }
      // A refused chunk wrote nothing and moved no clock.
      w.append(last);
      w.close();
      const back = readBack(file);
      assert.deepStrictEqual(back.t, [1, 2, 3, 4, 5, 10, 11], format);
      assert.deepStrictEqual(back.x, [0, 1, 2, 3, 9, 4, 5], format);
      assert.deepStrictEqual(back.p, [0, 1, 1, 0, 0, 1, 0], format);
      const triggers = KEEPS_TRIGGERS.has(format) ? { t: [1, 2], id: [0, 1], p: [0, 1] } : { t: [], id: [], p: [] };
      assert.deepStrictEqual(back.triggers, triggers, format);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a written CSV starts with its column header, then the sensor size as a comment', () => {
  const dir = tempDir();
  try {
    const file = path.join(dir, 'head.csv');
    const w = createRecording(file, { width: 320, height: 240, format: 'csv' });
    w.append({ t: [7], x: [1], y: [2], p: [-1] });
    w.close();
    assert.deepStrictEqual(fs.readFileSync(file, 'utf8').split('\n'), ['t,x,y,p', '# sensor 320 240', '7,1,2,0', '']);
    // The text form keeps the size line its readers expect.
    const text = path.join(dir, 'head.txt');
    const v = createRecording(text, { width: 320, height: 240, format: 'text' });
    v.append({ t: [7], x: [1], y: [2], p: [1] });
    v.close();
    assert.deepStrictEqual(fs.readFileSync(text, 'utf8').split('\n'), ['320 240', '7 1 2 1', '']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Each line holds JavaScript's own decimal form of the numbers (String(n)),
// across appends and the writer's buffer filling many times over.
test('text and CSV lines are the decimal forms of the events, chunk after chunk', () => {
  const dir = tempDir();
  try {
    const edge = (ts) => ({ t: ts, x: ts.map((_, i) => [0, 9, 10, 65533, 65534][i % 5]), y: ts.map((_, i) => [65534, 0, 99, 100, 7][i % 5]), p: ts.map((_, i) => [1, 0, -1, true, false][i % 5]) });
    const chunks = [edge([0, 1, 9, 10, 99, 100, 999, 1000, 123456789, 4294967295, 4294967296]), { t: [], x: [], y: [], p: [] }];
    let seed = 9;
    const n = 400000; // about 12 MB of lines: the 4 MiB buffer fills three times
    // As readWindow hands it out, with its empty trigger arrays.
    const big = { t: new Float64Array(n), x: new Uint16Array(n), y: new Uint16Array(n), p: new Uint8Array(n), triggers: { t: new Float64Array(0), id: new Int16Array(0), p: new Int16Array(0) } };
    for (let i = 0; i < n; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      big.t[i] = 4294967296 + i * 1000 + (seed % 1000);
      big.x[i] = seed % 65535;
      big.y[i] = (seed >>> 7) % 65535;
      big.p[i] = seed & 1;
    }
    chunks.push(big, edge([1e15, 2 ** 53 - 2, 2 ** 53 - 1, 2 ** 53]));
    const expected = (sep) => chunks.flatMap((c) => Array.from(c.t, (t, i) => `${t}${sep}${c.x[i]}${sep}${c.y[i]}${sep}${c.p[i] === 1 || c.p[i] === true ? 1 : 0}\n`)).join('');
    for (const [format, head, sep] of [['csv', 't,x,y,p\n# sensor 65535 65535\n', ','], ['text', '65535 65535\n', ' ']]) {
      const file = path.join(dir, `lines.${format}`);
      const w = createRecording(file, { width: 65535, height: 65535, format });
      for (const c of chunks) w.append(c);
      // Typed chunks that fail a check are refused as any chunk is, and
      // leave the file as it was.
      const typed = (t, x, y, p) => ({ t: Float64Array.from(t), x: Uint16Array.from(x), y: Uint16Array.from(y), p: Uint8Array.from(p) });
      assert.throws(() => w.append(typed([2 ** 53, 5], [1, 1], [1, 1], [1, 1])), /event 1 of the chunk: t 5 comes before 9007199254740992/);
      assert.throws(() => w.append(typed([2 ** 53, 2 ** 53 + 2], [1, 1], [1, 1], [1, 1])), /event 1 of the chunk: t must be a whole number/);
      assert.throws(() => w.append(typed([2 ** 53], [65535], [1], [1])), /event 0 of the chunk: x must be a whole number from 0 to 65534/);
      assert.throws(() => w.append(typed([2 ** 53], [1], [1], [2])), /event 0 of the chunk: p must be 1, 0, -1 or a boolean, not 2/);
      w.close();
      const got = fs.readFileSync(file, 'latin1');
      const want = head + expected(sep);
      assert.strictEqual(got.length, want.length, format);
      assert.ok(got === want, `${format}: first difference at byte ${[...got].findIndex((ch, i) => ch !== want[i])}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a new recording over a longer file holds only the new events', () => {
  const dir = tempDir();
  try {
    for (const format of WRITE_FORMATS) {
      const file = path.join(dir, `over.${format}`);
      const n = 20000;
      const size = format === 'aedat2' ? 128 : 10; // AEDAT 2.0: jAER's DVS128
      const old = createRecording(file, { width: size, height: size, format });
      old.append({ t: Float64Array.from({ length: n }, (_, i) => i), x: new Uint16Array(n), y: new Uint16Array(n), p: new Uint8Array(n) });
      old.close();
      const w = createRecording(file, { width: size, height: size, format });
      w.append({ t: [7], x: [2], y: [3], p: [1] });
      w.close();
      const back = readBack(file);
      assert.deepStrictEqual([back.t, back.x, back.y, back.p], [[7], [2], [3], [1]], format);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The first python3 with numpy: PATH's, else Debian's (python3-numpy).
function findPython() {
  for (const python of ['python3', '/usr/bin/python3']) {
    const r = spawnSync(python, ['-c', 'import numpy'], { encoding: 'utf8' });
    if (!r.error && r.status === 0) return python;
  }
  return null;
}
const python = findPython();

// Sources of truth: Python's csv module (DictReader, fed the lines that are
// not comments, as the csv module has no comment syntax of its own) and
// numpy's genfromtxt(names=True), which takes the first line for the names.
test('Python\'s csv module and numpy read the CSV we write', { skip: python ? false : 'no python3 with numpy installed' }, () => {
  const dir = tempDir();
  try {
    const file = path.join(dir, 'events.csv');
    const t = [1633953690975950, 1633953690975950, 1633953690975999];
    const w = createRecording(file, { width: 346, height: 260, format: 'csv' });
    w.append({ t, x: [0, 345, 17], y: [259, 0, 3], p: [true, false, -1] });
    w.close();
    const script = `
import csv, json, sys
import numpy as np
with open(sys.argv[1], newline='') as f:
    rows = list(csv.DictReader(line for line in f if not line.startswith('#')))
with open(sys.argv[1]) as f:
    comments = [line.split() for line in f if line.startswith('#')]
a = np.genfromtxt(sys.argv[1], names=True, delimiter=',', dtype=np.int64)
print(json.dumps({'csv': rows, 'comments': comments, 'names': list(a.dtype.names),
                  'numpy': {k: a[k].tolist() for k in a.dtype.names}}))
`;
    const r = spawnSync(python, ['-c', script, file], { encoding: 'utf8' });
    assert.strictEqual(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout);
    assert.deepStrictEqual(got.csv, [
      { t: String(t[0]), x: '0', y: '259', p: '1' },
      { t: String(t[1]), x: '345', y: '0', p: '0' },
      { t: String(t[2]), x: '17', y: '3', p: '0' },
    ]);
    assert.deepStrictEqual(got.comments, [['#', 'sensor', '346', '260']]);
    assert.deepStrictEqual(got.names, ['t', 'x', 'y', 'p']);
    assert.deepStrictEqual(got.numpy, { t, x: [0, 345, 17], y: [259, 0, 3], p: [1, 0, 0] });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
