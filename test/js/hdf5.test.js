'use strict';
// HDF5 event files, read and written. Every file read here is made by h5py
// in the test (over the HDF5 library itself), and h5py's reading of the
// same file is the truth: its t, x, y, p under the readers' rule (t_offset
// added; integer times microseconds and float times seconds unless a units
// attribute says otherwise; p above 0 ON). What our writer writes is read
// back by h5py, checked against DSEC's definition of ms_to_idx
// (DSEC's scripts/utils/eventslicer.py) and extended by h5py in place.
//
// Events are compared as SHA-256 over every event in file order, 13 bytes
// each: int64 t (us), uint16 x, uint16 y, uint8 p (1 ON), little-endian.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { eventsSha256 } = require('./digests');
const { root, native, tempDir } = require('./helpers');
const { openRecording, createRecording } = require('../../lib/recordings');

const CLI = path.join(root, 'bin', 'brevoxa.js');

const python = (() => {
  for (const cmd of [process.env.PYTHON, '/usr/bin/python3', 'python3']) {
    if (cmd && spawnSync(cmd, ['-c', 'import h5py, numpy'], { timeout: 60000 }).status === 0) return cmd;
  }
  return null;
})();
const NO_H5PY = python ? false : 'no python3 with h5py and numpy (Debian: python3-h5py)';

