'use strict';
// The viewer's server: recordings confined to their folder, foreign origins
// refused, bad messages answered without harm, frames pushed without a
// queue for a slow tab.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const WebSocket = require('ws');

const { native, sim, tempDir, waitFor, sleep, writeSweep, SWEEP_T0 } = require('./helpers');
const { startViewer } = require('../../viewer/server');
const { RecordingsFolder } = require('../../viewer/recordings');
const { decodeFrame, HEADER_BYTES } = require('../../viewer/frames');

const quietLog = { log() {}, warn() {}, error() {} };
const SERIAL = 'BVX-VIEWER-TEST';
const FAST = 'BVX-VIEWER-FAST';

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

// A recording of tens of millions of events: its open scans for a good
// fraction of a second, long enough to see what the server does meanwhile.
const bigDir = tempDir('brevoxa-viewer-big-');
const bigFile = path.join(bigDir, 'big.brec');
test.before(async () => {
  sim.resetWorld();
  sim.setSimulatedCameras([
    { serial: SERIAL, width: 1280, height: 720, eventRate: 2e6 },
    { serial: FAST, width: 1280, height: 720, eventRate: 50e6 },
  ]);
  native.openCamera(FAST);
  assert.equal(native.startRecording(bigFile), true);
  await sleep(1000);
  native.stopRecording();
  native.shutdown();
});
test.after(() => {
  native.shutdown();
  sim.resetWorld();
  fs.rmSync(bigDir, { recursive: true, force: true });
});

// Waits for the next text message that check() accepts.
const nextText = (ws, check, what, timeoutMs = 20000) => {
  const from = ws.texts.length;
  return waitFor(() => ws.texts.slice(from).find(check), { what, timeoutMs });
};

