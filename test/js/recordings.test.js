'use strict';
// The recordings API: typed-array windows, chunked walks and writers, on our
// own format and on the real recordings among the fixtures.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const { root, tempDir } = require('./helpers');
const { openRecording, createRecording, WRITE_FORMATS } = require('../../lib/recordings');

const fixtures = path.join(root, 'test', 'fixtures', 'real');
const EPOCH = 1633953690975950; // a Unix-epoch time, as real files hold

// Events in time order with runs of equal times and both polarities.
function makeEvents(n, { width = 346, height = 260, t0 = EPOCH } = {}) {
  const t = new Float64Array(n);
  const x = new Uint16Array(n);
  const y = new Uint16Array(n);
  const p = new Uint8Array(n);
  let time = t0;
  for (let i = 0; i < n; i++) {
    if (i % 3 === 0) time += 1 + (i % 7);
    t[i] = time;
    x[i] = (i * 13) % width;
    y[i] = (i * 7) % height;
    p[i] = (i >> 1) & 1;
  }
  return { t, x, y, p };
}

function writeWith(file, format, events, { width = 346, height = 260, triggers } = {}) {
  const w = createRecording(file, { width, height, format });
  w.append({ ...events, triggers });
  w.close();
}

function slice(events, from, to) {
  const keep = [];
  for (let i = 0; i < events.t.length; i++) if (events.t[i] >= from && events.t[i] < to) keep.push(i);
  return {
    t: Array.from(keep, (i) => events.t[i]),
    x: Array.from(keep, (i) => events.x[i]),
    y: Array.from(keep, (i) => events.y[i]),
    p: Array.from(keep, (i) => events.p[i]),
  };
}

const plain = (w) => ({ t: Array.from(w.t), x: Array.from(w.x), y: Array.from(w.y), p: Array.from(w.p) });

