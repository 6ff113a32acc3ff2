'use strict';
// The viewer's server: recordings confined to their folder, foreign origins
// refused, bad messages answered without harm, frames pushed without a
// queue for a slow tab.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const WebSocket = require('ws');

const { native, sim, tempDir, waitFor, sleep } = require('./helpers');
const { startViewer } = require('../../viewer/server');
const { RecordingsFolder } = require('../../viewer/recordings');
const { decodeFrame, HEADER_BYTES } = require('../../viewer/frames');

const quietLog = { log() {}, warn() {}, error() {} };
const SERIAL = 'BVX-VIEWER-TEST';

// A client that keeps every text message and counts frames.
// `origin: null` sends no Origin header.
function connect(app, { origin = `http://127.0.0.1:${app.port}`, host } = {}) {
  const headers = host ? { host } : {};
  if (origin === null) origin = undefined;
  const ws = new WebSocket(`ws://127.0.0.1:${app.port}/ws`, { origin, headers });
  ws.texts = [];
  ws.frames = [];
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      const f = decodeFrame(data);
      ws.frames.push({ sequence: f.sequence, kind: f.kind, width: f.width, height: f.height, lit: f.pixels.some((v) => v !== 0) });
    } else {
      ws.texts.push(JSON.parse(data.toString()));
    }
  });
  ws.opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
  let nextId = 1;
  ws.request = async (type, args = {}) => {
    const id = nextId++;
    ws.send(JSON.stringify({ ...args, type, id }));
    return waitFor(() => ws.texts.find((m) => m.type === 'reply' && m.id === id), { what: `reply to ${type}` });
  };
  return ws;
}