test('recording names resolve only to files directly inside the folder', (t) => {
  const dir = tempDir(t, 'brevoxa-viewer-folder-');
  const outside = tempDir(t, 'brevoxa-viewer-outside-');
  fs.writeFileSync(path.join(outside, 'secret.brec'), 'x');
  fs.writeFileSync(path.join(dir, 'ok.brec'), 'rec');
  fs.mkdirSync(path.join(dir, 'sub.brec'));
  fs.symlinkSync(path.join(outside, 'secret.brec'), path.join(dir, 'out.brec'));
  fs.symlinkSync(path.join(dir, 'ok.brec'), path.join(dir, 'alias.brec'));
  fs.symlinkSync(path.join(dir, 'missing.brec'), path.join(dir, 'dangling.brec'));
  fs.symlinkSync(outside, path.join(dir, 'dirlink'));
  const folder = new RecordingsFolder(dir);

  const existingRefused = [
    ['../ok.brec', /separators/], ['..', /"\.\."/], ['.', /"\.\."/], ['', /is required/], ['   ', /is required/],
    ['dirlink/secret.brec', /separators/], ['a\\b.brec', /separators/], ['/etc/passwd', /separators/],
    ['x\0y.brec', /control characters/], ['.hidden.brec', /start with "\."/], ['a..b', /"\.\."/],
    ['out.brec', /leads outside the recordings folder/], ['sub.brec', /is not a file/],
    ['missing.brec', /no recording named missing\.brec/], ['dangling.brec', /no recording named dangling\.brec/],
    [42, /is required/], [null, /is required/],
  ];
  for (const [bad, pattern] of existingRefused) {
    assert.throws(() => folder.existing(bad), pattern, `existing(${JSON.stringify(bad)})`);
  }
  assert.equal(folder.existing('ok.brec'), path.join(folder.dir, 'ok.brec'));
  assert.equal(folder.existing('alias.brec'), path.join(folder.dir, 'ok.brec'));

  const freshRefused = [
    ['../new', /separators/], ['sub/new', /separators/], ['ok.brec', /ok\.brec already exists/], ['ok', /ok\.brec already exists/],
    ['out.brec', /already exists/], ['dangling.brec', /already exists/], ['sub.brec', /already exists/],
    ['..', /"\.\."/], ['n'.repeat(300), /too long/],
  ];
  for (const [bad, pattern] of freshRefused) {
    assert.throws(() => folder.fresh(bad), pattern, `fresh(${JSON.stringify(bad)})`);
  }
  assert.deepEqual(folder.fresh('take 1'), { name: 'take 1.brec', path: path.join(folder.dir, 'take 1.brec') });
  assert.equal(fs.readFileSync(path.join(dir, 'ok.brec'), 'utf8'), 'rec', 'nothing was overwritten');

  assert.deepEqual(folder.list().map((r) => r.name).sort(), ['alias.brec', 'ok.brec']);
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

test('only GET and HEAD of the page\'s files and recordings, and the WebSocket only at /ws', async (t) => {
  await withViewer(async (app, dir) => {
    const ask = (method, urlPath) => new Promise((resolve, reject) => {
      const req = http.request({ port: app.port, host: '127.0.0.1', method, path: urlPath }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
      });
      req.on('error', reject);
      req.end();
    });
    const page = await ask('GET', '/');
    assert.equal(page.status, 200);
    assert.match(page.body, /<canvas id="frame"/);
    const head = await ask('HEAD', '/');
    assert.equal(head.status, 200);
    assert.equal(head.body, '');
    assert.equal(Number(head.headers['content-length']), Buffer.byteLength(page.body));
    for (const method of ['POST', 'PUT', 'DELETE', 'PATCH', 'OPTIONS']) {
      const r = await ask(method, '/');
      assert.equal(r.status, 405, method);
      assert.equal(r.headers.allow, 'GET, HEAD', method);
    }
    for (const [urlPath, status] of [['/app.js', 200], ['/index.html', 200], ['/lib/frame-colors.js', 200],
      ['/server.js', 404], ['/../server.js', 404], ['/%2e%2e/server.js', 404], ['/ws', 404], ['/nope', 404]]) {
      assert.equal((await ask('GET', urlPath)).status, status, urlPath);
    }
    // Recordings download by name, only from inside the folder.
    fs.writeFileSync(path.join(dir, 'take 1.brec'), 'recorded bytes');
    const outside = tempDir(t, 'brevoxa-viewer-outside-');
    fs.writeFileSync(path.join(outside, 'secret.brec'), 'secret');
    fs.symlinkSync(path.join(outside, 'secret.brec'), path.join(dir, 'link.brec'));
    const got = await ask('GET', '/recordings/take%201.brec');
    assert.equal(got.status, 200);
    assert.equal(got.body, 'recorded bytes');
    assert.equal(got.headers['content-disposition'], "attachment; filename*=UTF-8''take%201.brec");
    assert.equal((await ask('HEAD', '/recordings/take%201.brec')).body, '');
    assert.equal((await ask('POST', '/recordings/take%201.brec')).status, 405);
    for (const [urlPath, pattern] of [['/recordings/..%2Fserver.js', /separators/], ['/recordings/link.brec', /outside/],
      ['/recordings/absent.brec', /no recording named/], ['/recordings/%E0%A4%A', /bad name/], ['/recordings/', /required/]]) {
      const r = await ask('GET', urlPath);
      assert.equal(r.status, 404, urlPath);
      assert.match(r.body, pattern, urlPath);
    }
    for (const [wsPath, ok] of [['/ws', true], ['/ws?tab=2', true], ['/', false], ['/ws/', false], ['/wsx', false],
      ['/app.js', false], ['/WS', false]]) {
      const ws = new WebSocket(`ws://127.0.0.1:${app.port}${wsPath}`, { origin: `http://127.0.0.1:${app.port}` });
      const result = await new Promise((resolve) => {
        ws.once('open', () => resolve('open'));
        ws.once('unexpected-response', (req, res) => resolve(res.statusCode));
        ws.once('error', (err) => resolve(err.message));
      });
      assert.equal(result, ok ? 'open' : 403, wsPath);
      ws.terminate();
    }
  }, { autoStart: false });
});

test('a tab that floods requests and never reads is cut off; a good tab keeps its frames and memory stays bounded', {
  timeout: 120000,
}, async () => {
  await withViewer(async (app) => {
    const good = connect(app);
    await good.opened;
    await good.request('watch', { kind: 'live' });
    await waitFor(() => good.frames.length > 5, { timeoutMs: 20000, what: 'live frames' });
    const rate = async (ms) => {
      const n0 = good.frames.length;
      const t0 = Date.now();
      await sleep(ms);
      return ((good.frames.length - n0) * 1000) / (Date.now() - t0);
    };
    const baseline = await rate(2000);

    // The flooding tab is another process, as a browser tab would be.
    const flooder = spawn(process.execPath, ['-e', `
      const WebSocket = require(${JSON.stringify(require.resolve('ws'))});
      const ws = new WebSocket('ws://127.0.0.1:${app.port}/ws', { origin: 'http://127.0.0.1:${app.port}' });
      let sent = 0;
      ws.on('open', () => {
        ws.pause();
        const flood = () => {
          if (ws.readyState !== 1) return;
          while (ws.bufferedAmount < (1 << 20)) ws.send(JSON.stringify({ type: 'listParams', id: ++sent }));
          setImmediate(flood);
        };
        flood();
      });
      ws.on('close', () => { console.log('closed after ' + sent); process.exit(0); });
      ws.on('error', () => {});
    `], { stdio: ['ignore', 'pipe', 'inherit'] });
    let flooderOut = '';
    flooder.stdout.on('data', (d) => { flooderOut += d; });
    const flooderGone = new Promise((resolve) => flooder.once('exit', resolve));

    const mem = () => { const m = process.memoryUsage(); return m.heapUsed + m.external + m.arrayBuffers; };
    const memBefore = mem();
    let memPeak = memBefore;
    const sampler = setInterval(() => { memPeak = Math.max(memPeak, mem()); }, 50);
    let during;
    try {
      await waitFor(() => [...app.wss.clients].length >= 2, { what: 'the flooding tab', timeoutMs: 20000 });
      during = await rate(3000);
      await Promise.race([flooderGone, sleep(30000)]);
    } finally {
      clearInterval(sampler);
      flooder.kill();
    }
    assert.match(flooderOut, /closed after \d+/, 'the server closed the flooding tab');
    const grown = memPeak - memBefore;
    assert.ok(grown < 256 * 1048576, `server memory grew by ${(grown / 1048576).toFixed(0)} MiB under the flood`);
    // The camera publishes about 30 frames/s; the good tab keeps at least
    // 25/s (or 80 % of what it got before the flood, on a loaded machine).
    const wanted = Math.min(25, 0.8 * baseline);
    assert.ok(during >= wanted, `good tab: ${during.toFixed(1)} frames/s during the flood, ${baseline.toFixed(1)} before`);
    assert.equal(good.readyState, WebSocket.OPEN, 'the good tab stays connected');
    const reply = await good.request('listCameras');
    assert.equal(reply.ok, true);
    good.close();
  }, { overBoundCloseMs: 2000 });
});

test('a recording opens in the worker while live frames, status and replies go on', { timeout: 120000 }, async () => {
  await withViewer(async (app, dir) => {
    fs.linkSync(bigFile, path.join(dir, 'big.brec'));
    const size = fs.statSync(bigFile).size;
    const ws = connect(app);
    await ws.opened;
    await ws.request('watch', { kind: 'live' });
    await waitFor(() => ws.frames.length > 3, { timeoutMs: 20000, what: 'live frames' });

    // The worker opens it in tens of milliseconds here: held 700 ms longer
    // after the worker's open, so status ticks (every 250 ms) fall inside it.
    const worker = app.viewer.worker;
    const call = worker.call.bind(worker);
    worker.call = async (name, ...args) => {
      const result = await call(name, ...args);
      if (name === 'openPlayback') await sleep(700);
      return result;
    };
    const mark = ws.texts.length;
    ws.send(JSON.stringify({ type: 'openPlayback', name: 'big.brec', id: 'open' }));
    ws.send(JSON.stringify({ type: 'listCameras', id: 'cams' }));
    ws.send(JSON.stringify({ type: 'seekPlayback', positionUs: 1000, id: 'seek' }));
    const opening = await nextText(ws, (m) => m.type === 'opening' && m.opening, 'the opening notice');
    const openStart = Date.now();
    const framesAtStart = ws.frames.length;
    assert.deepEqual([opening.opening.name, opening.opening.sizeBytes], ['big.brec', size]);
    const opened = await waitFor(() => ws.texts.find((m) => m.id === 'open'), { timeoutMs: 60000, what: 'the open' });
    const openMs = Date.now() - openStart;
    const framesDuring = ws.frames.length - framesAtStart;
    const after = ws.texts.slice(mark);
    const at = (pred) => after.findIndex(pred);
    assert.equal(opened.ok, true, opened.error);
    assert.ok(opened.result.info.eventCount > 1e7, `${opened.result.info.eventCount} events`);
    assert.ok(at((m) => m.id === 'cams') < at((m) => m.id === 'open'), 'a command answered while the open ran');
    const seek = after.find((m) => m.id === 'seek');
    assert.equal(seek.ok, false);
    assert.match(seek.error, /still opening big\.brec/);
    assert.ok(framesDuring >= 1, `${framesDuring} live frames arrived while the recording opened`);
    // Status goes out every 250 ms: what went out during the open says so.
    const begun = at((m) => m.type === 'opening' && m.opening);
    const ended = begun + after.slice(begun).findIndex((m) => m.type === 'opening' && !m.opening);
    const during = after.slice(begun, ended).filter((m) => m.type === 'status');
    assert.ok(during.length > 0, `no status during a ${openMs} ms open`);
    assert.ok(during.every((m) => m.opening), 'status during the open says so');
    // The worker's open is the module's: the server thread sees it.
    assert.equal(native.getPlaybackStatus().loaded, true);
    assert.equal((await ws.request('seekPlayback', { positionUs: opened.result.info.startTimestampUs + 1e5 })).ok, true);
    ws.close();
  });
});

test('a seek while playing keeps playing; a second tab cannot record over the first', { timeout: 60000 }, async () => {
  await withViewer(async (app, dir) => {
    const a = connect(app);
    const b = connect(app);
    await Promise.all([a.opened, b.opened]);
    const file = path.join(dir, 'grid.brec');
    const events = [];
    for (let t = 0; t < 3e6; t += 500) events.push([t, (t / 500) % 32, 3, 1]);
    sim.writeFixtureRecording(file, { width: 32, height: 8, events });
    assert.equal((await a.request('openPlayback', { name: 'grid.brec' })).ok, true);
    assert.equal((await a.request('setPlaybackState', { state: 'play' })).ok, true);
    for (const positionUs of [2e6, 500000, 0]) {
      assert.equal((await b.request('seekPlayback', { positionUs })).ok, true);
      const s = native.getPlaybackStatus();
      assert.equal(s.playing, true, `still playing after a seek to ${positionUs}`);
      assert.ok(s.currentTimestampUs >= positionUs && s.currentTimestampUs < positionUs + 1e6, `at ${s.currentTimestampUs}`);
    }
    assert.equal((await a.request('setPlaybackState', { state: 'pause' })).ok, true);
    assert.equal((await b.request('seekPlayback', { positionUs: 1e6 })).ok, true);
    assert.equal(native.getPlaybackStatus().playing, false, 'and paused stays paused');

    const started = await a.request('startRecording', { name: 'first' });
    assert.equal(started.ok, true, started.error);
    const over = await b.request('startRecording', { name: 'second' });
    assert.equal(over.ok, false);
    assert.match(over.error, /already recording to first\.brec/);
    assert.equal(fs.existsSync(path.join(dir, 'second.brec')), false);
    const size0 = fs.statSync(path.join(dir, 'first.brec')).size;
    await waitFor(() => fs.statSync(path.join(dir, 'first.brec')).size > size0, { timeoutMs: 20000, what: 'the first recording to grow' });
    assert.equal(native.getStatus().recording, true);

    // The second tab stops it: the first is told.
    assert.equal((await b.request('stopRecording')).ok, true);
    const told = await waitFor(() => a.texts.find((m) => m.type === 'notice'), { what: 'a notice in the first tab' });
    assert.match(told.text, /recording first\.brec ended by another tab/);
    assert.equal(b.texts.some((m) => m.type === 'notice'), false, 'the tab that stopped it is not told');
    a.close();
    b.close();
  });
});

// 200 ms at a known start: a sweeping column, both polarities.
const EXPORT_T0 = SWEEP_T0;

test('the list learns what each file holds off the main thread; a marked range exports as events, frames and video into the folder', {
  timeout: 180000,
}, async () => {
  const { openRecording } = require('../../lib/recordings');
  const { hasFfmpeg } = require('../../lib/export');
  const { PNG } = require('pngjs');
  await withViewer(async (app, dir) => {
    writeSweep(path.join(dir, 'sweep.brec'));
    fs.writeFileSync(path.join(dir, 'junk.brec'), 'not a recording at all');
    const ws = connect(app);
    await ws.opened;
    const listed = await waitFor(() => {
      const lists = ws.texts.filter((m) => m.type === 'recordings' || m.type === 'hello').map((m) => m.recordings);
      const last = lists[lists.length - 1] || [];
      const sweep = last.find((r) => r.name === 'sweep.brec');
      const junk = last.find((r) => r.name === 'junk.brec');
      return sweep && sweep.info && junk && junk.failed ? { sweep, junk } : null;
    }, { timeoutMs: 30000, what: 'the contents of both files in the list' });
    assert.deepEqual(listed.sweep.info, { durationUs: 39999 * 5, eventCount: 40000, width: 64, height: 48 });
    assert.ok(!listed.junk.failed.includes(dir), `no server path in "${listed.junk.failed}"`);
    assert.match(listed.junk.failed, /^not a recording of a known format/, "the reason alone, the list names the file");
    // Cached by size and time: the server keeps it, a changed file is read again.
    assert.equal(app.viewer.meta.get('sweep.brec').info.eventCount, 40000);

    assert.equal((await ws.request('openPlayback', { name: 'sweep.brec' })).ok, true);
    const range = { fromUs: EXPORT_T0 + 50000, toUs: EXPORT_T0 + 150000 };
    const exportOf = async (kind, extra = {}) => {
      const mark = ws.texts.length;
      const r = await ws.request('exportRange', { kind, ...range, ...extra });
      assert.equal(r.ok, true, r.error);
      const end = await waitFor(() => ws.texts.slice(mark).find((m) => m.type === 'export' && m.export.name === r.result.name &&
        m.export.state !== 'running'), { what: `the end of the ${kind} export`, timeoutMs: 90000 });
      assert.equal(end.export.state, 'done', end.export.error);
      return r.result.name;
    };
    const src = openRecording(path.join(dir, 'sweep.brec'));
    const expected = src.readWindow(range.fromUs, range.toUs);
    src.close();

    const events = await exportOf('aedat4');
    assert.equal(events, 'sweep_0.050s-0.150s.aedat4');
    const back = openRecording(path.join(dir, events));
    const got = back.readWindow();
    back.close();
    assert.equal(back.format, 'aedat4');
    assert.deepEqual([got.t.length, got.t[0], got.x[5]], [expected.t.length, expected.t[0], expected.x[5]]);
    assert.equal(await exportOf('aedat4'), 'sweep_0.050s-0.150s-2.aedat4', 'an existing output is never overwritten');
    const csv = await exportOf('csv');
    assert.match(fs.readFileSync(path.join(dir, csv), 'utf8'), /^t,x,y,p\n# sensor 64 48\n/);

    const frames = await exportOf('png', { windowUs: 10000, colorMap: 'light' });
    assert.equal(frames, 'sweep_0.050s-0.150s-png');
    const pngs = fs.readdirSync(path.join(dir, frames)).sort();
    assert.equal(pngs.length, 4, pngs.join(' ')); // 100 ms at 33.333 ms a frame
    const png = PNG.sync.read(fs.readFileSync(path.join(dir, frames, pngs[0])));
    assert.deepEqual([png.width, png.height], [64, 48]);
    const exported = (await ws.request('listExports')).result;
    assert.deepEqual(exported.filter((e) => e.name === frames).map((e) => [e.kind, e.frames]), [['frames', 4]]);
    const made = [[events, 'events'], ['sweep_0.050s-0.150s-2.aedat4', 'events'], [csv, 'events'], [frames, 'frames']];
    assert.deepEqual(exported.map((e) => [e.name, e.kind]).sort(), made.sort(), 'every export is listed, events too');
    assert.ok((await ws.request('listRecordings')).result.some((r) => r.name === events), 'event exports are recordings of the list');
    const tar = await new Promise((resolve, reject) => {
      http.get(`http://127.0.0.1:${app.port}/recordings/${frames}`, (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts), length: Number(res.headers['content-length']) }));
      }).on('error', reject);
    });
    assert.equal(tar.status, 200);
    assert.equal(tar.body.length, tar.length);
    assert.equal(tar.body.subarray(0, 100).toString('latin1').replace(/\0+$/, ''), `${frames}/${pngs[0]}`);
    assert.equal(tar.body.subarray(257, 262).toString('latin1'), 'ustar');

    if (hasFfmpeg()) {
      const video = await exportOf('mp4');
      const check = require('node:child_process').spawnSync(require('../../lib/ffmpeg').findFfmpeg(), ['-v', 'error', '-i', path.join(dir, video), '-f', 'null', '-'], { encoding: 'utf8' });
      assert.equal(check.status, 0, check.stderr);
      assert.deepEqual((await ws.request('listExports')).result.map((e) => [e.name, e.kind]).sort(),
        [[video, 'video'], ...made].sort());
    }
    const refused = [
      [{ kind: 'gif', ...range }, /kind must be one of/],
      [{ kind: 'csv', fromUs: range.toUs, toUs: range.fromUs }, /fromUs before toUs/],
      [{ kind: 'csv', fromUs: 1, toUs: 2 }, /outside the recording/],
      [{ kind: 'png', ...range, colorMap: 'plaid' }, /unknown colour map/],
    ];
    for (const [args, pattern] of refused) {
      const r = await ws.request('exportRange', args);
      assert.equal(r.ok, false, JSON.stringify(args));
      assert.match(r.error, pattern);
    }
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n.includes('partial')), [], 'no temporary output is left');
    ws.close();
  }, { autoStart: false });

  // Without ffmpeg a video is refused with the same ways to get one as the command line gives.
  await withViewer(async (app, dir) => {
    writeSweep(path.join(dir, 'sweep.brec'));
    const ws = connect(app);
    await ws.opened;
    assert.equal((await ws.request('openPlayback', { name: 'sweep.brec' })).ok, true);
    const r = await ws.request('exportRange', { kind: 'webm', fromUs: EXPORT_T0, toUs: EXPORT_T0 + 1000 });
    assert.equal(r.ok, false);
    assert.equal(r.error, require('../../lib/ffmpeg').FFMPEG_MISSING);
    assert.match(r.error, /apt-get install ffmpeg.*npm install @ffmpeg-installer\/linux-x64/);
    ws.close();
  }, { autoStart: false, ffmpeg: false });
});