// Runs Python with h5py; `code` sees `out` (the folder) and prints JSON.
function py(code, dir) {
  const prelude = `import json, sys, hashlib\nimport numpy as np\nimport h5py\nout = sys.argv[1]\n${PY_HELPERS}\n`;
  const r = spawnSync(python, ['-c', prelude + code, dir], { encoding: 'utf8', timeout: 240000, maxBuffer: 1 << 26 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

const PY_HELPERS = `
def digest(t, x, y, p):
    rec = np.zeros(len(t), dtype=[('t', '<i8'), ('x', '<u2'), ('y', '<u2'), ('p', 'u1')])
    rec['t'], rec['x'], rec['y'], rec['p'] = t, x, y, p
    return {'n': int(len(rec)), 'sha256': hashlib.sha256(rec.tobytes()).hexdigest()}
SCALE = {'us': 1, 'ms': 1e3, 's': 1e6, 'ns': 1e-3}
# h5py's reading of a file under the readers' rule.
def truth(name):
    with h5py.File(name, 'r') as f:
        g = f['events'] if 'events' in f else f['raw_events'] if 'raw_events' in f else f
        col = lambda *names: next(g[n] for n in names if n in g)
        t, x, y, p = col('t', 'ts', 'timestamp'), col('x'), col('y'), col('p', 'polarity')
        unit = t.attrs.get('units', t.attrs.get('time_unit', None))
        unit = unit.decode() if isinstance(unit, bytes) else unit
        tv = t[...]
        if unit is None:
            unit = 's' if tv.dtype.kind == 'f' else 'us'
        us = np.floor(tv.astype(np.float64) * SCALE[unit] + 0.5).astype(np.int64) if (tv.dtype.kind == 'f' or unit != 'us') else tv.astype(np.int64)
        if 't_offset' in f:
            us = us + int(f['t_offset'][()])
        return digest(us, x[...], y[...], (p[...].astype(np.float64) > 0).astype(np.uint8))
rng = np.random.default_rng(7)
def events(n, span=2_000_000):
    t = np.sort(rng.integers(0, span, n)).astype(np.int64)
    return t, rng.integers(0, 640, n), rng.integers(0, 480, n), rng.integers(0, 2, n)
`;


function readAll(file, options) {
  const rec = openRecording(file, options);
  try {
    const all = rec.readWindow();
    return { format: rec.format, count: rec.eventCount, got: { n: all.t.length, sha256: eventsSha256(all) } };
  } finally {
    rec.close();
  }
}

// ------------------------------------------------------------ layouts read

// Each row: the h5py code that writes `name` (with events(n) at hand).
const LAYOUTS = [
  {
    name: 'dsec_default.h5', what: "DSEC's layout, h5py's default file format (v1 B-tree), gzip + shuffle, two B-tree levels",
    code: `
t, x, y, p = events(200000)
with h5py.File(name, 'w') as f:
    g = f.create_group('events')
    g.create_dataset('t', data=(t).astype(np.uint32), chunks=(1000,), compression='gzip', shuffle=True)
    g.create_dataset('x', data=x.astype(np.uint16), chunks=True, compression='gzip')
    g.create_dataset('y', data=y.astype(np.uint16), chunks=True, compression='gzip')
    g.create_dataset('p', data=p.astype(np.uint8), chunks=True, compression='gzip')
    f.create_dataset('t_offset', data=np.int64(1_600_000_000_000_000))
    f.create_dataset('ms_to_idx', data=np.searchsorted(t, np.arange(t[-1] // 1000 + 1) * 1000).astype(np.uint64))
`,
  },
  {
    name: 'dsec_latest.h5', what: "DSEC's layout, libver='latest' (superblock 3, OHDR, fixed-array chunk index, paged)",
    code: `
t, x, y, p = events(300000)
with h5py.File(name, 'w', libver='latest') as f:
    f.create_dataset('events/t', data=t, chunks=(200,), compression='gzip', shuffle=True)
    f.create_dataset('events/x', data=x.astype(np.uint16), chunks=(4096,), compression='gzip')
    f.create_dataset('events/y', data=y.astype(np.uint16), chunks=(4096,))
    f.create_dataset('events/p', data=p.astype(np.int8), chunks=(4096,), fletcher32=True)
    f.create_dataset('t_offset', data=np.int64(1_700_000_000_000_000))
`,
  },
  {
    name: 'raw_events_be.h5', what: 'raw_events/, big-endian float64 seconds and int32, float16 y, bool p, one chunk each',
    code: `
t, x, y, p = events(5000)
with h5py.File(name, 'w', libver='latest') as f:
    for k, v in zip('txyp', [(t / 1e6).astype('>f8'), x.astype('>i4'), (y % 2048).astype(np.float16), p.astype(bool)]):
        f.create_dataset('raw_events/' + k, data=v, chunks=v.shape, compression='gzip')
`,
  },
  {
    name: 'root_appendable.h5', what: 'columns at the root, resizable (extensible-array index, paged blocks), ms units, p -1/+1',
    code: `
t, x, y, p = events(6000)
with h5py.File(name, 'w', libver='latest') as f:
    for k, v in zip('txyp', [(t // 1000).astype('>i4'), x.astype(np.uint16), y.astype(np.int64), (p * 2 - 1).astype(np.int8)]):
        f.create_dataset(k, data=v[:100], maxshape=(None,), chunks=(3,), compression='gzip' if k == 'x' else None)
        f[k].resize((len(v),))
        f[k][100:] = v[100:]
    f['t'].attrs['units'] = 'ms'
`,
  },
  {
    name: 'root_contiguous.h5', what: 'columns at the root, contiguous, float32 times with a bytes time_unit attribute "us", uint64 and int16',
    code: `
t, x, y, p = events(3000, span=16_000_000)
with h5py.File(name, 'w') as f:
    f.create_dataset('t', data=(t // 4 * 4).astype(np.float32))
    f['t'].attrs['time_unit'] = np.bytes_('us')
    f.create_dataset('x', data=x.astype('>u8'))
    f.create_dataset('y', data=y.astype(np.int16))
    f.create_dataset('p', data=p.astype(np.float64))
`,
  },
  {
    name: 'events_ts_userblock.h5', what: 'events/{ts,x,y,polarity} after a 1024-byte user block, compact x and y, v1 B-tree with Fletcher-32',
    code: `
t, x, y, p = events(300)
with h5py.File(name, 'w', userblock_size=1024) as f:
    g = f.create_group('events')
    g.create_dataset('ts', data=t.astype(np.uint64), chunks=(64,), compression='gzip', shuffle=True, fletcher32=True)
    for k, v in (('x', x.astype(np.uint16)), ('y', y.astype(np.uint16))):
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_layout(h5py.h5d.COMPACT)
        space = h5py.h5s.create_simple((len(v),))
        h5py.h5d.create(g.id, k.encode(), h5py.h5t.STD_U16LE, space, dcpl=dcpl).write(h5py.h5s.ALL, h5py.h5s.ALL, v)
    g.create_dataset('polarity', data=p.astype(np.uint8))
`,
  },
];

test('HDF5 layouts read as h5py reads them', { skip: NO_H5PY }, (t) => {
  const dir = tempDir(t);
  const truths = py(`
res = {}
${LAYOUTS.map((l) => `name = out + '/${l.name}'\n${l.code}\nres['${l.name}'] = truth(name)\n`).join('\n')}
print(json.dumps(res))`, dir);
  for (const layout of LAYOUTS) {
    const { format, count, got } = readAll(path.join(dir, layout.name));
    assert.equal(format, 'hdf5', layout.name);
    assert.equal(count, truths[layout.name].n, layout.name);
    assert.deepEqual(got, truths[layout.name], `${layout.name}: ${layout.what}`);
  }
});

const NO_PLUGIN = NO_H5PY || (spawnSync(python, ['-c', 'import hdf5plugin'], { timeout: 60000 }).status === 0
  ? false : 'no hdf5plugin for h5py (Debian: python3-hdf5plugin)');

// DSEC's own files are Blosc-compressed (its README has h5py read them
// with the Blosc plugin); hdf5plugin writes them here with each codec.
test('HDF5 Blosc chunks (LZ4, LZ4HC, zstd, zlib; shuffled or not, split or not) and the LZ4 and Zstandard filters read as h5py reads them', { skip: NO_PLUGIN }, (t) => {
  const dir = tempDir(t);
  const truths = py(`
import hdf5plugin
t, x, y, p = events(120000)
res = {}
for cname in ['lz4', 'lz4hc', 'zstd', 'zlib']:
    for shuffle in [hdf5plugin.Blosc.NOSHUFFLE, hdf5plugin.Blosc.SHUFFLE]:
        name = out + '/%s_%d.h5' % (cname, shuffle)
        with h5py.File(name, 'w') as f:
            blosc = hdf5plugin.Blosc(cname=cname, clevel=5, shuffle=shuffle)
            f.create_dataset('events/t', data=t.astype(np.uint32), chunks=(50000,), **blosc)
            f.create_dataset('events/x', data=x.astype(np.uint16), chunks=(7,), **blosc)
            f.create_dataset('events/y', data=y.astype(np.uint16), chunks=(40000,), **blosc)
            f.create_dataset('events/p', data=p.astype(np.uint8), chunks=(40000,), **blosc)
            f['t_offset'] = np.int64(5)
        res[name] = truth(name)
# Debian's hdf5plugin carries the LZ4 filter, not always the Zstandard one.
for name, compression, fid in (('lz4_filter', hdf5plugin.LZ4(nbytes=4096), 32004), ('zstd_filter', hdf5plugin.Zstd(clevel=3), 32015)):
    if not h5py.h5z.filter_avail(fid):
        continue
    name = out + '/' + name + '.h5'
    with h5py.File(name, 'w') as f:
        f.create_dataset('events/t', data=t, chunks=(30000,), shuffle=True, **compression)
        for k, v in (('x', x), ('y', y), ('p', p)):
            f.create_dataset('events/' + k, data=v.astype(np.uint16), chunks=(5000,), **compression)
    res[name] = truth(name)
for cname, shuffle in (('blosclz', hdf5plugin.Blosc.SHUFFLE), ('lz4', hdf5plugin.Blosc.BITSHUFFLE)):
    with h5py.File(out + '/refused_%s_%d.h5' % (cname, shuffle), 'w') as f:
        for k in 'txyp':
            f.create_dataset('events/' + k, data=t, chunks=(50000,), **hdf5plugin.Blosc(cname=cname, shuffle=shuffle))
print(json.dumps(res))`, dir);
  for (const [file, want] of Object.entries(truths)) assert.deepEqual(readAll(file).got, want, path.basename(file));
  assert.throws(() => openRecording(path.join(dir, 'refused_blosclz_1.h5')),
    /events\/t: the chunk at value 0 \(byte offset \d+\): a Blosc chunk is compressed with blosclz, which is not read \(LZ4, zlib and zstd are\)/);
  assert.throws(() => openRecording(path.join(dir, 'refused_lz4_2.h5')), /a Blosc chunk is bit-shuffled, which is not read/);
});

const NO_ZSTD_CLI = NO_H5PY || (spawnSync('zstd', ['--version'], { timeout: 60000 }).status === 0 ? false : 'no zstd command (Debian: zstd)');

// The Zstandard filter (32015) without its plugin: each chunk compressed by
// the zstd command and stored as it is (h5py's write_direct_chunk), the
// filter declared optional so the library takes the pipeline it cannot run.
test('HDF5 Zstandard-filtered chunks read as the values that were compressed', { skip: NO_ZSTD_CLI }, (t) => {
  const dir = tempDir(t);
  const want = py(`
import subprocess
t, x, y, p = events(1000)
with h5py.File(out + '/zstd.h5', 'w') as f:
    g = f.create_group('events')
    for k, v in zip('txyp', [t, x.astype(np.uint16), y.astype(np.uint16), p.astype(np.uint8)]):
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((400,))
        dcpl.set_filter(32015, h5py.h5z.FLAG_OPTIONAL, (3,))
        ds = h5py.h5d.create(g.id, k.encode(), h5py.h5t.py_create(v.dtype), h5py.h5s.create_simple((len(v),)), dcpl=dcpl)
        for at in range(0, len(v), 400):
            block = np.zeros(400, dtype=v.dtype)
            block[:len(v[at:at + 400])] = v[at:at + 400]
            packed = subprocess.run(['zstd', '-q', '-c', '-3'], input=block.tobytes(), capture_output=True, check=True).stdout
            ds.write_direct_chunk((at,), packed, 0)
print(json.dumps(digest(t, x, y, p)))`, dir);
  assert.deepEqual(readAll(path.join(dir, 'zstd.h5')).got, want);
});

test('HDF5: the timeUnit open option overrides the units attribute and the dtype', { skip: NO_H5PY }, (t) => {
  const dir = tempDir(t);
  py(`
with h5py.File(out + '/ns.h5', 'w') as f:
    f['t'] = np.array([1499, 1500, 2_000_000], dtype=np.int64)
    f['t'].attrs['units'] = 's'
    f['x'] = np.array([0, 1, 2], dtype=np.uint8)
    f['y'] = np.array([0, 1, 2], dtype=np.uint8)
    f['p'] = np.array([True, False, True])
print('{}')`, dir);
  const file = path.join(dir, 'ns.h5');
  const rec = openRecording(file, { timeUnit: 'ns' });
  try {
    // Nanoseconds to the nearest microsecond, halves up.
    assert.deepEqual(Array.from(rec.readWindow().t), [1, 2, 2000]);
  } finally {
    rec.close();
  }
  const asSeconds = openRecording(file);
  try {
    assert.deepEqual(Array.from(asSeconds.readWindow().t), [1499e6, 1500e6, 2e12]);
    assert.match(asSeconds.indexState, /times read as seconds \(units attribute\)/);
  } finally {
    asSeconds.close();
  }
});

test('HDF5 plays through openPlayback: the real evl_event.hdf5 (17 events, 0-5748 us; x and y as h5py names them)', () => {
  const file = path.join(root, 'test', 'fixtures', 'real', 'evl_event.hdf5');
  try {
    assert.deepEqual(native.openPlayback(file), {
      eventFilePath: file, width: 146, height: 182, startTimestampUs: 0, endTimestampUs: 5748, eventCount: 17,
    });
    const bins = native.getPlaybackTimeline().filter((e) => !e.hasTrigger);
    assert.equal(bins.reduce((sum, b) => sum + b.eventCount, 0), 17);
  } finally {
    native.shutdown();
  }
});

test('HDF5 width and height attributes give the sensor size; an event outside it is refused', { skip: NO_H5PY }, (t) => {
  const dir = tempDir(t);
  py(`
for name, where, keys, x in (('root.h5', '', ('width', 'height'), 5), ('group.h5', 'events', ('sensor_width', 'sensor_height'), 5),
                            ('outside.h5', '', ('width', 'height'), 40)):
    with h5py.File(out + '/' + name, 'w') as f:
        for k, v in zip('txyp', [[1, 2], [0, x], [0, 3], [1, 0]]):
            f['events/' + k] = np.array(v, dtype=np.int32)
        g = f[where] if where else f
        g.attrs[keys[0]] = np.uint16(40)
        g.attrs[keys[1]] = np.int64(30)
print('{}')`, dir);
  for (const name of ['root.h5', 'group.h5']) {
    const rec = openRecording(path.join(dir, name));
    try {
      assert.deepEqual([rec.width, rec.height], [40, 30], name);
      assert.match(rec.indexState, /sensor size from the file's width and height attributes/);
    } finally {
      rec.close();
    }
  }
  assert.throws(() => openRecording(path.join(dir, 'outside.h5')),
    /HDF5: events reach x 40, y 3, outside the 40 x 30 sensor of the file's width and height attributes/);
});

// ------------------------------------------------------------ refusals

const REFUSED = [
  {
    what: 'a filter other than deflate, shuffle and Fletcher-32 (LZF, which h5py carries)',
    code: `f.create_dataset('events/t', data=t, chunks=True, compression='lzf')`,
    error: /events\/t: filter 32000 \(LZF\) is not read \(gzip\/deflate, shuffle, Fletcher-32, Blosc, LZ4 and Zstandard are\)/,
  },
  {
    what: 'a compound events table',
    code: `f['events'] = np.zeros(3, dtype=[('t', '<i8'), ('x', '<u2')])`,
    columns: '',
    error: /a dataset of compound type is not an event column/,
  },
  {
    what: 'a group without p',
    code: `f['events/t'] = t`,
    columns: 'xy',
    error: /no event columns: events\/ has no dataset p \(it holds: t, x, y;/,
  },
  {
    what: 'columns of different lengths',
    code: `f['events/t'] = t[:5]`,
    error: /the columns differ in length \(5 in events\/t, 10 in events\/x\)/,
  },
  {
    what: 'a two-dimensional column',
    code: `f['events/t'] = t.reshape(2, 5)`,
    error: /events\/t has 2 dimensions/,
  },
  {
    what: 'a group of more than 8 members in the newest format (dense link storage)',
    code: `f['events/t'] = t\n    [f.create_dataset('events/extra%d' % i, data=t) for i in range(9)]`,
    latest: true,
    error: /dense storage .* not read/,
  },
  {
    what: 'an unknown time unit',
    code: `f['events/t'] = t\n    f['events/t'].attrs['units'] = 'fortnights'`,
    error: /events\/t: time unit "fortnights" is not known/,
  },
];

test('HDF5 files outside what is read are refused, naming what', { skip: NO_H5PY }, (t) => {
  const dir = tempDir(t);
  py(`
t = np.arange(10, dtype=np.int64)
${REFUSED.map((r, i) => `with h5py.File(out + '/r${i}.h5', 'w'${r.latest ? ", libver='latest'" : ''}) as f:
    ${r.code}
    for k in '${r.columns ?? 'xyp'}':
        f['events/' + k] = np.arange(10, dtype=np.uint16)
`).join('\n')}
print('{}')`, dir);
  REFUSED.forEach((r, i) => {
    assert.throws(() => openRecording(path.join(dir, `r${i}.h5`)), r.error, r.what);
  });
});

// ------------------------------------------------------------ hostile files

test('damaged HDF5 files are refused with a reason, whatever the damage', { skip: NO_H5PY }, (t) => {
  const dir = tempDir(t);
  // A DSEC-like file of two B-tree levels, and where its structures are.
  const at = py(`
t = np.arange(20000, dtype=np.int64) * 10
with h5py.File(out + '/base.h5', 'w') as f:
    for k in 'txyp':
        f.create_dataset('events/' + k, data=t % 300 if k != 't' else t, chunks=(100,), compression='gzip')
with h5py.File(out + '/base.h5', 'r') as f:
    d = f['events/x']
    print(json.dumps({'header': h5py.h5o.get_info(d.id).addr, 'chunk': d.id.get_chunk_info(5).byte_offset,
                      'size': d.id.get_chunk_info(5).size}))`, dir);
  const base = fs.readFileSync(path.join(dir, 'base.h5'));
  assert.equal(readAll(path.join(dir, 'base.h5')).count, 20000);

  // The x column's chunk B-tree root (a chunk node of level 1).
  let root = -1;
  for (let i = base.indexOf('TREE'); i >= 0; i = base.indexOf('TREE', i + 4)) {
    if (base[i + 4] === 1 && base[i + 5] === 1) {
      root = i;
      break;
    }
  }
  assert.ok(root > 0);
  // The x column's header: its dataspace message (v1: 16-byte prefix, then
  // type 2 bytes, size 2, flags 1, reserved 3).
  const header = at.header;
  const firstMessage = header + 16;
  assert.equal(base.readUInt16LE(firstMessage), 1, 'the first message is the dataspace');

  const cases = [
    ['cut after the superblock', (b) => b.subarray(0, 200), /HDF5: .*(past the file's end|ends early)/],
    ['cut in the middle', (b) => b.subarray(0, b.length >> 1), /HDF5: /],
    ['cut before the last byte', (b) => b.subarray(0, b.length - 1), /HDF5: /],
    ['a B-tree node whose first child is itself', (b) => {
      b.writeBigUInt64LE(BigInt(root), root + 24 + 24);
      return b;
    }, /reaches the node at 0x[0-9a-f]+ twice/],
    ['a header continued into itself', (b) => {
      b.writeUInt16LE(0x10, firstMessage);
      b.writeBigUInt64LE(BigInt(firstMessage), firstMessage + 8);
      b.writeBigUInt64LE(BigInt(b.readUInt32LE(header + 8)), firstMessage + 16);
      return b;
    }, /(a cycle|too many)/],
    ['a dimension of 2^60 values', (b) => {
      b.writeBigUInt64LE(1n << 60n, firstMessage + 8 + 8);
      return b;
    }, /cannot be held in a file of|differ in length/],
    ['a chunk address past the end', (b) => {
      for (let i = base.indexOf('TREE'); i >= 0; i = base.indexOf('TREE', i + 4)) {
        if (base[i + 4] === 1 && base[i + 5] === 0) {
          b.writeBigUInt64LE(1n << 40n, i + 24 + 24);
          break;
        }
      }
      return b;
    }, /lies past the file's end/],
    ['a chunk that does not inflate', (b) => {
      b.fill(0x55, at.chunk, at.chunk + at.size);
      return b;
    }, /events\/x: the chunk at value 500 \(byte offset \d+\) does not inflate/],
    ['no superblock', (b) => {
      b.fill(0, 0, 8);
      b[0] = 0x89;
      return b;
    }, /not a recording of a known format/],
  ];
  for (const [what, damage, error] of cases) {
    const file = path.join(dir, 'damaged.h5');
    fs.writeFileSync(file, damage(Buffer.from(base)));
    assert.throws(() => openRecording(file), error, what);
  }
});

// ------------------------------------------------------------ writer

test('HDF5 writer: DSEC layout that h5py reads, ms_to_idx by its definition, extensible in place', { skip: NO_H5PY }, (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'out.h5');
  const n = 70000;
  const chunk = { t: new Float64Array(n), x: new Uint16Array(n), y: new Uint16Array(n), p: new Uint8Array(n) };
  for (let i = 0; i < n; i++) {
    // Bursts and gaps: several events per microsecond, quiet milliseconds.
    chunk.t[i] = 1_650_000_000_123_456 + Math.floor(i / 3) * 37 + (i > 40000 ? 5_000_000 : 0);
    chunk.x[i] = (i * 7) % 640;
    chunk.y[i] = (i * 13) % 480;
    chunk.p[i] = i % 5 === 0 ? 1 : 0;
  }
  const w = createRecording(file, { format: 'hdf5', width: 640, height: 480 });
  w.append({ t: chunk.t.subarray(0, 1234), x: chunk.x.subarray(0, 1234), y: chunk.y.subarray(0, 1234), p: chunk.p.subarray(0, 1234) });
  w.append({ t: chunk.t.subarray(1234), x: chunk.x.subarray(1234), y: chunk.y.subarray(1234), p: chunk.p.subarray(1234) });
  w.close();

  const got = py(`
with h5py.File(out + '/out.h5', 'r') as f:
    e = f['events']
    t = e['t'][...]
    ms = f['ms_to_idx'][...].astype(np.int64)
    # DSEC's definition: t[ms_to_idx[ms]] >= ms*1000 and t[ms_to_idx[ms] - 1] < ms*1000.
    ok = all(t[ms[m]] >= m * 1000 and (ms[m] == 0 or t[ms[m] - 1] < m * 1000) for m in range(len(ms)))
    res = {'keys': sorted(f.keys()), 'events': sorted(e.keys()),
           'dtypes': {k: e[k].dtype.str for k in e}, 'offset': [f['t_offset'].dtype.str, int(f['t_offset'][()])],
           'ms': [f['ms_to_idx'].dtype.str, len(ms), bool(ok)], 'compression': e['t'].compression,
           'size': {k: [f.attrs[k].dtype.str, int(f.attrs[k])] for k in f.attrs},
           'digest': digest(t + int(f['t_offset'][()]), e['x'][...], e['y'][...], e['p'][...])}
with h5py.File(out + '/out.h5', 'r+') as f:
    for k in 'txyp':
        d = f['events/' + k]
        d.resize((d.shape[0] + 2,))
        d[-2:] = d[-3]
with h5py.File(out + '/out.h5', 'r') as f:
    res['grown'] = int(f['events/x'].shape[0])
print(json.dumps(res))`, dir);
  assert.deepEqual(got.keys, ['events', 'ms_to_idx', 't_offset']);
  assert.deepEqual(got.events, ['p', 't', 'x', 'y']);
  assert.deepEqual(got.dtypes, { p: '|u1', t: '<i8', x: '<u2', y: '<u2' });
  assert.deepEqual(got.offset, ['<i8', 1_650_000_000_123_456]);
  const lastMs = Math.floor((chunk.t[n - 1] - chunk.t[0]) / 1000);
  assert.deepEqual(got.ms, ['<u8', lastMs + 1, true]);
  assert.equal(got.compression, 'gzip');
  assert.deepEqual(got.size, { width: ['<u2', 640], height: ['<u2', 480] });
  const back = openRecording(file);
  try {
    assert.deepEqual([back.width, back.height], [640, 480]);
  } finally {
    back.close();
  }
  assert.deepEqual(got.digest, { n, sha256: eventsSha256(chunk) });
  assert.equal(got.grown, n + 2);
});

test('HDF5 writer: convert to .h5 and back keeps every event; an empty recording writes an empty file that opens at its size', { skip: NO_H5PY }, (t) => {
  const dir = tempDir(t);
  const csv = path.join(dir, 'in.csv');
  fs.writeFileSync(csv, 't,x,y,p\n5,1,2,1\n5,3,4,0\n1005,0,0,1\n90000,9,8,0\n');
  const h5 = path.join(dir, 'in.h5');
  const r = spawnSync(process.execPath, [CLI, 'convert', csv, h5], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(readAll(h5).got, readAll(csv).got);

  const empty = path.join(dir, 'empty.h5');
  createRecording(empty, { format: 'hdf5', width: 10, height: 10 }).close();
  const seen = py(`
with h5py.File(out + '/empty.h5', 'r') as f:
    print(json.dumps([f['events/t'].shape[0], f['ms_to_idx'].shape[0], int(f['t_offset'][()])]))`, dir);
  assert.deepEqual(seen, [0, 0, 0]);
  const rec = openRecording(empty);
  try {
    assert.deepEqual([rec.width, rec.height, rec.eventCount, rec.readWindow().t.length], [10, 10, 0, 0]);
  } finally {
    rec.close();
  }
});
