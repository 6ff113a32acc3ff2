'use strict';
// Conformance of our readers on every real recording in test/fixtures/real:
// exact figures per file, each from the reading its format's own definition
// gives (the source named in the row), computed independently of our readers
// by test/reference/read_reference.py. Each row is checked through the
// recordings API and `brevoxa info --full`, and the reference reader is run
// again to show it still gives the committed figures.
//
// The event hash: SHA-256 over every event in file order, 13 bytes each:
// int64 t (us), uint16 x, uint16 y, uint8 p (1 ON, 0 OFF), little-endian.
// x counts columns from the left and y rows from the top, as the recordings
// API gives them (jAER's y counts from the bottom: row = sizeY - 1 - y).
//
// A row with `knownFailing` names a fault of our reader that these figures
// show; it runs as a todo until the fix lands. A row with `pending` is a
// format we do not read yet; its figures are ready for the reader.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root } = require('./helpers');
const { openRecording } = require('../../lib/recordings');

const real = path.join(root, 'test', 'fixtures', 'real');
const REFERENCE = path.join(root, 'test', 'reference', 'read_reference.py');
const CLI = path.join(root, 'bin', 'brevoxa.js');

const JAER_DAVIS = 'jAER DavisBaseCamera.java, class DavisEventExtractor (masks of DavisChip.java)';
const JAER_DVS128 = 'jAER DVS128.java, class Extractor';
const DV_PACKETS = 'DV event packets (EVTS) and trigger packets (TRIG), walked; the file data table is not read';
const TEXT_LINES = "the file's own lines ('t x y p', a first line 'height width' where present)";

// width/height null: the file states no sensor size (the reader's size must
// then hold every event). triggerSpanUs: first and last trigger pulse.
const ROWS = [
  {
    file: 'davis240c_IMU_translBoxes.aedat', format: 'aedat2', source: JAER_DAVIS,
    events: 162771, firstUs: 294976755, lastUs: 297049406, on: 82944, off: 79827, x: [0, 239], y: [0, 179],
    width: 240, height: 180, triggers: 0, triggerSpanUs: null,
    sha256: '417ddf2f4147444a7fb285d0064f684d4807e107c01663819b4976834c6eea8e',
  },
  {
    file: 'jaer_davis240c_header.aedat', format: 'aedat2', source: JAER_DAVIS,
    events: 0, firstUs: null, lastUs: null, on: 0, off: 0, x: null, y: null,
    width: 240, height: 180, triggers: 3, triggerSpanUs: [606348324, 606348324],
    sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
  },
  {
    file: 'jaer_dvs128_header.aedat', format: 'aedat2', source: JAER_DVS128,
    events: 4, firstUs: 606348324, lastUs: 606348324, on: 4, off: 0, x: [109, 109], y: [91, 91],
    width: 128, height: 128, triggers: 0, triggerSpanUs: null,
    sha256: 'd3bacce1dba3bab89501b634d08498f9d2fc03996eeaecf271e3158ee5156c8c',
  },
  {
    file: 'aestream_davis.aedat4', format: 'aedat4', source: DV_PACKETS,
    events: 117667, firstUs: 1633953690975950, lastUs: 1633953691105949, on: 72363, off: 45304, x: [0, 345], y: [0, 259],
    width: 346, height: 260, triggers: 0, triggerSpanUs: null,
    sha256: 'b76c70c59d56fab241605ae21b64c4df0736accb70c1cc9ad151f646a812c06a',
  },
  {
    file: 'evl_davis346_streams.aedat4', format: 'aedat4', source: DV_PACKETS,
    events: 6676, firstUs: 1589163147368868, lastUs: 1589163147538809, on: 3563, off: 3113, x: [14, 334], y: [8, 245],
    width: 346, height: 260, triggers: 0, triggerSpanUs: null,
    sha256: '702a99e10814b7c2de70b1b880dad0300970ba42897be598b218cd5d9649cbf0',
  },
  {
    file: 'evl_event.txt', format: 'text', source: TEXT_LINES,
    events: 17, firstUs: 0, lastUs: 5748, on: 0, off: 17, x: [30, 181], y: [9, 145],
    width: null, height: null, triggers: 0, triggerSpanUs: null,
    sha256: 'a0c9f3080fad420dea7b028dc8e9cfcc5211b0f7a3e5edb33849ed347f81317c',
  },
  {
    file: 'taro_test-02.txt', format: 'text', source: TEXT_LINES,
    events: 1224, firstUs: 1645793388095964, lastUs: 1645793388104036, on: 518, off: 706, x: [0, 233], y: [1, 179],
    width: 240, height: 180, triggers: 0, triggerSpanUs: null,
    sha256: '4b12bee33b0992ca947d2b70da30eb859084b51621ee8b763ea7016886db7624',
  },
  {
    // The same 17 events as evl_event.txt, but this file's x dataset holds the
    // text file's third column and its y the second: h5py's names decide.
    file: 'evl_event.hdf5', format: 'hdf5', source: 'h5py: group raw_events, datasets t (float64 s), x, y, p (bool)',
    events: 17, firstUs: 0, lastUs: 5748, on: 0, off: 17, x: [9, 145], y: [30, 181],
    width: null, height: null, triggers: 0, triggerSpanUs: null,
    sha256: '4d20687c994689308ccf809f012b8f276a1ba488c07078bb571b20162adc8c67',
    needs: ['h5py'],
  },
  {
    file: 'ncaltech101_faces_easy_0001.bin', format: 'nmnist',
    source: 'the dataset description (garrickorchard.com, N-Caltech101): x 39-32, y 31-24, p 23, t 22-0',
    events: 67445, firstUs: 6, lastUs: 299364, on: 33770, off: 33675, x: [0, 150], y: [0, 172],
    width: null, height: null, triggers: 0, triggerSpanUs: null,
    sha256: '317f9df00d2f248f749af51475f8d181af6742531eedbe03de335790030b9ce5',
  },
];