// Runs one export of the open recording to its end; the output's name.
async function exportDone(ws, args) {
  const mark = ws.texts.length;
  const r = await ws.request('exportRange', args);
  assert.equal(r.ok, true, r.error);
  const end = await waitFor(() => ws.texts.slice(mark).find((m) => m.type === 'export' && m.export.name === r.result.name &&
    m.export.state !== 'running'), { what: `the end of the ${args.kind} export`, timeoutMs: 90000 });
  assert.equal(end.export.state, 'done', end.export.error);
  return r.result.name;
}

const getBody = (port, urlPath) => new Promise((resolve, reject) => {
  http.get(`http://127.0.0.1:${port}${urlPath}`, (res) => {
    const parts = [];
    res.on('data', (d) => parts.push(d));
    res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts) }));
  }).on('error', reject);
});

test('a range marked to the end holds the last event; the frames archive lists with tar; a linked frames folder is refused', {
  timeout: 120000,
}, async (t) => {
  const { openRecording } = require('../../lib/recordings');
  await withViewer(async (app, dir) => {
    writeSweep(path.join(dir, 'sweep.brec'));
    const ws = connect(app);
    await ws.opened;
    assert.equal((await ws.request('openPlayback', { name: 'sweep.brec' })).ok, true);
    const lastUs = EXPORT_T0 + 39999 * 5;
    const markIn = EXPORT_T0 + 150000;
    // One past the last event is what the page sends for "to the end"; a
    // time past the end is cut to it.
    for (const toUs of [lastUs + 1, lastUs + 10e6]) {
      const name = await exportDone(ws, { kind: 'aedat4', fromUs: markIn, toUs });
      const back = openRecording(path.join(dir, name));
      const got = back.readWindow();
      back.close();
      assert.deepEqual([got.t.length, got.t[0], got.t[got.t.length - 1]], [10000, markIn, lastUs], `to ${toUs}`);
    }

    // The archive of a frames folder, read by the system's tar.
    const frames = await exportDone(ws, { kind: 'png', fromUs: EXPORT_T0, toUs: EXPORT_T0 + 70000 });
    const pngs = fs.readdirSync(path.join(dir, frames)).sort();
    assert.equal(pngs.length, 3, pngs.join(' '));
    const tar = await getBody(app.port, `/recordings/${frames}`);
    assert.equal(tar.status, 200);
    const archive = path.join(tempDir(t), 'frames.tar');
    fs.writeFileSync(archive, tar.body);
    const listed = spawnSync('tar', ['-tf', archive], { encoding: 'utf8' });
    assert.equal(listed.status, 0, listed.stderr);
    assert.deepEqual(listed.stdout.trim().split('\n'), pngs.map((f) => `${frames}/${f}`));

    // A frames name that links to a folder outside is neither listed nor served.
    const outside = tempDir(t);
    fs.copyFileSync(path.join(dir, frames, pngs[0]), path.join(outside, pngs[0]));
    fs.symlinkSync(outside, path.join(dir, 'evil-png'));
    const refused = await getBody(app.port, '/recordings/evil-png');
    assert.equal(refused.status, 404);
    assert.deepEqual((await ws.request('listExports')).result.filter((e) => e.kind === 'frames').map((e) => e.name), [frames]);
    ws.close();
  }, { autoStart: false });
});

