'use strict';
// The viewer server's messages of a recording's other streams: the counts
// and the IMU samples reduced (playback-streams), and a grey frame only to
// a tab that does not hold it (playbackGreyFrame).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const WebSocket = require('ws');

const { native, sim, tempDir, waitFor } = require('./helpers');
const { startViewer } = require('../../viewer/server');
const { ImuReducer } = require('../../viewer/streams');
const { openRecording } = require('../../lib/recordings');

const quietLog = { log() {}, warn() {}, error() {} };
const DAVIS = 'aestream_davis.aedat4';

function connect(app) {
  const ws = new WebSocket(`ws://127.0.0.1:${app.port}/ws`, { origin: `http://127.0.0.1:${app.port}` });
  ws.texts = [];
  ws.on('message', (data, isBinary) => {
    if (!isBinary) ws.texts.push(JSON.parse(data.toString()));
  });
  let nextId = 1;
  ws.request = async (type, args = {}) => {
    const id = nextId++;
    ws.send(JSON.stringify({ ...args, type, id }));
    return waitFor(() => ws.texts.find((m) => m.type === 'reply' && m.id === id), { what: `reply to ${type}`, timeoutMs: 20000 });
  };
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

test('IMU samples fold into columns of min and max; no more samples than columns stay as they are', () => {
  const n = 1000;
  const t = Float64Array.from({ length: n }, (_, i) => 1000 + i);
  const wave = (k) => Float32Array.from({ length: n }, (_, i) => ((i * k) % 17) - 8);
  const imu = { t, ax: wave(1), ay: wave(3), az: wave(5), gx: wave(7), gy: wave(11), gz: wave(13) };
  const part = (a, b) => Object.fromEntries(Object.entries(imu).map(([k, v]) => [k, v.subarray(a, b)]));
  // Ten columns over [1000, 1999]: column c holds samples 100c .. 100c + 99.
  const folded = new ImuReducer(1000, 1999, n, 10);
  // In two reads that split a column, as chunks() may.
  folded.add(part(0, 450));
  folded.add(part(450, n));
  const r = folded.result();
  assert.equal(r.count, n);
  assert.deepEqual(r.t, [1050, 1150, 1250, 1350, 1450, 1550, 1650, 1750, 1850, 1950]);
  for (const c of ['ax', 'gz']) {
    for (let col = 0; col < 10; col++) {
      const values = [...imu[c].subarray(col * 100, col * 100 + 100)];
      assert.deepEqual([r.min[c][col], r.max[c][col]], [Math.min(...values), Math.max(...values)], `${c} column ${col}`);
    }
  }
  const raw = new ImuReducer(1000, 1999, 3, 10);
  raw.add(part(0, 3));
  assert.deepEqual(raw.result().t, [1000, 1001, 1002]);
  assert.deepEqual(raw.result().min.ay, raw.result().max.ay);
});

test('a DAVIS recording\'s streams reach the page; a frame is sent only to a tab that lacks it', { timeout: 60000 }, async (t) => {
  sim.resetWorld();
  sim.setSimulatedCameras([]);
  const dir = tempDir(t, 'brevoxa-viewer-streams-');
  fs.copyFileSync(path.join(__dirname, '..', 'fixtures', 'real', DAVIS), path.join(dir, DAVIS));
  sim.writeFixtureRecording(path.join(dir, 'plain.brec'), { width: 8, height: 8, events: [[0, 1, 1, 1], [1000, 2, 2, 0]] });
  const rec = openRecording(path.join(dir, DAVIS));
  const whole = rec.readWindow();
  rec.close();
  const app = await startViewer({ native, port: 0, recordingsDir: dir, log: quietLog, autoStart: false });
  t.after(async () => {
    await app.close();
    native.shutdown();
  });
  const ws = await connect(app);
  t.after(() => ws.close());

  assert.equal((await ws.request('openPlayback', { name: DAVIS })).ok, true);
  const { streams } = await waitFor(() => ws.texts.find((m) => m.type === 'playback-streams'), { what: 'playback-streams', timeoutMs: 20000 });
  assert.deepEqual([streams.imuCount, streams.frameCount, streams.frameWidth, streams.frameHeight], [130, 3, 346, 260]);
  // 130 samples, fewer than the columns: each its own, as the file holds it.
  assert.equal(streams.imu.count, 130);
  assert.deepEqual(streams.imu.t, [...whole.imu.t]);
  assert.equal(streams.imu.min.gx[7], Number(whole.imu.gx[7].toPrecision(5)));

  const frame = async (atUs, have) => (await ws.request('playbackGreyFrame', { atUs, have })).result;
  const times = whole.frames.map((f) => f.t);
  const before = await frame(times[0] - 1);
  assert.deepEqual(before, { index: -1, count: 3, fromUs: null, untilUs: times[0] });
  const second = await frame(times[1] + 5000);
  assert.deepEqual([second.index, second.fromUs, second.untilUs, second.t, second.width, second.height], [1, times[1], times[2], times[1], 346, 260]);
  assert.deepEqual(Buffer.from(second.pixels, 'base64'), Buffer.from(whole.frames[1].pixels));
  // Held already: the span only.
  assert.deepEqual(await frame(times[1] + 9000, 1), { index: 1, count: 3, fromUs: times[1], untilUs: times[2] });
  const last = await frame(times[2] + 1e9, 1);
  assert.deepEqual([last.index, last.untilUs, Buffer.from(last.pixels, 'base64').equals(Buffer.from(whole.frames[2].pixels))], [2, null, true]);
  const bad = await ws.request('playbackGreyFrame', { atUs: 'soon' });
  assert.deepEqual([bad.ok, bad.error], [false, 'atUs must be a time in microseconds']);

  // A zoomed view's samples, folded over the view alone.
  const from = whole.imu.t[10];
  const zoomed = await ws.request('playbackImu', { fromUs: from, toUs: from + 20000 });
  assert.equal(zoomed.ok, true, zoomed.error);
  assert.equal(zoomed.result.count, whole.imu.t.filter((t) => t >= from && t < from + 20000).length);
  assert.equal(zoomed.result.max.gx[0], Number(whole.imu.gx[10].toPrecision(5)));

  // The viewer's export draws them too.
  const exported = await ws.request('exportRange', { kind: 'png', fromUs: whole.t[0], toUs: whole.t[0] + 50000, frames: true });
  assert.equal(exported.ok, true, exported.error);
  const end = await waitFor(() => ws.texts.find((m) => m.type === 'export' && m.export.state !== 'running'), { what: 'the export', timeoutMs: 30000 });
  assert.deepEqual([end.export.state, end.export.result], ['done', { frames: 2 }]);
  const pictures = fs.readdirSync(path.join(dir, exported.result.name));
  assert.equal(pictures.length, 2);
  // RGBA (colour type 6), not the three-colour palette of events alone.
  assert.equal(fs.readFileSync(path.join(dir, exported.result.name, pictures[0]))[25], 6);

  // Events alone: no message, and frames are refused with the reason.
  const seen = ws.texts.length;
  assert.equal((await ws.request('openPlayback', { name: 'plain.brec' })).ok, true);
  await waitFor(() => app.viewer.playback?.name === 'plain.brec' && app.viewer.playback.streams, { what: 'the streams read', timeoutMs: 20000 });
  assert.deepEqual(app.viewer.playback.streams, { imuCount: 0, frameCount: 0, imu: null, frameWidth: 0, frameHeight: 0 });
  assert.equal(ws.texts.slice(seen).some((m) => m.type === 'playback-streams'), false);
  const none = await ws.request('playbackGreyFrame', { atUs: 500 });
  assert.deepEqual([none.ok, none.error], [false, 'plain.brec holds no frames']);
  const noImu = await ws.request('playbackImu', { fromUs: 0, toUs: 1000 });
  assert.deepEqual([noImu.ok, noImu.error], [false, 'plain.brec holds no IMU samples, or they are still being read']);
});
