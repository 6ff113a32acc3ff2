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
const dir = tempDir(test, 'brevoxa-import-');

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

// ------------------------------------------------ AEDAT 2.0 as jAER reads it

const { openRecording } = require(path.join(root, 'lib', 'recordings.js'));
const CLI = path.join(root, 'bin', 'brevoxa.js');

// The records after a jAER header: the data starts after the last '#' line.
function aedat2Records(bytes) {
  let at = 0;
  while (at < bytes.length && bytes[at] === 0x23) at = bytes.indexOf(0x0a, at) + 1;
  const records = [];
  for (; at + 8 <= bytes.length; at += 8) records.push([bytes.readUInt32BE(at), bytes.readUInt32BE(at + 4)]);
  return records;
}

// The source of truth is jAER's own extractor of each chip class. x is
// jAER's (mirrored) x; jAER draws y = 0 at the bottom and our frames count
// rows from the top, so the row is sizeY - 1 - jAER's y.
const jaer = {
  // DavisBaseCamera.java, class DavisEventExtractor (DAVIS240C is a DAVIS240BaseCamera).
  DAVIS240C(address) {
    if (address & 0x80000000) return null; // APS or IMU (DavisChip.ADDRESS_TYPE_APS / _IMU)
    if (address & 0x400) return 'special'; // DavisChip.EXTERNAL_INPUT_EVENT_ADDR
    const x = 239 - ((address >>> 12) & 0x3ff);
    const y = (address >>> 22) & 0x1ff;
    return [x, 179 - y, (address >>> 11) & 1];
  },
  // DVS128.java, class Extractor.
  DVS128(address) {
    if (address & 0x80008000) return 'special'; // SYNC_EVENT_BITMASK | BasicEvent.SPECIAL_EVENT_BIT_MASK
    const x = 127 - ((address & 0xfe) >>> 1);
    const y = (address & 0x7f00) >>> 8;
    return [x, 127 - y, (1 - address) & 1];
  },
};

for (const [name, chip, figures] of [
  ['davis240c_IMU_translBoxes.aedat', 'DAVIS240C', { events: 162771, triggers: 0, first: [294976755, 83, 143, 0] }],
  ['jaer_dvs128_header.aedat', 'DVS128', { events: 4, triggers: 0, first: [606348324, 109, 91, 1] }],
  ['jaer_davis240c_header.aedat', 'DAVIS240C', { events: 0, triggers: 3, first: null }],
]) {
  test(`${name}: every record as jAER's ${chip} extractor reads it`, () => {
    const expected = { t: [], x: [], y: [], p: [] };
    const triggers = [];
    for (const [address, t] of aedat2Records(fs.readFileSync(path.join(real, name)))) {
      const e = jaer[chip](address);
      if (e === 'special') triggers.push(t);
      else if (e) {
        expected.t.push(t);
        expected.x.push(e[0]);
        expected.y.push(e[1]);
        expected.p.push(e[2]);
      }
    }
    const rec = openRecording(path.join(real, name));
    try {
      const w = rec.readWindow(0, 2 ** 53);
      assert.equal(w.t.length, figures.events);
      assert.deepEqual(Array.from(w.t), expected.t);
      assert.deepEqual(Array.from(w.x), expected.x);
      assert.deepEqual(Array.from(w.y), expected.y);
      assert.deepEqual(Array.from(w.p), expected.p);
      assert.deepEqual(Array.from(w.triggers.t), triggers);
      assert.equal(rec.triggerCount, figures.triggers);
      if (figures.first) assert.deepEqual([w.t[0], w.x[0], w.y[0], w.p[0]], figures.first);
    } finally {
      rec.close();
    }
  });
}