test('a .webm export is listed with the exports', {
  timeout: 120000,
  skip: require('../../lib/ffmpeg').findFfmpeg() ? false : 'no ffmpeg (PATH, BREVOXA_FFMPEG or @ffmpeg-installer/linux-x64)',
}, async () => {
  await withViewer(async (app, dir) => {
    writeSweep(path.join(dir, 'sweep.brec'));
    const ws = connect(app);
    await ws.opened;
    assert.equal((await ws.request('openPlayback', { name: 'sweep.brec' })).ok, true);
    const video = await exportDone(ws, { kind: 'webm', fromUs: EXPORT_T0, toUs: EXPORT_T0 + 100000 });
    assert.equal(video, 'sweep_0.000s-0.100s.webm');
    assert.deepEqual((await ws.request('listExports')).result.map((e) => [e.name, e.kind]), [[video, 'video']]);
    ws.close();
  }, { autoStart: false });
});

test('--open: the recording is open when the server starts and a new page is told to show playback', { timeout: 60000 }, async (t) => {
  const dir = tempDir(t, 'brevoxa-viewer-open-');
  writeSweep(path.join(dir, 'sweep.brec'));
  const app = await startViewer({ native, port: 0, recordingsDir: dir, log: quietLog, autoStart: false, open: 'sweep.brec' });
  try {
    const ws = connect(app);
    await ws.opened;
    const hello = await waitFor(() => ws.texts.find((m) => m.type === 'hello'), { what: 'hello' });
    assert.equal(hello.startMode, 'playback');
    assert.equal(hello.playback.name, 'sweep.brec');
    assert.equal(hello.playback.info.eventCount, 40000);
    ws.close();
  } finally {
    await app.close();
    native.shutdown();
  }
  await assert.rejects(startViewer({ native, port: 0, recordingsDir: dir, log: quietLog, autoStart: false, open: 'absent.brec' }),
    /no recording named absent\.brec/);
  native.shutdown();
});

