'use strict';
// The recordings API: typed-array windows, chunked walks and writers, on our
// own format and on the real recordings among the fixtures.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const { root, sim, tempDir } = require('./helpers');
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

test('a recording of our own format reports its header and reads windows as typed arrays', (t) => {
  const dir = tempDir(t);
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
  }
  assert.throws(() => rec.readWindow(), /recording is closed/);
});

test('every writable format reads back the same events and sensor size', (t) => {
  const dir = tempDir(t);
  const events = makeEvents(3000);
  for (const format of WRITE_FORMATS) {
    const file = path.join(dir, `round.${format}`);
    writeWith(file, format, events);
    const rec = openRecording(file);
    try {
      assert.deepStrictEqual([rec.width, rec.height, rec.eventCount], [346, 260, 3000], format);
      assert.deepStrictEqual(plain(rec.readWindow()), plain(events), format);
    } finally {
      rec.close();
    }
  }
});

test('chunks walk every event once in bounded chunks, also across a dense instant', async (t) => {
  const dir = tempDir(t);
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
  }
});

test('bad paths, unknown contents and bad arguments give clear errors', (t) => {
  const dir = tempDir(t);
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
  assert.throws(() => w.append({ t: [5, 4], x: [0, 0], y: [0, 0], p: [0, 0] }), /t 4 comes before 5/);
  assert.throws(() => w.append({ t: [5], x: [10], y: [0], p: [0] }), /x must be a whole number from 0 to 9 on the 10 x 10 sensor, not 10/);
  w.close();
  const rec = openRecording(path.join(dir, 'order.brec'));
  assert.throws(() => rec.readWindow(-1, 5), /fromUs must be a whole number/);
  rec.close();
});

// Figures from the fixtures' README.
const REAL = [
  { file: 'aestream_davis.aedat4', format: 'aedat4', width: 346, height: 260, events: 117667, on: 72363, off: 45304, startUs: 1633953690975950, endUs: 1633953691105949 },
  { file: 'evl_davis346_streams.aedat4', format: 'aedat4', width: 346, height: 260, events: 6676, on: 3563, off: 3113, startUs: 1589163147368868, endUs: 1589163147538809 },
  { file: 'davis240c_IMU_translBoxes.aedat', format: 'aedat2', width: 240, height: 180, events: 162771, startUs: 294976755, endUs: 297049406 },
  { file: 'taro_test-02.txt', format: 'text', width: 240, height: 180, events: 1224, on: 518, off: 706, startUs: 1645793388095964, endUs: 1645793388104036 },
];

