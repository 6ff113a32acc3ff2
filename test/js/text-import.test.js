'use strict';
// Text and CSV event files as other tools write them, through the recordings
// API, the playback functions and the command line: a last line without its
// newline, seconds with exponents, pandas' index column, the time unit, and
// files beside recordings that are none (prose, Git LFS pointers, a hostile
// size line).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root, native, tempDir } = require('./helpers');
const { openRecording } = require('../../lib/recordings');

const real = path.join(root, 'test', 'fixtures', 'real');
const CLI = path.join(root, 'bin', 'brevoxa.js');
const NOT_A_RECORDING = 'not a recording of a known format (brevoxa, AEDAT 4.0, 3.1 or 2.0, text or CSV event list, NumPy .npy or .npz, HDF5, N-MNIST / N-Caltech101 .bin)';
const dir = tempDir('brevoxa-text-');

test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
test.afterEach(() => native.shutdown());

function write(name, content) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, content);
  return file;
}

function events(file, options) {
  const rec = openRecording(file, options);
  try {
    const w = rec.readWindow();
    const rows = [];
    for (let i = 0; i < w.t.length; i++) rows.push([w.t[i], w.x[i], w.y[i], w.p[i]]);
    return { rec, rows };
  } finally {
    rec.close();
  }
}

function run(args) {
  const r = spawnSync(process.execPath, [CLI, ...args], { encoding: 'utf8', timeout: 60000 });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// The repository's own description of the file (test/fixtures/real/README.md):
// 17 events, x up to 181, y up to 145, t from 0 to 0.005748 s, and no newline
// after the last line.
test('evl_event.txt: the last line without its newline is read', () => {
  const file = path.join(real, 'evl_event.txt');
  assert.notEqual(fs.readFileSync(file).at(-1), 0x0a);
  const { rec, rows } = events(file);
  assert.equal(rec.format, 'text');
  assert.equal(rec.eventCount, 17);
  assert.deepEqual([rec.width, rec.height], [182, 146]);
  assert.deepEqual([rec.startUs, rec.endUs], [0, 5748]);
  assert.deepEqual(rows.at(-1), [5748, 181, 74, 0]);
  assert.deepEqual(rows[1], [780, 158, 59, 0]); // 0.000779999 s to the nearest µs
  assert.equal(rec.indexState, 'built at open; times read as seconds (decimal point)');
  assert.equal(native.openPlayback(file).eventCount, 17);
});

// Python's csv module writing floats as repr() prints them (4e-06), and a
// nameless first column as pandas' DataFrame.to_csv() writes its index.
test('seconds as Python writes them, with a pandas-style index column', (t) => {
  const python = spawnSync('python3', ['--version']);
  if (python.error || python.status !== 0) {
    t.skip('python3 is not installed');
    return;
  }
  const ticks = [0, 1, 4, 15, 99, 1234567, 1645793388095964];
  const file = path.join(dir, 'python.csv');
  const script = `import csv, sys
w = csv.writer(open(sys.argv[1], 'w', newline=''))
w.writerow(['', 't', 'x', 'y', 'p'])
for i, k in enumerate(${JSON.stringify(ticks)}):
    w.writerow([i, k / 1e6, i, 2 * i, i % 2])
`;
  const r = spawnSync('python3', ['-c', script, file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, /^,t,x,y,p\r\n0,0\.0,0,0,0\r\n1,1e-06,1,2,1\r\n2,4e-06,/);
  const { rec, rows } = events(file);
  assert.equal(rec.format, 'csv');
  assert.deepEqual(rows, ticks.map((k, i) => [k, i, 2 * i, i % 2]));
  assert.equal(rec.indexState, 'built at open; times read as seconds (decimal point)');
});

test('timeUnit reads decimal milliseconds; the unit is in the index state', () => {
  const file = write('ms.csv', 't,x,y,p\n0.5,1,2,1\n1.25,3,4,0\n40.5,5,6,1\n');
  assert.deepEqual(events(file).rows.map((r) => r[0]), [500000, 1250000, 40500000]);
  const { rec, rows } = events(file, { timeUnit: 'ms' });
  assert.deepEqual(rows.map((r) => r[0]), [500, 1250, 40500]);
  assert.equal(rec.indexState, 'built at open; times read as milliseconds (as asked)');
  for (const timeUnit of ['min', 'MS', 1000, null]) {
    assert.throws(() => openRecording(file, { timeUnit }), TypeError, String(timeUnit));
  }
  assert.throws(() => openRecording(file, 'ms'), TypeError);

  const info = run(['info', '--time-unit', 'ms', file]);
  assert.equal(info.code, 0, info.err);
  assert.match(info.out, /start {6}500 us\n {2}end {8}40500 us\n/);
  assert.match(info.out, /index {6}built at open; times read as milliseconds \(as asked\)/);
  const bad = run(['info', '--time-unit', 'minutes', file]);
  assert.equal(bad.code, 2);
  assert.match(bad.err, /unknown time unit "minutes" \(one of auto, us, ms, s, ns\)/);

  const out = path.join(dir, 'ms.brec');
  const converted = run(['convert', '--time-unit', 'ms', file, out]);
  assert.equal(converted.code, 0, converted.err);
  assert.deepEqual(events(out).rows.map((r) => r[0]), [500, 1250, 40500]);
});

// The size comment "# sensor WIDTH HEIGHT", before or after the header (our
// CSV writer puts it after).
test('a CSV whose size is in a leading comment', () => {
  for (const head of ['# sensor 320 240\nt,x,y,p\n', 't,x,y,p\n# sensor 320 240\n']) {
    const file = write('commented.csv', `${head}10,12,34,1\n`);
    const { rec, rows } = events(file);
    assert.deepEqual([rec.format, rec.width, rec.height], ['csv', 320, 240], head);
    assert.deepEqual(rows, [[10, 12, 34, 1]]);
  }
});

test('files beside recordings that are none say what they are', () => {
  const cases = [
    ['README', '# Recordings\n\nThese were recorded with a DAVIS346; x and y are pixels.\n', NOT_A_RECORDING],
    ['README.txt', 'Event recordings of the lab, 2021.\n', NOT_A_RECORDING],
    // A clone without git-lfs holds git-lfs's pointer in place of the file.
    ['events.csv', 'version https://git-lfs.github.com/spec/v1\n'
      + 'oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\nsize 52428800\n',
    'a Git LFS pointer, not the recording: run "git lfs pull" in its repository to fetch it (52428800 bytes)'],
  ];
  for (const [name, content, reason] of cases) {
    const file = write(name, content);
    assert.throws(() => openRecording(file), { message: `cannot open recording ${file}: ${reason}` }, name);
    assert.throws(() => native.openPlayback(file), Error, name);
  }
});

// 35 bytes that asked for a 65535 x 65535 frame (4.3 GB) when played.
test('a size line past 8192 x 8192 is refused before any frame', () => {
  const file = write('huge.txt', '65535 65535\n1 65534 65534 1\n2 0 0 1');
  assert.equal(fs.statSync(file).size, 35);
  const reason = 'text: line 1: the sensor size 65535 65535 is larger than 8192 x 8192: "65535 65535"';
  assert.throws(() => openRecording(file), { message: `cannot open recording ${file}: ${reason}` });
  assert.throws(() => native.openPlayback(file), Error);
  assert.equal(native.getPlaybackStatus().loaded, false);
});