// Compressed AEDAT 4.0 packets need the reference reader's LZ4 module.
for (const row of ROWS) if (row.format === 'aedat4') row.needs = ['lz4.frame'];

const FIGURES = ['events', 'firstUs', 'lastUs', 'on', 'off', 'x', 'y', 'width', 'height', 'triggers', 'triggerSpanUs', 'sha256', 'source'];

function marks(row) {
  if (row.pending) return { skip: row.pending };
  if (row.knownFailing) return { todo: row.knownFailing };
  return {};
}

function range(lo, hi) {
  return lo > hi ? null : [lo, hi];
}

// Every event and trigger pulse a walk of the whole recording delivers.
async function walk(rec) {
  const hash = crypto.createHash('sha256');
  const seen = { events: 0, on: 0, off: 0, firstUs: null, lastUs: null, triggers: 0 };
  let [x0, x1, y0, y1, tr0, tr1] = [Infinity, -Infinity, Infinity, -Infinity, Infinity, -Infinity];
  for await (const chunk of rec.chunks({ maxEvents: 20000 })) {
    const n = chunk.t.length;
    const bytes = Buffer.alloc(n * 13);
    for (let i = 0; i < n; i++) {
      const at = i * 13;
      bytes.writeBigInt64LE(BigInt(chunk.t[i]), at);
      bytes.writeUInt16LE(chunk.x[i], at + 8);
      bytes.writeUInt16LE(chunk.y[i], at + 10);
      bytes.writeUInt8(chunk.p[i], at + 12);
      if (chunk.p[i]) seen.on++;
      else seen.off++;
      x0 = Math.min(x0, chunk.x[i]);
      x1 = Math.max(x1, chunk.x[i]);
      y0 = Math.min(y0, chunk.y[i]);
      y1 = Math.max(y1, chunk.y[i]);
    }
    hash.update(bytes);
    if (n && seen.firstUs === null) seen.firstUs = chunk.t[0];
    if (n) seen.lastUs = chunk.t[n - 1];
    seen.events += n;
    for (const t of chunk.triggers.t) {
      tr0 = Math.min(tr0, t);
      tr1 = Math.max(tr1, t);
      seen.triggers++;
    }
  }
  return { ...seen, x: range(x0, x1), y: range(y0, y1), triggerSpanUs: range(tr0, tr1), sha256: hash.digest('hex') };
}