test('every writer refuses a path with a NUL byte and a FIFO, creating nothing', (t) => {
  const dir = tempDir(t);
  const fifo = path.join(dir, 'pipe');
  assert.strictEqual(require('node:child_process').spawnSync('mkfifo', [fifo]).status, 0);
  for (const format of WRITE_FORMATS) {
    assert.throws(() => createRecording(path.join(dir, `cut${format}\0tail`), { width: 4, height: 4, format }),
      /NUL|null bytes/, format);
    // In a child: a writer that opens the FIFO would block for good.
    const child = require('node:child_process').spawnSync(process.execPath, ['-e',
      `try { require(${JSON.stringify(path.join(root, 'lib', 'recordings.js'))}).createRecording(${JSON.stringify(fifo)},
        { width: 4, height: 4, format: ${JSON.stringify(format)} }); } catch (e) { console.log(e.message); }`],
    { encoding: 'utf8', timeout: 20000 });
    assert.strictEqual(child.signal, null, `${format}: createRecording blocked on a FIFO`);
    assert.match(child.stdout, /FIFO/, format);
  }
  assert.deepStrictEqual(fs.readdirSync(dir), ['pipe']);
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

// A damaged packet is skipped and reported (as our own format skips a
// damaged block); damage the reader cannot pass refuses the file. Either
// way no event is ever read that the file did not hold, and reads never
// throw once the file is open.
test('a damaged AEDAT 4.0 file we wrote is refused or loses whole packets it reports, never read as other events', (t) => {
  const dir = tempDir(t);
  const events = makeEvents(200000);
  const PACKET = 10000; // the writer's events per packet
  // The packets of `events` that `w` holds, in order, each whole; null
  // when it holds anything else.
  const packetsKept = (w) => {
    let at = 0;
    let lost = 0;
    for (let first = 0; first < events.t.length; first += PACKET) {
      const whole = at + PACKET <= w.t.length &&
        ['t', 'x', 'y', 'p'].every((k) => { for (let i = 0; i < PACKET; i++) if (w[k][at + i] !== events[k][first + i]) return false; return true; });
      if (whole) at += PACKET;
      else lost++;
    }
    return at === w.t.length ? lost : null;
  };
  for (const compression of ['lz4', 'zstd']) {
    const file = path.join(dir, `damaged-${compression}.aedat4`);
    const w = createRecording(file, { width: 346, height: 260, format: 'aedat4', compression });
    w.append(events);
    w.close();
    const original = fs.readFileSync(file);
    // One flipped bit at a time, spread over the packets; a byte that
    // carries no event (padding, say) may change nothing at all.
    for (let k = 1; k < 30; k++) {
      const bytes = Buffer.from(original);
      bytes[Math.floor((bytes.length * k) / 30)] ^= 0x10;
      fs.writeFileSync(file, bytes);
      let rec;
      try {
        rec = openRecording(file);
      } catch (error) {
        assert.match(error.message, /AEDAT 4\.0/);
        continue;
      }
      try {
        const read = rec.readWindow();
        const lost = packetsKept(read);
        assert.notStrictEqual(lost, null, `${compression}: a bit flipped at ${k}/30 read as other events`);
        assert.strictEqual(rec.eventCount, read.t.length);
        if (lost > 0) assert.match(rec.indexState, new RegExp(`${lost} damaged packets? skipped \\(first at byte offset \\d+: `));
      } finally {
        rec.close();
      }
    }
  }
});

// Our own format may record a range (header rangeStart/rangeEnd) that cuts
// its records short (driver/FORMAT.md): startUs/endUs report it, and the
// defaults still read every event and pulse the file holds.
test('the defaults read every event and pulse, also past a recorded range that cuts them short', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'cut-short.brec');
  const events = [[1000, 1, 1, 1], [2000, 2, 2, 0], [3000, 3, 3, 1], [4000, 4, 4, 0]];
  const triggers = [[1, 500, 0], [0, 4500, 1]];
  sim.writeFixtureRecording(file, { width: 8, height: 8, events, triggers, startUs: 1500, endUs: 2500 });
  const rec = openRecording(file);
  try {
    assert.deepStrictEqual([rec.startUs, rec.endUs, rec.spanStartUs, rec.spanEndUs], [1500, 2500, 500, 4500]);
    const all = rec.readWindow();
    assert.deepStrictEqual(Array.from(all.t), [1000, 2000, 3000, 4000]);
    assert.deepStrictEqual(Array.from(all.triggers.t), [500, 4500]);
    const walked = [];
    const pulses = [];
    for await (const chunk of rec.chunks({ maxEvents: 1 })) {
      walked.push(...chunk.t);
      pulses.push(...chunk.triggers.t);
    }
    assert.deepStrictEqual([walked, pulses], [[1000, 2000, 3000, 4000], [500, 4500]]);
  } finally {
    rec.close();
  }
});

// Times reach JavaScript as numbers, safe integers up to 2^53 - 1: every
// reader refuses a later one at open rather than move or lose it.
test('a recording holding a time past 2^53 - 1 us is refused at open, one at 2^53 - 1 reads exactly', (t) => {
  const dir = tempDir(t);
  for (const [format, line] of [['text', (t) => `100 1 1 1\n${t} 2 2 0\n`], ['csv', (t) => `t,x,y,p\n100,1,1,1\n${t},2,2,0\n`]]) {
    const file = path.join(dir, `big.${format}`);
    fs.writeFileSync(file, line('9007199254740991'));
    const rec = openRecording(file);
    try {
      assert.deepStrictEqual(Array.from(rec.readWindow().t), [100, Number.MAX_SAFE_INTEGER]);
    } finally {
      rec.close();
    }
    fs.writeFileSync(file, line('9007199254740992'));
    assert.throws(() => openRecording(file), /holds a time of 9007199254740992 us, past 2\^53 - 1 us/);
  }
  const brec = path.join(dir, 'big.brec');
  sim.writeFixtureRecording(brec, { width: 8, height: 8, events: [[100, 1, 1, 1]], triggers: [[1, 2 ** 53, 0]] });
  assert.throws(() => openRecording(brec), /recording: holds a time of 9007199254740992 us, past 2\^53 - 1 us/);
});
