'use strict';
// The playback timeline made without the module's scan (recordingTimeline):
// from a file's block index and exact, against the module's own timeline
// (getPlaybackTimeline, the scan of openPlayback); a recording too large to
// scan at open, whose damaged block is then found and reported at play.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { root, native, tempDir } = require('./helpers');
const { writeGrid } = require('./playback-fixtures');
const { createRecording, recordingTimeline } = require('../../lib/recordings');
const { condenseTimeline } = require('../../viewer/timeline');

const dir = tempDir(test, 'brevoxa-playback-timeline-');
const real = path.join(root, 'test', 'fixtures', 'real');

test.afterEach(() => native.shutdown());

const plain = (bins) => ({
  bins: { t: Array.from(bins.t), c: Array.from(bins.c) },
  triggers: Array.from(bins.triggers.t, (t, i) => ({ t, id: bins.triggers.id[i] })),
});
const cumulative = (c) => c.reduce((out, v) => [...out, (out.at(-1) ?? 0) + v], []);

// A recording of our format of n events, event i at time timeOf(i), written
// in chunks (the writer's blocks hold at most 32768 events).
function writeDense(file, n, timeOf) {
  const w = createRecording(file, { format: 'brevoxa', width: 64, height: 64 });
  const chunk = 1 << 20;
  for (let at = 0; at < n; at += chunk) {
    const k = Math.min(chunk, n - at);
    const t = new Float64Array(k), x = new Uint16Array(k), y = new Uint16Array(k), p = new Uint8Array(k);
    for (let i = 0; i < k; i++) {
      t[i] = timeOf(at + i);
      x[i] = (at + i) % 64;
      y[i] = Math.floor((at + i) / 64) % 64;
      p[i] = i % 2;
    }
    w.append({ t, x, y, p });
  }
  w.close();
}

test('the exact timeline is the module\'s; the index\'s has its bins and spreads each block over the bins it crosses', async () => {
  // Fixtures of every kind of index: our format's footer, AEDAT 4.0
  // packets, the scans of AEDAT 2.0, text and N-Caltech101 files.
  const files = [
    writeGrid(dir, 'grid.brec', { fromUs: 1000000, toUs: 9000000, triggers: [[1, 2000000, 200], [0, 2500000, 3], [1, 3000000, 5]] }),
    path.join(dir, 'dense.brec'),
    ...['aestream_davis.aedat4', 'davis240c_IMU_translBoxes.aedat', 'evl_event.txt', 'ncaltech101_faces_easy_0001.bin']
      .map((name) => path.join(real, name)),
  ];
  // Ever denser: a block's events are not even over its time.
  writeDense(files[1], 300000, (i) => Math.floor(i ** 1.5 / 1000));
  for (const file of files) {
    const name = path.basename(file);
    native.openPlayback(file);
    const scanned = condenseTimeline(native.getPlaybackTimeline());
    const exact = await recordingTimeline(file, { exact: true });
    assert.equal(exact.exact, true, name);
    assert.deepEqual(plain(exact), scanned, name);
    const index = await recordingTimeline(file);
    assert.equal(index.exact, false, name);
    assert.deepEqual(Array.from(index.t), scanned.bins.t, name);
    assert.deepEqual(plain(index).triggers, scanned.triggers, name);
    // Up to each bin's end the counts differ by no more than the part of
    // the one block that crosses it (blocks of at most 65536 records).
    const [a, b] = [cumulative(Array.from(index.c)), cumulative(scanned.bins.c)];
    assert.equal(a.at(-1), b.at(-1), `${name}: every event counted`);
    a.forEach((v, i) => assert.ok(Math.abs(v - b[i]) <= 65536, `${name}: bin ${i}`));
  }
  // The dense file's blocks cross bins: its index counts are spread, not
  // exact, yet whole.
  const dense = await recordingTimeline(files[1]);
  native.openPlayback(files[1]);
  assert.notDeepEqual(Array.from(dense.c), condenseTimeline(native.getPlaybackTimeline()).bins.c);
});

test('a file that cannot be opened is refused with its reason; one without events has no bins', async () => {
  const garbage = path.join(dir, 'garbage.brec');
  fs.writeFileSync(garbage, 'not a recording');
  for (const exact of [false, true]) {
    await assert.rejects(recordingTimeline(garbage, { exact }), /cannot open recording .*garbage\.brec: not a recording of a known format/);
    await assert.rejects(recordingTimeline(path.join(dir, 'none.brec'), { exact }), /cannot open recording .*none\.brec/);
  }
  await assert.rejects(recordingTimeline(''), /needs a file path/);
  const text = path.join(dir, 'empty.txt');
  fs.writeFileSync(text, '8 8\n');
  for (const exact of [false, true]) {
    const bins = await recordingTimeline(text, { exact, onProgress: () => {} });
    assert.deepEqual([bins.t.length, bins.c.length, bins.triggers.t.length], [0, 0, 0]);
  }
});

test('a large recording opened with deferTimeline: its timeline is scanned when asked for, and a damaged block is reported when play reaches it', async () => {
  const file = path.join(dir, 'large.brec');
  writeDense(file, 9000000, (i) => Math.floor(i / 20));
  // One byte of a block's payload in the middle of the file: its checksum
  // no longer holds.
  const fd = fs.openSync(file, 'r+');
  const at = Math.floor(fs.fstatSync(fd).size / 2);
  const byte = Buffer.alloc(1);
  fs.readSync(fd, byte, 0, 1, at);
  byte[0] ^= 0x5a;
  fs.writeSync(fd, byte, 0, 1, at);
  fs.closeSync(fd);

  const script = `
    const native = require(${JSON.stringify(root)});
    const opened = native.openPlayback(${JSON.stringify(file)}, undefined, { deferTimeline: true });
    process.stderr.write('OPENED\\n');
    for (let t = opened.startTimestampUs; t < opened.endTimestampUs; t += 100000) native.setPlaybackState('pause', t);
    process.stderr.write('PLAYED\\n');
    const bins = native.getPlaybackTimeline().filter((e) => !e.hasTrigger);
    console.log(JSON.stringify({ eventCount: opened.eventCount, counts: bins.map((b) => b.eventCount) }));
    native.shutdown();`;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0, stderr);
  const [atOpen, atPlay] = stderr.split('OPENED\n');
  assert.doesNotMatch(atOpen, /damaged|found when read/, 'the open reads no block for the timeline');
  assert.match(atPlay.split('PLAYED\n')[0], /large\.brec: .*found when read/, 'play reports the damaged block');
  const { eventCount, counts } = JSON.parse(stdout);
  const exact = await recordingTimeline(file, { exact: true });
  assert.deepEqual(counts, Array.from(exact.c), 'the timeline asked for is the exact one');
  const kept = counts.reduce((a, b) => a + b, 0);
  assert.ok(kept < eventCount && kept >= eventCount - 32768, `the damaged block's events are not counted (${kept} of ${eventCount})`);
});