test('a recording of our own format reports its header and reads windows as typed arrays', () => {
  const dir = tempDir();
  const file = path.join(dir, 'a.brec');
  const events = makeEvents(5000);
  const triggers = { t: [EPOCH + 100, EPOCH + 900], id: [2, 2], p: [1, 0] };
  writeWith(file, 'brevoxa', events, { triggers });
  const rec = openRecording(file);
  try {
    assert.strictEqual(rec.format, 'brevoxa');
    assert.deepStrictEqual([rec.width, rec.height, rec.eventCount, rec.triggerCount], [346, 260, 5000, 2]);
    assert.strictEqual(rec.startUs, events.t[0]);
    assert.strictEqual(rec.endUs, events.t[4999]);
    assert.strictEqual(rec.indexState, 'complete');
    // From inclusive, to exclusive, exact at microseconds of the epoch.
    const from = events.t[1200];
    const to = events.t[2400];
    const win = rec.readWindow(from, to);
    assert.ok(win.t instanceof Float64Array && win.x instanceof Uint16Array && win.p instanceof Uint8Array);
    assert.deepStrictEqual(plain(win), slice(events, from, to));
    const around = rec.readWindow(EPOCH + 100, EPOCH + 101);
    assert.deepStrictEqual([...around.triggers.t], [EPOCH + 100]);
    assert.deepStrictEqual([...around.triggers.id], [2]);
    assert.deepStrictEqual(plain(rec.readWindow(to, from)), { t: [], x: [], y: [], p: [] });
  } finally {
    rec.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.throws(() => rec.readWindow(), /recording is closed/);
});

test('every writable format reads back the same events and sensor size', () => {
  const dir = tempDir();
  // AEDAT 2.0 has 32-bit times: Unix-time stamps do not fit it.
  const byFormat = { default: makeEvents(3000), aedat2: makeEvents(3000, { t0: 1000 }) };
  try {
    for (const format of WRITE_FORMATS) {
      const file = path.join(dir, `round.${format}`);
      const events = byFormat[format] || byFormat.default;
      writeWith(file, format, events);
      const rec = openRecording(file);
      try {
        assert.deepStrictEqual([rec.width, rec.height, rec.eventCount], [346, 260, 3000], format);
        assert.deepStrictEqual(plain(rec.readWindow()), plain(events), format);
      } finally {
        rec.close();
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('chunks walk every event once in bounded chunks, also across a dense instant', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'burst.brec');
  const events = makeEvents(20000);
  // 5000 events in one microsecond, more than a chunk holds.
  for (let i = 10000; i < 15000; i++) events.t[i] = events.t[10000];
  for (let i = 15000; i < 20000; i++) events.t[i] = Math.max(events.t[i], events.t[10000] + 1 + (i - 15000));
  writeWith(file, 'brevoxa', events);
  const rec = openRecording(file);
  try {
    for (const maxEvents of [1, 700, 100000]) {
      const seen = { t: [], x: [], y: [], p: [] };
      let largest = 0;
      let span = [rec.startUs, rec.startUs];
      for await (const chunk of rec.chunks({ maxEvents })) {
        largest = Math.max(largest, chunk.t.length);
        // Spans follow each other; the pieces of one dense span share it.
        const next = chunk.fromUs === span[1] || (chunk.fromUs === span[0] && chunk.toUs === span[1]);
        assert.ok(next, `span ${chunk.fromUs}..${chunk.toUs} after ${span}`);
        span = [chunk.fromUs, chunk.toUs];
        for (const k of ['t', 'x', 'y', 'p']) seen[k].push(...chunk[k]);
      }
      assert.deepStrictEqual(seen, plain(events), `maxEvents ${maxEvents}`);
      assert.ok(largest <= maxEvents, `largest chunk ${largest} > ${maxEvents}`);
    }
    // A sub-range, cut exactly.
    const from = events.t[3000];
    const to = events.t[17000];
    let count = 0;
    for await (const chunk of rec.chunks({ fromUs: from, toUs: to, maxEvents: 999 })) count += chunk.t.length;
    assert.strictEqual(count, slice(events, from, to).t.length);
  } finally {
    rec.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('bad paths, unknown contents and bad arguments give clear errors', () => {
  const dir = tempDir();
  try {
    const junk = path.join(dir, 'junk.brec');
    fs.writeFileSync(junk, 'this is not a recording\n\x00\x01\x02');
    const cases = [
      [() => openRecording(path.join(dir, 'absent.brec')), /absent\.brec/],
      [() => openRecording(''), /needs a file path/],
      [() => openRecording(junk), /junk\.brec/],
      [() => createRecording(path.join(dir, 'x.avi'), { width: 10, height: 10, format: 'avi' }), /cannot write the format "avi"/],
      [() => createRecording(path.join(dir, 'x.brec'), { width: 0, height: 10, format: 'brevoxa' }), /width must be a whole number/],
      [() => createRecording(path.join(dir, 'no', 'such', 'x.brec'), { width: 10, height: 10, format: 'brevoxa' }), /x\.brec/],
    ];
    for (const [fn, message] of cases) assert.throws(fn, message);
    const w = createRecording(path.join(dir, 'order.brec'), { width: 10, height: 10, format: 'brevoxa' });
    assert.throws(() => w.append({ t: [5, 4], x: [0, 0], y: [0, 0], p: [0, 0] }), /time order/);
    assert.throws(() => w.append({ t: [5], x: [10], y: [0], p: [0] }), /outside the 10 x 10 sensor/);
    w.close();
    const rec = openRecording(path.join(dir, 'order.brec'));
    assert.throws(() => rec.readWindow(-1, 5), /fromUs must be a whole number/);
    rec.close();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Figures from the fixtures' README.
const REAL = [
  { file: 'aestream_davis.aedat4', format: 'aedat4', width: 346, height: 260, events: 117667, on: 72363, off: 45304, startUs: 1633953690975950, endUs: 1633953691105949 },
  { file: 'davis240c_IMU_translBoxes.aedat', format: 'aedat2', width: 240, height: 180, events: 162771, startUs: 294976755, endUs: 297049406 },
  { file: 'taro_test-02.txt', format: 'text', width: 240, height: 180, events: 1224, on: 518, off: 706, startUs: 1645793388095964, endUs: 1645793388104036 },
];

test('every writer refuses a path with a NUL byte and a FIFO, creating nothing', () => {
  const dir = tempDir();
  try {
    const fifo = path.join(dir, 'pipe');
    assert.strictEqual(require('node:child_process').spawnSync('mkfifo', [fifo]).status, 0);
    for (const format of WRITE_FORMATS) {
      // AEDAT 2.0 is written only for the sizes of jAER's chips.
      const size = format === 'aedat2' ? 128 : 4;
      assert.throws(() => createRecording(path.join(dir, `cut${format}\0tail`), { width: size, height: size, format }),
        /NUL|null bytes/, format);
      // In a child: a writer that opens the FIFO would block for good.
      const child = require('node:child_process').spawnSync(process.execPath, ['-e',
        `try { require(${JSON.stringify(path.join(root, 'lib', 'recordings.js'))}).createRecording(${JSON.stringify(fifo)},
          { width: ${size}, height: ${size}, format: ${JSON.stringify(format)} }); } catch (e) { console.log(e.message); }`],
      { encoding: 'utf8', timeout: 20000 });
      assert.strictEqual(child.signal, null, `${format}: createRecording blocked on a FIFO`);
      assert.match(child.stdout, /FIFO/, format);
    }
    assert.deepStrictEqual(fs.readdirSync(dir), ['pipe']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the real recordings read with their exact figures', async () => {
  for (const real of REAL) {
    const rec = openRecording(path.join(fixtures, real.file));
    try {
      assert.deepStrictEqual(
        [rec.format, rec.width, rec.height, rec.eventCount, rec.startUs, rec.endUs],
        [real.format, real.width, real.height, real.events, real.startUs, real.endUs], real.file);
      let on = 0;
      let off = 0;
      let maxX = 0;
      let maxY = 0;
      for await (const chunk of rec.chunks({ maxEvents: 10000 })) {
        for (let i = 0; i < chunk.t.length; i++) {
          if (chunk.p[i]) on++;
          else off++;
          maxX = Math.max(maxX, chunk.x[i]);
          maxY = Math.max(maxY, chunk.y[i]);
        }
      }
      assert.strictEqual(on + off, real.events, real.file);
      if (real.on !== undefined) assert.deepStrictEqual([on, off], [real.on, real.off], real.file);
      assert.ok(maxX < real.width && maxY < real.height, real.file);
    } finally {
      rec.close();
    }
  }
});

test('a damaged AEDAT 4.0 file we wrote is refused, never read as other events', () => {
  const dir = tempDir();
  try {
    const events = makeEvents(200000);
    const same = (w) => w.t.length === events.t.length && ['t', 'x', 'y', 'p'].every((k) => w[k].every((v, i) => v === events[k][i]));
    for (const compression of ['lz4', 'zstd']) {
      const file = path.join(dir, `damaged-${compression}.aedat4`);
      const w = createRecording(file, { width: 346, height: 260, format: 'aedat4', compression });
      w.append(events);
      w.close();
      const original = fs.readFileSync(file);
      let refused = 0;
      // One flipped bit at a time, spread over the packets; a byte that
      // carries no event (padding, say) may change nothing at all.
      for (let k = 1; k < 30; k++) {
        const bytes = Buffer.from(original);
        bytes[Math.floor((bytes.length * k) / 30)] ^= 0x10;
        fs.writeFileSync(file, bytes);
        let read = null;
        try {
          const rec = openRecording(file);
          try {
            read = rec.readWindow();
          } finally {
            rec.close();
          }
        } catch (error) {
          assert.match(error.message, /AEDAT 4\.0/);
          refused++;
        }
        if (read) assert.ok(same(read), `${compression}: a bit flipped at ${k}/30 read as other events`);
      }
      assert.ok(refused >= 20, `${compression}: only ${refused} of 29 damaged files refused`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
