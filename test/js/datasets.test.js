'use strict';
// The dataset formats: NumPy .npy / .npz and the N-MNIST / N-Caltech101
// .bin event lists, read and written. Files are made here by numpy itself
// (np.save, np.savez, np.savez_compressed), and numpy's reading of them is
// the truth our readers are held to; what the writers write is read back
// by np.load, by zipfile's CRC check, by our AEDAT 2.0 reader and by the
// independent reference reader (test/reference/read_reference.py, jAER's
// extractors).
//
// Events are compared as SHA-256 over every event in file order, 13 bytes
// each: int64 t (us), uint16 x, uint16 y, uint8 p (1 ON), little-endian.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { eventsSha256 } = require('./digests');
const { root, tempDir } = require('./helpers');
const { openRecording, createRecording } = require('../../lib/recordings');

const REFERENCE = path.join(root, 'test', 'reference', 'read_reference.py');
const CLI = path.join(root, 'bin', 'brevoxa.js');

const python = (() => {
  for (const cmd of [process.env.PYTHON, '/usr/bin/python3', 'python3']) {
    if (cmd && spawnSync(cmd, ['-c', 'import numpy'], { timeout: 60000 }).status === 0) return cmd;
  }
  return null;
})();
const NO_NUMPY = python ? false : 'no python3 with numpy (Debian: python3-numpy)';