function checkSize(row, width, height) {
  if (row.width !== null) {
    assert.deepEqual([width, height], [row.width, row.height], 'sensor size');
  } else if (row.events > 0) {
    assert.ok(width > row.x[1] && height > row.y[1], `sensor ${width} x ${height} holds every event`);
  }
}

// The reference reader needs numpy; h5py and lz4 only for their rows.
const python = (() => {
  for (const cmd of [process.env.PYTHON, 'python3', '/usr/bin/python3']) {
    if (cmd && spawnSync(cmd, ['-c', 'import numpy'], { timeout: 60000 }).status === 0) return cmd;
  }
  return null;
})();
const hasModule = (name) => spawnSync(python, ['-c', `import ${name}`], { timeout: 60000 }).status === 0;
const DEBIAN = { h5py: 'python3-h5py', 'lz4.frame': 'python3-lz4' };

function referenceSkip(row) {
  if (!python) return 'no python3 with numpy (Debian: python3-numpy)';
  const missing = (row.needs || []).find((m) => !hasModule(m));
  return missing ? `python3 has no ${missing} (Debian: ${DEBIAN[missing]})` : false;
}

test('the table holds every real recording', () => {
  const files = fs.readdirSync(real).filter((f) => f !== 'README.md' && !f.startsWith('.')).sort();
  assert.deepEqual(ROWS.map((r) => r.file).sort(), files);
});

for (const row of ROWS) {
  const file = path.join(real, row.file);

  test(`${row.file}: the recordings API`, marks(row), async () => {
    const rec = openRecording(file);
    try {
      if (row.format) assert.equal(rec.format, row.format);
      checkSize(row, rec.width, rec.height);
      assert.equal(rec.eventCount, row.events, 'eventCount');
      assert.equal(rec.triggerCount, row.triggers, 'triggerCount');
      if (row.events > 0) assert.deepEqual([rec.startUs, rec.endUs], [row.firstUs, row.lastUs], 'startUs, endUs');
      const seen = await walk(rec);
      const want = {};
      for (const key of Object.keys(seen)) want[key] = row[key];
      assert.deepEqual(seen, want);
    } finally {
      rec.close();
    }
  });

  test(`${row.file}: brevoxa info --full`, marks(row), () => {
    const r = spawnSync(process.execPath, [CLI, 'info', '--full', file], { encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, 0, r.stderr);
    const lines = Object.fromEntries(r.stdout.split('\n').filter(Boolean).map((l) => {
      const m = /^ {2}(.{10}) (.*)$/.exec(l);
      return [m[1].trim(), m[2]];
    }));
    if (row.format) assert.equal(lines.format, row.format);
    const [width, height] = lines.sensor.split(' x ').map(Number);
    checkSize(row, width, height);
    assert.equal(lines.events, String(row.events));
    assert.equal(lines.triggers, String(row.triggers));
    assert.equal(lines['on / off'], `${row.on} / ${row.off}`);
    if (row.events > 0) assert.deepEqual([lines.start, lines.end], [`${row.firstUs} us`, `${row.lastUs} us`]);
  });

  test(`${row.file}: the reference reader gives the committed figures`, { skip: referenceSkip(row) }, () => {
    const r = spawnSync(python, [REFERENCE, file], { encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout)[row.file];
    const want = {};
    for (const key of FIGURES) want[key] = row[key];
    assert.deepEqual(Object.fromEntries(FIGURES.map((k) => [k, got[k]])), want);
  });
}