test('AEDAT 2.0 without a chip class opens with the chip or sensor option, and its refusal names them', () => {
  // As a simulator writes it: DAVIS addresses, no AEChip line.
  const davis = (x, y, p) => ((y << 22) | (x << 12) | (p << 11)) >>> 0;
  const body = Buffer.alloc(24);
  [[davis(0, 0, 1), 100], [davis(345, 259, 0), 101], [davis(10, 20, 1), 102]].forEach(([a, t], i) => {
    body.writeUInt32BE(a, i * 8);
    body.writeUInt32BE(t, i * 8 + 4);
  });
  const file = path.join(dir, 'simulated.aedat');
  fs.writeFileSync(file, Buffer.concat([Buffer.from('#!AER-DAT2.0\r\n# written by a simulator\r\n'), body]));

  assert.throws(() => openRecording(file), /no chip class .*give the chip or the sensor size \(open option chip or sensor, --chip or --sensor\)/);
  assert.throws(() => native.openPlayback(file), Error);
  for (const options of [{ sensor: { width: 346, height: 260 } }, { chip: 'DAVIS346' }, { chip: 'eu.seebetter.ini.chips.davis.Davis346B' }]) {
    const rec = openRecording(file, options);
    try {
      assert.deepEqual([rec.width, rec.height, rec.eventCount], [346, 260, 3], JSON.stringify(options));
      const w = rec.readWindow();
      assert.deepEqual(Array.from(w.x), [345, 0, 335]);
      assert.deepEqual(Array.from(w.y), [259, 0, 239]);
      assert.match(rec.indexState, /no chip class in the header: read as DAVIS addresses at 346 x 260/);
    } finally {
      rec.close();
    }
  }
  assert.throws(() => openRecording(file, { chip: 'DVS640' }), /the chip option "DVS640" is not a known chip/);
  assert.throws(() => openRecording(file, { sensor: { width: 9000, height: 10 } }),
    /AEDAT 2.0: sensor size 9000 x 10 is larger than the largest supported, 8192 x 8192/);
  assert.throws(() => openRecording(file, { sensor: { width: 346 } }), TypeError);

  const cli = (...args) => spawnSync(process.execPath, [CLI, ...args], { encoding: 'utf8', timeout: 60000 });
  const refused = cli('info', file);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /--chip or --sensor/);
  const opened = cli('info', '--sensor', '346x260', file);
  assert.equal(opened.status, 0, opened.stderr);
  assert.match(opened.stdout, /sensor {5}346 x 260/);
  assert.match(opened.stdout, /events {5}3/);
  assert.equal(cli('info', '--chip', 'DVS128', file).status, 0);
  const bad = cli('info', '--sensor', '65535x65535', file);
  assert.equal(bad.status, 2);
  assert.match(bad.stderr, /--sensor must be WIDTHxHEIGHT, each from 1 to 8192/);
  const converted = path.join(dir, 'simulated.csv');
  const convert = cli('convert', file, converted, '--chip', 'DAVIS346');
  assert.equal(convert.status, 0, convert.stderr);
  assert.equal(fs.readFileSync(converted, 'utf8'), 't,x,y,p\n# sensor 346 260\n100,345,259,1\n101,0,0,0\n102,335,239,1\n');
});

// Our format holds sensors to 8192 x 8192, so a player's frames stay within
// 64 MiB; an imported file claiming more is refused at open, not allocated.
test('imported sensors larger than 8192 x 8192 are refused at open', () => {
  const le = (values) => {
    const b = Buffer.alloc(values.length * 4);
    values.forEach((v, i) => b.writeUInt32LE(v >>> 0, i * 4));
    return b;
  };
  const cases = {
    // 35 bytes: the size line of a 4.3 GB frame.
    'huge.txt': [Buffer.from('65535 65535\n1 0 0 1\n2 1 1 0\n3 2 2 1'), /text: line 1: the sensor size 65535 65535 is larger than 8192 x 8192/],
    // A source that names no sensor: the size comes from the events, x up to 32767.
    'huge.aedat3': [Buffer.concat([
      Buffer.from('#!AER-DAT3.1\r\n#Format: RAW\r\n#Source 1: Simulated\r\n#!END-HEADER\r\n'),
      le([0x00010001, 8, 4, 0, 1, 1, 1]).subarray(0, 28),
      le([(32767 << 17) | 1, 10]),
    ]), /AEDAT 3\.1: sensor size 32768 x 1 is larger than the largest supported, 8192 x 8192/],
  };
  for (const [name, [content, message]] of Object.entries(cases)) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, content);
    assert.throws(() => openRecording(file), message, name);
    native.openPlayback(path.join(real, 'taro_test-02.txt'));
    assert.throws(() => native.openPlayback(file), Error, name);
    assert.equal(native.getPlaybackStatus().loaded, false, name);
  }
  assert.equal(cases['huge.txt'][0].length, 35);
});