// Runs Python with numpy; `code` sees `out` (the folder) and prints JSON.
function py(code, dir) {
  const prelude = `import json, sys, hashlib, zipfile\nimport numpy as np\nout = sys.argv[1]\n`;
  const r = spawnSync(python, ['-c', prelude + code, dir], { encoding: 'utf8', timeout: 240000, maxBuffer: 1 << 26 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// numpy's side of the comparison: the 13-byte records of t, x, y, p.
const PY_HASH = `
def events(t, x, y, p):
    rec = np.zeros(len(t), dtype=[('t', '<i8'), ('x', '<u2'), ('y', '<u2'), ('p', 'u1')])
    rec['t'], rec['x'], rec['y'], rec['p'] = t, x, y, p
    return rec
def digest(rec):
    return {'n': int(len(rec)), 'sha256': hashlib.sha256(rec.tobytes()).hexdigest()}
# The readers' rule: float times are seconds, rounded to the microsecond;
# p above 0 is ON.
def us(t):
    t = np.asarray(t)
    return np.floor(t.astype(np.float64) * 1e6 + 0.5).astype(np.int64) if t.dtype.kind == 'f' else t.astype(np.int64)
def on(p):
    return (np.asarray(p).astype(np.float64) > 0).astype(np.uint8)
`;


function readAll(file, options) {
  const rec = openRecording(file, options);
  try {
    const all = rec.readWindow();
    return { rec, all, got: { n: all.t.length, sha256: eventsSha256(all) } };
  } finally {
    rec.close();
  }
}

// ------------------------------------------------------------ NumPy reads

// name: file; make: numpy code writing it, given t, x, y, p (int64 us,
// uint16, uint16, 0/1); expect: numpy's reading of the file as events.
const NPY_CASES = [
  {
    name: 'plain.npy', note: 'structured t, x, y, p as our writer writes it',
    make: `a = np.zeros(n, dtype=[('t', '<i8'), ('x', '<u2'), ('y', '<u2'), ('p', 'u1')])
a['t'], a['x'], a['y'], a['p'] = t, x, y, p
np.save(f, a)`,
    expect: `a = np.load(f); rec = events(a['t'], a['x'], a['y'], a['p'])`,
  },
  {
    name: 'mixed.npy', note: 'fields in another order, big-endian y, float seconds, bool p, an extra field',
    make: `a = np.zeros(n, dtype=[('p', '?'), ('q', '<f4'), ('y', '>u4'), ('t', '<f8'), ('x', '<i2')])
a['t'], a['x'], a['y'], a['p'], a['q'] = t / 1e6, x, y, p.astype(bool), 0.5
np.save(f, a)`,
    expect: `a = np.load(f); rec = events(us(a['t']), a['x'], a['y'], on(a['p']))`,
  },
  {
    name: 'signed.npy', note: 'p as -1/1 (int8), t uint32',
    make: `a = np.zeros(n, dtype=[('t', '<u4'), ('x', '<u2'), ('y', '<u2'), ('p', 'i1')])
a['t'], a['x'], a['y'], a['p'] = t, x, y, np.where(p > 0, 1, -1)
np.save(f, a)`,
    expect: `a = np.load(f); rec = events(a['t'], a['x'], a['y'], on(a['p']))`,
  },
  {
    name: 'rows.npy', note: 'N x 4 int32, columns t, x, y, p',
    make: `np.save(f, np.stack([t, x, y, p], 1).astype('<i4'))`,
    expect: `a = np.load(f); rec = events(a[:, 0], a[:, 1], a[:, 2], on(a[:, 3]))`,
  },
  {
    name: 'fortran.npy', note: 'N x 4 uint64 in Fortran order, columns x, y, t, p (option)', options: { columns: 'xytp' },
    make: `np.save(f, np.asfortranarray(np.stack([x, y, t, p], 1).astype('<u8')))`,
    expect: `a = np.load(f); rec = events(a[:, 2], a[:, 0], a[:, 1], on(a[:, 3]))`,
  },
  {
    name: 'seconds.npy', note: 'N x 4 float64: times in seconds',
    make: `np.save(f, np.stack([t / 1e6, x, y, p], 1))`,
    expect: `a = np.load(f); rec = events(us(a[:, 0]), a[:, 1], a[:, 2], on(a[:, 3]))`,
  },
  {
    name: 'stored.npz', note: 'np.savez',
    make: `np.savez(f, t=t, x=x, y=y, p=p)`,
    expect: `z = np.load(f); rec = events(z['t'], z['x'], z['y'], on(z['p']))`,
  },
  {
    name: 'deflated.npz', note: 'np.savez_compressed, other dtypes and an extra array',
    make: `np.savez_compressed(f, p=p.astype(bool), y=y.astype('>i4'), x=x.astype('<f4'), t=t.astype('<u8'), label=np.arange(3))`,
    expect: `z = np.load(f); rec = events(z['t'], z['x'], z['y'], on(z['p']))`,
  },
  {
    // zipfile writes ZIP64 records past ZIP64_LIMIT (4 GiB); lowered, it
    // writes them for this small archive as it would for a large one.
    name: 'zip64.npz', note: 'ZIP64 sizes, offsets and end record, as zipfile writes them for large archives',
    make: `limit = zipfile.ZIP64_LIMIT
zipfile.ZIP64_LIMIT = 64
np.savez(f, t=t, x=x, y=y, p=p)
zipfile.ZIP64_LIMIT = limit
b = bytearray(open(f, 'rb').read())
assert b.find(b'PK\\x06\\x06') > 0, 'no ZIP64 end record'
# The end record's counts saturated, as they are past 65535 entries or 4 GiB.
b[-12:-10] = b'\\xff\\xff'; b[-10:-2] = b'\\xff' * 8
open(f, 'wb').write(b)`,
    expect: `z = np.load(f); rec = events(z['t'], z['x'], z['y'], on(z['p']))`,
  },
];

test('NumPy .npy and .npz read as numpy reads them', { skip: NO_NUMPY }, () => {
  const dir = tempDir();
  try {
    const code = `${PY_HASH}
rng = np.random.default_rng(7)
n = 5000
t = np.cumsum(rng.integers(0, 4, n)).astype(np.int64) + 1000
x = rng.integers(0, 346, n).astype(np.uint16)
y = rng.integers(0, 260, n).astype(np.uint16)
p = rng.integers(0, 2, n).astype(np.uint8)
result = {}
${NPY_CASES.map((c) => `f = out + '/${c.name}'\n${c.make}\n${c.expect}\nresult['${c.name}'] = digest(rec)`).join('\n')}
print(json.dumps(result))`;
    const want = py(code, dir);
    for (const c of NPY_CASES) {
      const { rec, got } = readAll(path.join(dir, c.name), c.options);
      assert.deepEqual(got, want[c.name], `${c.name}: ${c.note}`);
      assert.equal(rec.format, c.name.endsWith('.npz') ? 'npz' : 'npy', c.name);
      assert.deepEqual([rec.width, rec.height], [346, 260], `${c.name}: the largest x and y, plus one`);
      assert.match(rec.indexState, /seconds/.test(c.note) || c.name === 'mixed.npy' ? /float seconds/ : /integer microseconds/);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a deflated .npz larger than the saved zlib states apart reads the same in any window order', { skip: NO_NUMPY }, () => {
  const dir = tempDir();
  try {
    // 1.5 M events: the t column is 12 MB inflated, past several states.
    const windows = [[9000000, 11000000], [0, 40000], [3000000, 3000500], [14000000, 16000000], [5000000, 9000000]];
    const want = py(`${PY_HASH}
rng = np.random.default_rng(3)
n = 1500000
t = np.cumsum(rng.integers(0, 21, n)).astype(np.int64)
x = rng.integers(0, 640, n).astype(np.uint16)
y = rng.integers(0, 480, n).astype(np.uint16)
p = rng.integers(0, 2, n).astype(np.uint8)
np.savez_compressed(out + '/big.npz', t=t, x=x, y=y, p=p)
rec = events(t, x, y, p)
print(json.dumps({'all': digest(rec), 'windows': [digest(rec[(t >= a) & (t < b)]) for a, b in ${JSON.stringify(windows)}]}))`, dir);
    const rec = openRecording(path.join(dir, 'big.npz'));
    try {
      const got = windows.map(([a, b]) => {
        const w = rec.readWindow(a, b);
        return { n: w.t.length, sha256: eventsSha256(w) };
      });
      assert.deepEqual(got, want.windows);
      const all = rec.readWindow();
      assert.deepEqual({ n: all.t.length, sha256: eventsSha256(all) }, want.all);
    } finally {
      rec.close();
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Damaged or unfit files: a clear refusal naming the fault.
const NPY_REFUSALS = [
  ['cut_header.npy', `open(f, 'wb').write(good[:30])`, /cut short in its header/],
  ['cube.npy', `np.save(f, np.zeros((2, 2, 4), dtype='<i4'))`, /N x 4.*shape \(2, 2, 4\)/],
  ['three.npy', `np.save(f, np.zeros((5, 3), dtype='<i4'))`, /N x 4/],
  ['nop.npy', `np.save(f, np.zeros(4, dtype=[('t', '<i8'), ('x', '<u2'), ('y', '<u2')]))`, /no field p \(fields: t, x, y\)/],
  ['text.npy', `np.save(f, np.zeros((4, 4), dtype='<U3'))`, /dtype '<U3'/],
  ['negative.npy', `np.save(f, np.array([[0, 1, 1, 1], [-5, 1, 1, 1]], dtype='<i8'))`, /record 1: t is not a time/],
  ['wide.npy', `np.save(f, np.array([[0, 70000, 1, 1]], dtype='<i8'))`, /record 0: x is not a whole number/],
  ['edge.npy', `np.save(f, np.array([[0, 65535, 1, 1]], dtype='<i8'))`, /events reach x 65535, y 1, past the largest supported sensor/],
  ['half.npy', `np.save(f, np.array([[0, 1.5, 1, 1]]))`, /record 0: x is not a whole number/],
  ['noy.npz', `np.savez(f, t=np.arange(3), x=np.arange(3), p=np.arange(3))`, /no array y \(it holds: t.npy, x.npy, p.npy\)/],
  ['ragged.npz', `np.savez(f, t=np.arange(3), x=np.arange(3), y=np.arange(2), p=np.arange(3))`, /differ in length/],
  ['other.zip', `zipfile.ZipFile(f, 'w').writestr('a.txt', 'hello')`, /no array t/],
  ['damaged.npz', `np.savez_compressed(f, t=np.arange(100000), x=np.zeros(100000, 'u2'), y=np.zeros(100000, 'u2'), p=np.zeros(100000, 'u1'))
b = bytearray(open(f, 'rb').read()); b[200:260] = bytes(60); open(f, 'wb').write(b)`, /t.npy fails its CRC check/],
  ['garbled.npz', `np.savez_compressed(f, t=np.arange(100000), x=np.zeros(100000, 'u2'), y=np.zeros(100000, 'u2'), p=np.zeros(100000, 'u1'))
b = bytearray(open(f, 'rb').read()); b[200:260] = b'\\xff' * 60; open(f, 'wb').write(b)`, /t.npy is not valid deflate data/],
  ['stored_damaged.npz', `np.savez(f, t=np.arange(1000), x=np.zeros(1000, 'u2'), y=np.zeros(1000, 'u2'), p=np.zeros(1000, 'u1'))
b = bytearray(open(f, 'rb').read()); b[300] ^= 1; open(f, 'wb').write(b)`, /t.npy fails its CRC check/],
];

test('damaged and unfit NumPy files are refused with the fault named', { skip: NO_NUMPY }, () => {
  const dir = tempDir();
  try {
    py(`import io
buf = io.BytesIO(); np.save(buf, np.zeros(3, dtype=[('t', '<i8'), ('x', '<u2'), ('y', '<u2'), ('p', 'u1')])); good = buf.getvalue()
${NPY_REFUSALS.map(([name, make]) => `f = out + '/${name}'\n${make}`).join('\n')}
print('{}')`, dir);
    for (const [name, , message] of NPY_REFUSALS) {
      assert.throws(() => openRecording(path.join(dir, name)), message, name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a structured .npy cut short reads its whole records and says so', { skip: NO_NUMPY }, () => {
  const dir = tempDir();
  try {
    const want = py(`${PY_HASH}
a = np.zeros(10, dtype=[('t', '<i8'), ('x', '<u2'), ('y', '<u2'), ('p', 'u1')])
a['t'] = np.arange(10) * 7; a['x'] = np.arange(10); a['p'] = 1
np.save(out + '/cut.npy', a)
b = open(out + '/cut.npy', 'rb').read(); open(out + '/cut.npy', 'wb').write(b[:-20])
print(json.dumps(digest(events(a['t'][:8], a['x'][:8], a['y'][:8], a['p'][:8]))))`, dir);
    const { rec, got } = readAll(path.join(dir, 'cut.npy'));
    assert.deepEqual(got, want);
    assert.match(rec.indexState, /data cut short: 8 of 10 records read/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('open options: columns must order t, x, y, p; sensor sizes a NumPy file', { skip: NO_NUMPY }, () => {
  const dir = tempDir();
  try {
    py(`np.save(out + '/rows.npy', np.array([[5, 3, 2, 0], [9, 1, 0, 4]], dtype='<i4'))\nprint('{}')`, dir);
    const file = path.join(dir, 'rows.npy');
    for (const columns of ['txy', 'txyy', 'abcd', 7]) {
      assert.throws(() => openRecording(file, { columns }), /columns option must order the letters t, x, y, p/);
    }
    const { rec, all } = readAll(file, { sensor: { width: 34, height: 34 }, columns: 'pyxt' });
    assert.deepEqual([rec.width, rec.height], [34, 34]);
    assert.deepEqual([[...all.t], [...all.x], [...all.y], [...all.p]], [[0, 4], [2, 0], [3, 1], [1, 1]]);
    assert.match(rec.indexState, /columns p, y, x, t.*sensor size from the open options/);
    assert.throws(() => openRecording(file, { sensor: { width: 2, height: 2 } }), /record 0: x 3 lies outside the 2 x 2 sensor/);
    const info = spawnSync(process.execPath, [CLI, 'info', '--columns', 'pyxt', '--sensor', '34x34', file], { encoding: 'utf8', timeout: 60000 });
    assert.equal(info.status, 0, info.stderr);
    assert.match(info.stdout, /sensor +34 x 34[^]*start +0 us[^]*end +4 us/);
    const bad = spawnSync(process.execPath, [CLI, 'info', '--columns', 'ttxy', file], { encoding: 'utf8', timeout: 60000 });
    assert.equal(bad.status, 2);
    assert.match(bad.stderr, /--columns must order the letters t, x, y, p/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// --------------------------------------------------------- N-MNIST .bin

// The packing of the dataset's description; the reading of its own loader
// (event-Python, eventvision.py, read_dataset): y = 240 records mark a time
// overflow, adding 2^13 us to every later record, and are no events.
const PY_NBIN = `${PY_HASH}
def pack(x, y, p, t):
    raw = np.zeros((len(x), 5), dtype=np.uint8)
    raw[:, 0] = x; raw[:, 1] = y
    raw[:, 2] = (p << 7) | ((t >> 16) & 0x7f); raw[:, 3] = (t >> 8) & 0xff; raw[:, 4] = t & 0xff
    return raw.tobytes()
def loader(path):
    raw = np.fromfile(path, dtype=np.uint8).astype(np.uint32)
    x, y = raw[0::5], raw[1::5]
    p = (raw[2::5] & 128) >> 7
    ts = ((raw[2::5] & 127) << 16) | (raw[3::5] << 8) | raw[4::5]
    ts = ts.astype(np.int64)
    for i in np.where(y == 240)[0]:
        ts[i:] += 2 ** 13
    keep = y != 240
    return events(ts[keep], x[keep], y[keep], p[keep])
`;

test('N-MNIST .bin reads as the dataset loader reads it, overflow markers included', { skip: NO_NUMPY }, () => {
  const dir = tempDir();
  try {
    const want = py(`${PY_NBIN}
rng = np.random.default_rng(5)
n = 3000
x = rng.integers(0, 34, n); y = rng.integers(0, 34, n); p = rng.integers(0, 2, n)
t = np.sort(rng.integers(0, 2 ** 13, n))
t[1500:] = np.sort(rng.integers(0, 2 ** 13, n - 1500))
y[1500] = 240  # the marker: later times count from 2^13 on
open(out + '/digit.bin', 'wb').write(pack(x, y, p, t))
open(out + '/digit.BIN', 'wb').write(pack(x, y, p, t))
open(out + '/digit.dat', 'wb').write(pack(x, y, p, t))
print(json.dumps({'events': digest(loader(out + '/digit.bin'))}))`, dir);
    for (const name of ['digit.bin', 'digit.BIN']) {
      const { rec, got } = readAll(path.join(dir, name));
      assert.deepEqual(got, want.events, name);
      assert.equal(rec.format, 'nmnist');
      assert.deepEqual([rec.width, rec.height], [34, 34]);
      assert.match(rec.indexState, /1 time overflow markers \(y = 240\) read/);
    }
    // No magic: the same bytes under another name are not taken for it.
    assert.throws(() => openRecording(path.join(dir, 'digit.dat')), /not a recording of a known format/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a .bin that is not an N-MNIST event list is refused, and the sensor option bounds one', { skip: NO_NUMPY }, () => {
  const dir = tempDir();
  try {
    py(`${PY_NBIN}
n = 200
x = np.arange(n) % 40; y = np.arange(n) % 30; p = np.arange(n) % 2
open(out + '/good.bin', 'wb').write(pack(x, y, p, np.arange(n) * 10))
open(out + '/torn.bin', 'wb').write(pack(x, y, p, np.arange(n) * 10) + b'\\x01\\x02')
open(out + '/shuffled.bin', 'wb').write(pack(x, y, p, np.random.default_rng(1).permutation(n) * 10))
open(out + '/empty.bin', 'wb').write(b'')
print('{}')`, dir);
    assert.throws(() => openRecording(path.join(dir, 'torn.bin')), /not an N-MNIST .*1002 bytes.*not a whole number of 5-byte records/);
    assert.throws(() => openRecording(path.join(dir, 'shuffled.bin')), /not an N-MNIST .*times go back/);
    assert.throws(() => openRecording(path.join(dir, 'empty.bin')), /: the file is empty$/);
    const { rec, all } = readAll(path.join(dir, 'good.bin'), { sensor: { width: 34, height: 34 } });
    assert.deepEqual([rec.width, rec.height], [34, 34]);
    assert.equal(all.t.length, 200 - 30, 'x 34-39 lie outside a 34 x 34 sensor');
    assert.match(rec.indexState, /30 events outside the sensor skipped/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// ---------------------------------------------------------------- writers

function chunkOf(n, width, height, seed, startUs = 1000) {
  let s = seed;
  const rand = (k) => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s % k;
  };
  const chunk = { t: new Float64Array(n), x: new Uint16Array(n), y: new Uint16Array(n), p: new Uint8Array(n) };
  let t = startUs;
  for (let i = 0; i < n; i++) {
    t += rand(3);
    chunk.t[i] = t;
    // The corners first, then anywhere.
    chunk.x[i] = i < 4 ? [0, width - 1][i & 1] : rand(width);
    chunk.y[i] = i < 4 ? [0, height - 1][i >> 1] : rand(height);
    chunk.p[i] = rand(2);
  }
  return chunk;
}

function write(file, format, width, height, chunks) {
  const w = createRecording(file, { width, height, format });
  for (const c of chunks) w.append(c);
  w.close();
}

test('numpy reads back what the .npy and .npz writers wrote, dtypes and all', { skip: NO_NUMPY }, () => {
  const dir = tempDir();
  try {
    const a = chunkOf(3000, 640, 480, 1);
    const b = chunkOf(2000, 640, 480, 2, 2 ** 40);  // times past 32 bits
    write(path.join(dir, 'w.npy'), 'npy', 640, 480, [a, b]);
    write(path.join(dir, 'w.npz'), 'npz', 640, 480, [a, b]);
    const want = eventsSha256({ t: [...a.t, ...b.t], x: [...a.x, ...b.x], y: [...a.y, ...b.y], p: [...a.p, ...b.p] });
    const got = py(`${PY_HASH}
a = np.load(out + '/w.npy')
z = np.load(out + '/w.npz')
print(json.dumps({
  'npy': [str(a.dtype.descr), digest(events(a['t'], a['x'], a['y'], a['p']))],
  'npz': [sorted(z.keys()), [str(z[k].dtype.str) for k in 't x y p'.split()], digest(events(z['t'], z['x'], z['y'], z['p']))],
  'crc': zipfile.ZipFile(out + '/w.npz').testzip(),
  'stored': [i.compress_type for i in zipfile.ZipFile(out + '/w.npz').infolist()],
}))`, dir);
    assert.deepEqual(got.npy, ["[('t', '<i8'), ('x', '<u2'), ('y', '<u2'), ('p', '|u1')]", { n: 5000, sha256: want }]);
    assert.deepEqual(got.npz, [['p', 't', 'x', 'y'], ['<i8', '<u2', '<u2', '|u1'], { n: 5000, sha256: want }]);
    assert.equal(got.crc, null, 'every member passes its CRC');
    assert.deepEqual(got.stored, [0, 0, 0, 0], 'stored, as np.savez writes');
    for (const name of ['w.npy', 'w.npz']) assert.equal(readAll(path.join(dir, name)).got.sha256, want, name);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The chip class of each size jAER has, as the header names it.
const CHIPS = [
  [128, 128, 'ch.unizh.ini.jaer.chip.retina.DVS128'],
  [240, 180, 'eu.seebetter.ini.chips.davis.DAVIS240C'],
  [346, 260, 'eu.seebetter.ini.chips.davis.Davis346B'],
  [640, 480, 'eu.seebetter.ini.chips.davis.Davis640'],
];

test('AEDAT 2.0 written for each jAER chip reads back exactly, here and by jAER\'s extractors', () => {
  const dir = tempDir();
  try {
    for (const [width, height, chipClass] of CHIPS) {
      const file = path.join(dir, `${width}x${height}.aedat`);
      // Times wrap the 32-bit counter: from 2^31 - 3000 on, with steps of 2^30.
      const a = chunkOf(3000, width, height, width, 2 ** 31 - 3000);
      const b = chunkOf(500, width, height, height, a.t[2999] + 2 ** 30);
      const c = chunkOf(500, width, height, 3, b.t[499] + 2 ** 30 + 5);
      a.triggers = { t: [a.t[10], a.t[20], a.t[2999] + 1], id: [0, 0, 0], p: [1, 0, 1] };
      write(file, 'aedat2', width, height, [a, b, c]);
      const head = fs.readFileSync(file).subarray(0, 400).toString('latin1');
      assert.match(head, new RegExp(`^#!AER-DAT2\\.0\\r\\n[^]*# AEChip: ${chipClass.replace(/\./g, '\\.')}\\r\\n`));
      const all = { t: [...a.t, ...b.t, ...c.t], x: [...a.x, ...b.x, ...c.x], y: [...a.y, ...b.y, ...c.y], p: [...a.p, ...b.p, ...c.p] };
      const rec = openRecording(file);
      try {
        assert.equal(rec.format, 'aedat2');
        assert.deepEqual([rec.width, rec.height], [width, height]);
        const back = rec.readWindow();
        assert.equal(eventsSha256(back), eventsSha256(all), `${chipClass}: events`);
        assert.deepEqual([...back.triggers.t], [a.t[10], a.t[2999] + 1], `${chipClass}: the rising edges`);
      } finally {
        rec.close();
      }
      if (python) {
        const r = spawnSync(python, [REFERENCE, file], { encoding: 'utf8', timeout: 120000 });
        assert.equal(r.status, 0, r.stderr);
        const ref = JSON.parse(r.stdout)[path.basename(file)];
        // jAER keeps the raw int32 timestamp; our reader follows its wraps.
        const raw = all.t.map((t) => (t % 2 ** 32 >= 2 ** 31 ? (t % 2 ** 32) - 2 ** 32 : t % 2 ** 32));
        assert.equal(ref.sha256, eventsSha256({ ...all, t: raw }), `${chipClass}: the reference reader (jAER's extractors)`);
        assert.equal(ref.triggers, 2, `${chipClass}: special events`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('AEDAT 2.0 refuses sizes jAER has no chip for, and times 32 bits cannot follow', () => {
  const dir = tempDir();
  try {
    const file = path.join(dir, 'odd.aedat');
    assert.throws(() => createRecording(file, { width: 304, height: 240, format: 'aedat2' }),
      /none has a 304 x 240 sensor \(the sizes there are: 128 x 128, 240 x 180, 346 x 260, 640 x 480\)/);
    assert.equal(fs.existsSync(file), false, 'no file for a refused size');
    const late = createRecording(file, { width: 128, height: 128, format: 'aedat2' });
    assert.throws(() => late.append(chunkOf(2, 128, 128, 1, 2 ** 31)), /first time must be below 2\^31 us/);
    const gap = createRecording(file, { width: 128, height: 128, format: 'aedat2' });
    gap.append(chunkOf(2, 128, 128, 1, 0));
    assert.throws(() => gap.append(chunkOf(2, 128, 128, 1, 2 ** 32)), /forward in time by less than 2\^31 us/);
    const channel = createRecording(file, { width: 128, height: 128, format: 'aedat2' });
    assert.throws(() => channel.append({ ...chunkOf(1, 128, 128, 1), triggers: { t: [5], id: [1], p: [1] } }), /trigger channel 0/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('brevoxa convert writes .npz and .aedat by extension and back, event for event', () => {
  const dir = tempDir();
  try {
    const source = path.join(root, 'test', 'fixtures', 'real', 'davis240c_IMU_translBoxes.aedat');
    const npz = path.join(dir, 'boxes.npz');
    const back = path.join(dir, 'boxes.aedat');
    for (const [from, to] of [[source, npz], [npz, back]]) {
      const r = spawnSync(process.execPath, [CLI, 'convert', from, to], { encoding: 'utf8', timeout: 120000 });
      assert.equal(r.status, 0, r.stderr);
    }
    const want = readAll(source).got;
    assert.deepEqual(readAll(npz).got, want);
    const { rec, got } = readAll(back);
    assert.deepEqual(got, want);
    assert.match(rec.writer, /DAVIS240C/);
    // The N-Caltech101 sample's size (151 x 173) has no jAER chip.
    const bin = path.join(root, 'test', 'fixtures', 'real', 'ncaltech101_faces_easy_0001.bin');
    const refused = spawnSync(process.execPath, [CLI, 'convert', bin, path.join(dir, 'faces.aedat')], { encoding: 'utf8', timeout: 120000 });
    assert.equal(refused.status, 1);
    assert.match(refused.stderr, /none has a 151 x 173 sensor \(the sizes there are: 128 x 128, 240 x 180/);
    const sized = spawnSync(process.execPath, [CLI, 'convert', '--sensor', '240x180', bin, path.join(dir, 'faces.aedat')], { encoding: 'utf8', timeout: 120000 });
    assert.equal(sized.status, 0, sized.stderr);
    assert.deepEqual(readAll(path.join(dir, 'faces.aedat')).got, readAll(bin).got);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