test('the open recording\'s card gets what the reader left out; a file that does not open gives the format library\'s reason', {
  timeout: 60000,
}, async () => {
  const { openRecording } = require('../../lib/recordings');
  await withViewer(async (app, dir) => {
    // Our own format, its writer gone before the footer and the last block half written.
    const torn = path.join(dir, 'torn.brec');
    const events = [];
    for (let i = 0; i < 2000; i++) events.push(1000 + i, i % 16, i % 8, i & 1);
    sim.writeFixtureRecording(torn, { width: 16, height: 8, events: new Float64Array(events), withFooter: false });
    const whole = fs.readFileSync(torn);
    fs.writeFileSync(torn, Buffer.concat([whole, whole.subarray(0, 30)]));
    const junk = path.join(dir, 'junk.brec');
    fs.writeFileSync(junk, 'hello, not a recording\n');
    const notes = openRecording(torn).notes;
    assert.match(notes.join('\n'), /torn tail dropped/);
    let reason = '';
    assert.throws(() => openRecording(junk), (e) => {
      reason = e.message.replace(`cannot open recording ${junk}: `, '');
      return true;
    });
    const ws = connect(app);
    await ws.opened;
    const opened = await ws.request('openPlayback', { name: 'torn.brec' });
    assert.equal(opened.ok, true, opened.error);
    const shown = await waitFor(() => (opened.result.notes.length ? opened.result.notes
      : ws.texts.find((m) => m.type === 'playback-notes' && m.name === 'torn.brec')?.notes), { what: 'the notes of torn.brec' });
    assert.deepEqual(shown, notes);
    const refused = await ws.request('openPlayback', { name: 'junk.brec' });
    assert.equal(refused.ok, false);
    assert.equal(refused.error, `junk.brec did not open: ${reason}`);
    const marked = await waitFor(() => ws.texts.filter((m) => m.type === 'recordings').at(-1)?.recordings.find((r) => r.name === 'junk.brec')?.failed,
      { what: 'junk.brec marked in the list' });
    assert.equal(marked, reason);
  });
});

