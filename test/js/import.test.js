'use strict';
// Recordings made by other tools, played through the module's public
// functions: the real fixtures' exact figures, a long-window frame, the
// timeline, the raw on/off split, detection by content, refusals, and the
// replay camera at the file's own size.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, native, sim, tempDir, waitFor } = require('./helpers');

const real = path.join(root, 'test', 'fixtures', 'real');
const dir = tempDir('brevoxa-import-');

const files = [
  {
    name: 'davis240c_IMU_translBoxes.aedat', width: 240, height: 180, eventCount: 162771,
    startTimestampUs: 294976755, endTimestampUs: 297049406, on: 82944, off: 79827, x: [0, 239], y: [0, 179],
  },
  // Its data table holds only zeros: the figures are the packets' (also
  // unpacked with the lz4 command-line tool).
  {
    name: 'evl_davis346_streams.aedat4', width: 346, height: 260, eventCount: 6676,
    startTimestampUs: 1589163147368868, endTimestampUs: 1589163147538809, on: 3563, off: 3113, x: [14, 334], y: [8, 245],
  },
  {
    name: 'taro_test-02.txt', width: 240, height: 180, eventCount: 1224,
    startTimestampUs: 1645793388095964, endTimestampUs: 1645793388104036, on: 518, off: 706, x: [0, 233], y: [1, 179],
  },
];

test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
test.afterEach(() => native.shutdown());

// Pixel values of a playback frame: 0 nothing, 1 off, 2 on.
function pixelCounts(frame) {
  const counts = [0, 0, 0];
  for (const v of new Uint8Array(frame.buffer)) counts[v] += 1;
  return counts;
}

for (const f of files) {
  test(`${f.name}: figures, timeline and a long-window frame`, () => {
    const file = path.join(real, f.name);
    const opened = native.openPlayback(file);
    assert.deepEqual(opened, {
      eventFilePath: file, width: f.width, height: f.height,
      startTimestampUs: f.startTimestampUs, endTimestampUs: f.endTimestampUs, eventCount: f.eventCount,
    });
    const status = native.getPlaybackStatus();
    assert.equal(status.loaded, true);
    assert.equal(status.startTimestampUs, f.startTimestampUs);
    assert.equal(status.endTimestampUs, f.endTimestampUs);
    assert.equal(status.durationUs, f.endTimestampUs - f.startTimestampUs);

    const timeline = native.getPlaybackTimeline();
    const bins = timeline.filter((e) => !e.hasTrigger);
    assert.equal(bins.reduce((sum, b) => sum + b.eventCount, 0), f.eventCount);
    assert.equal(timeline.filter((e) => e.hasTrigger).length, 0);
    assert.ok(bins.every((b) => b.timestampUs > f.startTimestampUs && b.timestampUs <= f.endTimestampUs));

    native.setPlaybackAccumulation(5000000);
    native.setPlaybackState('pause', f.startTimestampUs);
    const frame = native.getLatestPlaybackFrame();
    assert.equal(frame.width, f.width);
    assert.equal(frame.height, f.height);
    const [, off, on] = pixelCounts(frame);
    assert.ok(on > 0 && off > 0, `both polarities shown (on ${on}, off ${off})`);
    assert.ok(on + off <= f.eventCount);
  });

  test(`${f.name}: every event once, with the exact on/off split`, () => {
    const r = sim.readRecording(path.join(real, f.name));
    assert.equal(r.width, f.width);
    assert.equal(r.height, f.height);
    assert.equal(r.eventCount, f.eventCount);
    assert.equal(r.events.length / 4, f.eventCount);
    let on = 0;
    const lo = [Infinity, Infinity];
    const hi = [-Infinity, -Infinity];
    let prev = -Infinity;
    for (let i = 0; i < r.events.length; i += 4) {
      const [t, x, y, p] = r.events.subarray(i, i + 4);
      assert.ok(t >= prev, 'time order');
      prev = t;
      on += p;
      lo[0] = Math.min(lo[0], x); hi[0] = Math.max(hi[0], x);
      lo[1] = Math.min(lo[1], y); hi[1] = Math.max(hi[1], y);
    }
    assert.deepEqual({ on, off: f.eventCount - on }, { on: f.on, off: f.off });
    assert.deepEqual([lo[0], hi[0]], f.x);
    assert.deepEqual([lo[1], hi[1]], f.y);
    assert.equal(r.events[0], f.startTimestampUs);
    assert.equal(r.events.at(-4), f.endTimestampUs);
  });
}

test('the format comes from the content, not the name', () => {
  // The text fixture under names of other formats, and CSV with a header.
  const text = fs.readFileSync(path.join(real, 'taro_test-02.txt'));
  for (const name of ['events.aedat4', 'events.raw', 'events.bvr', 'noextension']) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, text);
    assert.equal(native.openPlayback(file).eventCount, 1224, name);
  }
  const csv = path.join(dir, 'header.dat');
  fs.writeFileSync(csv, 'x,y,polarity,timestamp\n1,2,1,1.5\n3,4,-1,2.0000004\n');
  assert.deepEqual(native.openPlayback(csv), {
    eventFilePath: csv, width: 4, height: 5, startTimestampUs: 1500000, endTimestampUs: 2000000, eventCount: 2,
  });
  assert.deepEqual(Array.from(sim.readRecording(csv).events), [1500000, 1, 2, 1, 2000000, 3, 4, 0]);
});

test('refused files do not open', () => {
  const good = path.join(real, 'taro_test-02.txt');
  const cases = {
    'bad-line.txt': '1 2 3 1\n2 2 3 1\n3 x 3 1\n',
    'no-chip.aedat': Buffer.concat([Buffer.from('#!AER-DAT2.0\r\n# no chip class here\r\n'), Buffer.alloc(8, 1)]),
    'aedat1.aedat': '#!AER-DAT1.0\r\n',
    'binary.bin': Buffer.from([0, 1, 2, 3, 255, 254]),
  };
  for (const [name, content] of Object.entries(cases)) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, content);
    native.openPlayback(good);
    assert.throws(() => native.openPlayback(file), Error, name);
    assert.equal(native.getPlaybackStatus().loaded, false, name);
  }
});

test('a replay camera streams a real recording at its own size', async () => {
  for (const f of files) {
    sim.setSimulatedCameras([{ serial: 'REPLAY-1', replayPath: path.join(real, f.name) }]);
    const cam = native.openCamera('REPLAY-1');
    assert.equal(cam.width, f.width, f.name);
    assert.equal(cam.height, f.height, f.name);
    assert.equal(native.startLive(), true);
    const frame = await waitFor(() => {
      const fr = native.getLatestFrame();
      return fr && new Uint8Array(fr.buffer).some((v) => v !== 0) ? fr : null;
    }, { what: `a replayed frame of ${f.name}` });
    assert.equal(frame.width, f.width);
    assert.equal(frame.height, f.height);
    native.shutdown();
    sim.resetWorld();
  }
});

test('BREVOXA_SIM_REPLAY takes a file of another format at its own size', () => {
  const script = `const m = require(${JSON.stringify(root)});
    const c = m.openCamera('BVX-REPLAY-0001');
    console.log(JSON.stringify([c.width, c.height]));
    m.shutdown();`;
  for (const f of files) {
    const r = spawnSync(process.execPath, ['-e', script], {
      encoding: 'utf8', env: { ...process.env, BREVOXA_SIM_REPLAY: path.join(real, f.name) }, timeout: 60000,
    });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout.trim()), [f.width, f.height], f.name);
  }
});