async function withViewer(fn, opts = {}) {
  const dir = tempDir('brevoxa-viewer-');
  const app = await startViewer({ native, port: 0, recordingsDir: dir, log: quietLog, ...opts });
  try {
    await fn(app, dir);
  } finally {
    await app.close();
    native.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test.before(() => {
  sim.resetWorld();
  sim.setSimulatedCameras([{ serial: SERIAL, width: 1280, height: 720, eventRate: 2e6 }]);
});
test.after(() => {
  native.shutdown();
  sim.resetWorld();
});

test('recording names resolve only to files directly inside the folder', () => {
  const dir = tempDir('brevoxa-viewer-folder-');
  const outside = tempDir('brevoxa-viewer-outside-');
  fs.writeFileSync(path.join(outside, 'secret.brec'), 'x');
  fs.writeFileSync(path.join(dir, 'ok.brec'), 'rec');
  fs.mkdirSync(path.join(dir, 'sub.brec'));
  fs.symlinkSync(path.join(outside, 'secret.brec'), path.join(dir, 'out.brec'));
  fs.symlinkSync(path.join(dir, 'ok.brec'), path.join(dir, 'alias.brec'));
  fs.symlinkSync(path.join(dir, 'missing.brec'), path.join(dir, 'dangling.brec'));
  fs.symlinkSync(outside, path.join(dir, 'dirlink'));
  const folder = new RecordingsFolder(dir);

  for (const bad of ['../ok.brec', '..', '.', '', '   ', 'dirlink/secret.brec', 'a\\b.brec', '/etc/passwd',
    'x\0y.brec', '.hidden.brec', 'a..b', 'out.brec', 'sub.brec', 'missing.brec', 'dangling.brec', 42, null]) {
    assert.throws(() => folder.existing(bad), Error, `existing(${JSON.stringify(bad)})`);
  }
  assert.equal(folder.existing('ok.brec'), path.join(folder.dir, 'ok.brec'));
  assert.equal(folder.existing('alias.brec'), path.join(folder.dir, 'ok.brec'));

  for (const bad of ['../new', 'sub/new', 'ok.brec', 'ok', 'out.brec', 'dangling.brec', 'sub.brec', '..', 'n'.repeat(300)]) {
    assert.throws(() => folder.fresh(bad), Error, `fresh(${JSON.stringify(bad)})`);
  }
  assert.deepEqual(folder.fresh('take 1'), { name: 'take 1.brec', path: path.join(folder.dir, 'take 1.brec') });
  assert.equal(fs.readFileSync(path.join(dir, 'ok.brec'), 'utf8'), 'rec', 'nothing was overwritten');

  assert.deepEqual(folder.list().map((r) => r.name).sort(), ['alias.brec', 'ok.brec']);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(outside, { recursive: true, force: true });
});

test('only the page\'s own origin may open the WebSocket, and only under our host names', async () => {
  await withViewer(async (app) => {
    const own = `http://127.0.0.1:${app.port}`;
    const cases = [
      { origin: own, ok: true },
      { origin: `http://localhost:${app.port}`, host: `localhost:${app.port}`, ok: true },
      { origin: null, ok: false },
      { origin: 'null', ok: false },
      { origin: 'http://evil.example', ok: false },
      { origin: `http://127.0.0.1:${app.port + 1}`, ok: false },
      { origin: `https://127.0.0.1:${app.port}`, ok: false },
      { origin: `http://localhost:${app.port}`, ok: false }, // Host 127.0.0.1 but page from localhost
      // DNS rebinding: a foreign name that resolves to us, Host and Origin agreeing.
      { origin: `http://evil.example:${app.port}`, host: `evil.example:${app.port}`, ok: false },
    ];
    for (const c of cases) {
      const ws = connect(app, { origin: c.origin, host: c.host });
      if (c.ok) {
        await ws.opened;
        ws.close();
      } else {
        await assert.rejects(ws.opened, (err) => err.status === 403, JSON.stringify(c));
      }
    }
    const status = (host) => new Promise((resolve, reject) => {
      http.get({ port: app.port, host: '127.0.0.1', path: '/', headers: { host } }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on('error', reject);
    });
    assert.equal(await status(`127.0.0.1:${app.port}`), 200);
    assert.equal(await status(`evil.example:${app.port}`), 421);
  }, { autoStart: false });
});

test('malformed, unknown and unsafe messages get error replies and the server goes on', async () => {
  await withViewer(async (app, dir) => {
    fs.writeFileSync(path.join(dir, 'kept.brec'), 'keep me');
    const ws = connect(app);
    await ws.opened;
    await waitFor(() => ws.texts.find((m) => m.type === 'hello'), { what: 'hello' });

    for (const raw of ['not json', '[1,2]', '42', 'null', '{"type":7}', '{}']) {
      const before = ws.texts.length;
      ws.send(raw);
      const reply = await waitFor(() => ws.texts.slice(before).find((m) => m.type === 'error'), { what: raw });
      assert.match(reply.error, /malformed/, raw);
    }
    ws.send(Buffer.from([1, 2, 3]), { binary: true });
    await waitFor(() => ws.texts.find((m) => m.type === 'error' && /binary/.test(m.error)), { what: 'binary reply' });

    const refused = [
      [{ type: 'noSuchThing' }, /unknown message type/],
      [{ type: 'constructor' }, /unknown message type/],
      [{ type: 'openPlayback', name: '../outside.brec' }, /separator/],
      [{ type: 'openPlayback', name: '..' }, /\.\./],
      [{ type: 'openPlayback', name: `${dir}/kept.brec` }, /separator/],
      [{ type: 'openPlayback', name: 'absent.brec' }, /no recording named/],
      [{ type: 'startRecording', name: 'kept.brec' }, /already exists/],
      [{ type: 'startRecording', name: '../escape' }, /separator/],
      [{ type: 'setParam', name: 'x', value: { nested: 1 } }, /value/],
      [{ type: 'setPlaybackSpeed', speed: 'fast' }, /speed/],
      [{ type: 'seekPlayback', positionUs: -1 }, /positionUs/],
      // The module's own message reaches the page.
      [{ type: 'setPlaybackState', state: 'play' }, /no playback file is open/],
    ];
    for (const [msg, pattern] of refused) {
      const reply = await ws.request(msg.type, msg);
      assert.equal(reply.ok, false, JSON.stringify(msg));
      assert.match(reply.error, pattern, JSON.stringify(msg));
    }
    assert.equal(fs.readFileSync(path.join(dir, 'kept.brec'), 'utf8'), 'keep me');
    assert.equal(native.getPlaybackStatus().loaded, false);
    assert.deepEqual(fs.readdirSync(dir), ['kept.brec']);

    const cameras = await ws.request('listCameras');
    assert.equal(cameras.ok, true);
    assert.equal(cameras.result[0].serial, SERIAL);
    ws.close();
  }, { autoStart: false });
});

test('a stalled tab holds at most one frame while a fast tab keeps receiving', async () => {
  await withViewer(async (app) => {
    const frameBytes = HEADER_BYTES + 1280 * 720;
    const fast = connect(app);
    const slow = connect(app);
    await Promise.all([fast.opened, slow.opened]);
    assert.equal((await fast.request('watch', { kind: 'live' })).ok, true);
    assert.equal((await slow.request('watch', { kind: 'live' })).ok, true);
    await waitFor(() => slow.frames.length > 0 && fast.frames.length > 0, { timeoutMs: 20000, what: 'first frames' });
    slow.pause();
    const fastBefore = fast.frames.length;
    const seqBefore = fast.frames.at(-1).sequence;

    // ~3 s of frames at 30/s would be ~80 MB if they queued up.
    let maxBuffered = 0;
    const until = Date.now() + 3000;
    while (Date.now() < until) {
      for (const client of app.wss.clients) maxBuffered = Math.max(maxBuffered, client.bufferedAmount);
      await sleep(50);
    }
    assert.ok(maxBuffered <= 2 * frameBytes, `server buffered ${maxBuffered} bytes for a stalled tab`);
    assert.ok(fast.frames.length - fastBefore >= 5, 'the fast tab went on receiving');

    const stalledCount = slow.frames.length;
    slow.resume();
    const latest = () => fast.frames.at(-1).sequence;
    await waitFor(() => slow.frames.length > stalledCount + 2 && slow.frames.at(-1).sequence >= latest() - 3,
      { timeoutMs: 20000, what: 'the slow tab to catch up with the newest frames' });
    const published = latest() - seqBefore;
    const received = slow.frames.filter((f) => f.sequence > seqBefore).length;
    assert.ok(received < published / 2, `stalled tab got ${received} of ${published} frames: old ones were dropped`);

    const seqs = fast.frames.map((f) => f.sequence);
    assert.ok(seqs.every((s, i) => i === 0 || s > seqs[i - 1]), 'frames arrive newest-last, no repeats');
    assert.ok(fast.frames.every((f) => f.kind === 'live' && f.width === 1280 && f.height === 720));
    assert.ok(fast.frames.some((f) => f.lit), 'frames hold event pixels');
    fast.close();
    slow.close();
  });
});

test('frames resume after the stream restarts and its sequence starts again at 1', async () => {
  await withViewer(async (app) => {
    const ws = connect(app);
    await ws.opened;
    await ws.request('watch', { kind: 'live' });
    await waitFor(() => ws.frames.some((f) => f.sequence >= 5), { timeoutMs: 20000, what: 'frames up to sequence 5' });
    for (const command of ['stopLive', 'startLive']) assert.equal((await ws.request(command)).ok, true, command);
    const restartedAt = ws.frames.length;
    await waitFor(() => ws.frames.slice(restartedAt).some((f) => f.sequence >= 2), { timeoutMs: 20000, what: 'frames after the restart' });
    assert.ok(ws.frames[restartedAt].sequence <= 10, 'the first frames after the restart are the new stream\'s');

    // A stream restarted behind the viewer's back is found again too.
    native.stopLive();
    native.startLive();
    const behindAt = ws.frames.length;
    await waitFor(() => ws.frames.slice(behindAt).some((f) => f.sequence >= 2), { timeoutMs: 20000, what: 'frames after a restart the viewer did not make' });
    ws.close();
  });
});