// ffmpeg failing part-way (a full disk, a kill): the export ends failed with
// ffmpeg's own last words, nothing is left in the folder, and the tools
// worker goes on with the next export.
test('a video export whose ffmpeg fails ends failed with its reason, and the next export still runs', { timeout: 120000 }, async () => {
  const fakeDir = tempDir('brevoxa-fake-ffmpeg-');
  const fake = path.join(fakeDir, 'ffmpeg');
  fs.writeFileSync(fake, '#!/bin/sh\n[ "$1" = -version ] && exit 0\nhead -c 1000 >/dev/null\necho "av_interleaved_write_frame(): No space left on device" >&2\nexit 1\n', { mode: 0o755 });
  const saved = process.env.BREVOXA_FFMPEG;
  process.env.BREVOXA_FFMPEG = fake;
  try {
    await withViewer(async (app, dir) => {
      writeSweep(path.join(dir, 'sweep.brec'));
      const ws = connect(app);
      await ws.opened;
      assert.equal((await ws.request('openPlayback', { name: 'sweep.brec' })).ok, true);
      const range = { fromUs: EXPORT_T0 + 50000, toUs: EXPORT_T0 + 150000 };
      const ended = async (kind) => {
        const mark = ws.texts.length;
        const r = await ws.request('exportRange', { kind, ...range });
        assert.equal(r.ok, true, r.error);
        return waitFor(() => ws.texts.slice(mark).find((m) => m.type === 'export' && m.export.name === r.result.name &&
          m.export.state !== 'running'), { what: `the end of the ${kind} export`, timeoutMs: 60000 }).then((m) => m.export);
      };
      const video = await ended('mp4');
      assert.equal(video.state, 'failed');
      assert.match(video.error, /No space left on device/);
      assert.doesNotMatch(video.error, /tools worker ended/);
      assert.deepEqual(fs.readdirSync(dir).filter((f) => f !== 'sweep.brec'), [], 'nothing left behind');
      assert.equal((await ended('csv')).state, 'done', 'the tools worker still exports');
      ws.close();
    }, { autoStart: false, ffmpeg: true });
  } finally {
    if (saved === undefined) delete process.env.BREVOXA_FFMPEG;
    else process.env.BREVOXA_FFMPEG = saved;
    fs.rmSync(fakeDir, { recursive: true, force: true });
  }
});

// ---------------------------------------------------------------- filter chain

test('the status lists the stream\'s filters in the order they run, with what each removed in the last second', { timeout: 60000 }, async () => {
  await withViewer(async (app) => {
    const ws = connect(app);
    await ws.opened;
    const chainOf = (m) => m.filters.map((f) => f.name);
    const first = await waitFor(() => ws.texts.find((m) => m.type === 'status' && m.live && m.live.streaming), { what: 'a live status' });
    assert.deepEqual(chainOf(first), ['roi', 'hot_pixels', 'refractory', 'activity_filter', 'erc']);
    assert.ok(first.filters.every((f) => f.enabled === false && f.removedPerSecond === 0), JSON.stringify(first.filters));

    for (const [name, value] of [['refractory.period_us', 50000], ['refractory.enabled', true]]) {
      assert.equal((await ws.request('setParam', { name, value })).ok, true, name);
    }
    const from = ws.texts.length;
    const counted = await waitFor(() => ws.texts.slice(from).find((m) => m.type === 'status' && m.filters[2].removedPerSecond > 0),
      { timeoutMs: 20000, what: 'a status where the refractory filter removed events' });
    assert.deepEqual(counted.filters.map((f) => [f.name, f.enabled, f.removedPerSecond > 0]), [
      ['roi', false, false], ['hot_pixels', false, false], ['refractory', true, true], ['activity_filter', false, false], ['erc', false, false],
    ]);
    ws.close();
  });
});

test('a value the camera changes itself (the mask a learning run found) reaches the tabs as parameters', { timeout: 60000 }, async () => {
  await withViewer(async (app) => {
    const ws = connect(app);
    await ws.opened;
    await waitFor(() => ws.texts.find((m) => m.type === 'status' && m.live && m.live.streaming), { what: 'a live status' });
    assert.equal((await ws.request('setParam', { name: 'hot_pixels.learn_ms', value: 200 })).ok, true);
    const count = (m) => m.params.find((p) => p.name === 'hot_pixels.count').value;
    const learnt = await waitFor(() => ws.texts.find((m) => m.type === 'params' && count(m) > 0),
      { timeoutMs: 20000, what: 'parameters with the learnt mask' });
    assert.ok(count(learnt) >= 1);
    ws.close();
  });
});
