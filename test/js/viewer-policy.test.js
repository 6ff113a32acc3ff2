'use strict';
// The viewer server's rules, with stand-in sockets and a stand-in module:
// what a tab that does not read is sent, when it is closed, which module
// calls the server's thread makes while an open runs in the worker, the
// argument parser, names and the recordings list.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { native, sim, tempDir } = require('./helpers');
const { Viewer, parseArgs } = require('../../viewer/server');
const { RecordingsFolder, defaultRecordingName } = require('../../viewer/recordings');
const { filterChain, paramsSignature } = require('../../viewer/filter-chain');

const quietLog = { log() {}, warn() {}, error() {} };

// A socket whose unsent bytes grow by what it is sent unless it reads.
function fakeSocket({ reads = true } = {}) {
  const ws = {
    readyState: 1,
    bufferedAmount: 0,
    sent: [],
    paused: false,
    terminated: false,
    handlers: {},
    send(data) {
      this.sent.push(data);
      if (!reads) this.bufferedAmount += data.length;
    },
    pause() { this.paused = true; },
    resume() { this.paused = false; },
    terminate() {
      this.terminated = true;
      this.readyState = 3;
      this.handlers.close?.();
    },
    on(event, fn) { this.handlers[event] = fn; },
    texts() { return this.sent.filter((d) => typeof d === 'string').map((d) => JSON.parse(d)); },
    message(obj) { this.handlers.message(Buffer.from(JSON.stringify(obj)), false); },
  };
  return ws;
}

// A module that logs every call and refuses playback calls while `locked`
// (as the real one would make the caller wait for the whole scan).
function fakeModule() {
  const m = {
    calls: [],
    locked: false,
    playing: false,
  };
  const playback = (name, fn) => (...args) => {
    m.calls.push(name);
    if (m.locked) throw new Error(`${name} called while the playback area is locked`);
    return fn(...args);
  };
  Object.assign(m, {
    listCameras: () => [],
    listParams: () => [],
    getStatus: () => ({ connected: false, streaming: false, recording: false, eventsMeps: 0 }),
    getLatestFrame: () => null,
    getPlaybackStatus: playback('getPlaybackStatus', () => ({ loaded: true, playing: m.playing, currentTimestampUs: 0 })),
    getLatestPlaybackFrame: playback('getLatestPlaybackFrame', () => null),
    setPlaybackState: playback('setPlaybackState', () => true),
    stepPlaybackFrame: playback('stepPlaybackFrame', () => true),
    setPlaybackSpeed: playback('setPlaybackSpeed', () => true),
    setPlaybackAccumulation: playback('setPlaybackAccumulation', () => true),
    shutdown: playback('shutdown', () => undefined),
  });
  return m;
}

function viewerWith(opts = {}) {
  const dir = tempDir('brevoxa-viewer-policy-');
  const mod = opts.native || fakeModule();
  const viewer = new Viewer(mod, { recordingsDir: dir, log: quietLog, ...opts });
  return { viewer, mod, dir, done: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

test('status goes to tabs that read, not to a stalled one', () => {
  const { viewer, done } = viewerWith();
  const good = fakeSocket();
  const stalled = fakeSocket();
  viewer.attach(good);
  viewer.attach(stalled);
  stalled.bufferedAmount = 300 << 10; // a frame or two that the tab has not taken
  const before = stalled.sent.length;
  for (let i = 0; i < 20; i++) viewer.statusTick(1000 + i * 250);
  assert.equal(good.texts().filter((m) => m.type === 'status').length, 20);
  assert.equal(stalled.sent.length, before, 'the stalled tab was sent nothing');
  assert.equal(stalled.terminated, false, 'a tab a little behind is not closed');
  done();
});

test('a tab over its bound gets nothing more, is not read, and is closed if it stays over', () => {
  const { viewer, done } = viewerWith({ maxSocketBytes: 10000, overBoundCloseMs: 1000 });
  const good = fakeSocket();
  const flood = fakeSocket({ reads: false });
  viewer.attach(good);
  viewer.attach(flood);
  const t0 = 5000;
  // The flooding tab asks and asks; its replies pile up until the bound.
  for (let i = 0; i < 500; i++) flood.message({ type: 'listCameras', id: i });
  assert.ok(flood.bufferedAmount <= 10000 + 200, `unsent bytes ${flood.bufferedAmount} stay near the bound`);
  assert.ok(flood.sent.length < 500, 'replies past the bound were not sent');
  assert.equal(flood.paused, true, 'the tab is no longer read');
  const sentBefore = flood.sent.length;
  viewer.broadcast({ type: 'params', params: [] });
  assert.equal(flood.sent.length, sentBefore, 'nor sent events');
  assert.equal(good.texts().at(-1).type, 'params', 'the other tab is unaffected');

  const over = viewer.tabs.sockets.get(flood).overSince;
  viewer.tabs.sweep(over + 500);
  assert.equal(flood.terminated, false, 'not closed before its time');
  viewer.tabs.sweep(over + 1000);
  assert.equal(flood.terminated, true, 'closed once over the bound for 1 s');
  assert.equal(viewer.tabs.sockets.has(flood), false);
  assert.equal(good.terminated, false);

  // One that drains in time is read again and stays.
  const slow = fakeSocket({ reads: false });
  viewer.attach(slow);
  for (let i = 0; i < 500; i++) slow.message({ type: 'listCameras', id: i });
  assert.equal(slow.paused, true);
  slow.bufferedAmount = 0;
  viewer.tabs.sweep(t0 + 10000);
  assert.equal(slow.paused, false);
  assert.equal(slow.terminated, false);
  slow.message({ type: 'listCameras', id: 'after' });
  assert.equal(slow.texts().at(-1).id, 'after');
  done();
});

test('a large frame still goes to an empty socket', () => {
  const { viewer, done } = viewerWith({ maxSocketBytes: 1000 });
  const ws = fakeSocket({ reads: false });
  viewer.attach(ws);
  ws.sent = [];
  ws.bufferedAmount = 0;
  assert.equal(viewer.tabs.trySend(viewer.tabs.sockets.get(ws), Buffer.alloc(50000), true), true);
  assert.equal(viewer.tabs.trySend(viewer.tabs.sockets.get(ws), Buffer.alloc(10), true), false, 'nothing after it until it drains');
  done();
});

test('while a recording opens in the worker, the server thread makes no playback call', async () => {
  let finish;
  const worker = {
    calls: [],
    call(name, ...args) {
      this.calls.push([name, ...args]);
      return new Promise((resolve) => { finish = resolve; });
    },
  };
  const { viewer, mod, dir, done } = viewerWith({ worker });
  fs.writeFileSync(path.join(dir, 'big.brec'), Buffer.alloc(3000));
  const ws = fakeSocket();
  viewer.attach(ws);
  ws.message({ type: 'openPlayback', name: 'big.brec', id: 'open' });
  mod.locked = true;
  mod.calls = [];
  assert.deepEqual(worker.calls.map((c) => c[0]), ['openPlayback']);
  assert.equal(worker.calls[0][1], path.join(viewer.folder.dir, 'big.brec'));
  const opening = ws.texts().find((m) => m.type === 'opening' && m.opening);
  assert.deepEqual([opening.opening.name, opening.opening.sizeBytes], ['big.brec', 3000]);

  // Status, frames, a new tab and every playback command meanwhile.
  viewer.statusTick();
  viewer.pump.watch(viewer.tabs.sockets.get(ws).client, 'playback');
  viewer.pump.tick();
  viewer.attach(fakeSocket());
  const refused = [['seekPlayback', { positionUs: 5 }], ['setPlaybackState', { state: 'play' }],
    ['stepPlaybackFrame', { direction: 1 }], ['setPlaybackSpeed', { speed: 2 }],
    ['setPlaybackAccumulation', { windowUs: 1000 }], ['openPlayback', { name: 'big.brec' }]];
  for (const [type, args] of refused) ws.message({ type, ...args, id: type });
  await new Promise((r) => setImmediate(r));
  for (const [type] of refused) {
    const reply = ws.texts().find((m) => m.id === type);
    assert.equal(reply.ok, false, type);
    assert.match(reply.error, /still opening big\.brec/, type);
  }
  const status = ws.texts().filter((m) => m.type === 'status').at(-1);
  assert.equal(status.playback, null);
  assert.equal(status.opening.name, 'big.brec');
  assert.deepEqual(mod.calls, [], 'no playback call on the server thread');

  mod.locked = false;
  finish({ info: { eventFilePath: '/secret/path', width: 4, height: 4, startTimestampUs: 0, endTimestampUs: 10, eventCount: 1 },
    timeline: { bins: { t: [10], c: [1] }, triggers: [] } });
  await new Promise((r) => setImmediate(r));
  const reply = ws.texts().find((m) => m.id === 'open');
  assert.equal(reply.ok, true);
  assert.equal(reply.result.name, 'big.brec');
  assert.equal(JSON.stringify(reply.result).includes('/secret/path'), false, 'no server path reaches the page');
  assert.equal(ws.texts().filter((m) => m.type === 'opening').at(-1).opening, null);
  done();
});

test('files that do not open are named, given the format library\'s reason and marked until they change', async () => {
  const { viewer, dir, done } = viewerWith({ native });
  const { openRecording } = require('../../lib/recordings');
  const cases = [
    ['empty.brec', Buffer.alloc(0), /^the file is empty$/],
    ['text.brec', Buffer.from('hello, not a recording\n'), /^not a recording of a known format /],
    ['cut.brec', Buffer.from('BVXREC\r\n\x01\x00'), /^brevoxa recording: truncated header$/],
    ['other.brec', Buffer.from('#!AER-DAT4.0\r\n'), /^AEDAT 4\.0, byte offset 14: /],
  ];
  const reasons = {};
  for (const [name, bytes, pattern] of cases) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    // One reason: what the recordings API (and so `brevoxa info`) says.
    assert.throws(() => openRecording(file), (e) => {
      reasons[name] = e.message.replace(`cannot open recording ${file}: `, '');
      return true;
    });
    assert.match(reasons[name], pattern, name);
    await assert.rejects(viewer.openPlayback(name), (err) => {
      assert.equal(err.message, `${name} did not open: ${reasons[name]}`);
      assert.equal(err.message.includes(dir), false, `no server path in ${JSON.stringify(err.message)}`);
      assert.equal(err.message.includes(viewer.folder.dir), false);
      return true;
    }, name);
  }
  const marks = Object.fromEntries(viewer.listRecordings().map((r) => [r.name, r.failed]));
  assert.deepEqual(marks, reasons);
  fs.writeFileSync(path.join(dir, 'text.brec'), 'changed, longer than before');
  assert.equal(viewer.listRecordings().find((r) => r.name === 'text.brec').failed, undefined, 'a changed file is no longer marked');
  native.shutdown();
  done();
});

test('a file that changes size is marked as being written for two seconds', () => {
  const { viewer, dir, done } = viewerWith();
  const file = path.join(dir, 'grow.brec');
  fs.writeFileSync(file, 'a');
  const t0 = 100000;
  assert.equal(viewer.listRecordings(t0)[0].writing, undefined, 'not on first sight');
  fs.appendFileSync(file, 'bb');
  assert.equal(viewer.listRecordings(t0 + 100)[0].writing, true);
  assert.equal(viewer.listRecordings(t0 + 1500)[0].writing, true);
  assert.equal(viewer.listRecordings(t0 + 2200)[0].writing, undefined);
  done();
});

test('default recording names are unique to the second and never an existing name', () => {
  const { viewer, dir, done } = viewerWith();
  const at = new Date(2024, 0, 31, 14, 25, 1);
  assert.equal(defaultRecordingName(at), 'rec-20240131-142501.brec');
  assert.equal(viewer.uniqueDefaultName(at), 'rec-20240131-142501.brec');
  fs.writeFileSync(path.join(dir, 'rec-20240131-142501.brec'), '');
  assert.equal(viewer.uniqueDefaultName(at), 'rec-20240131-142501-2.brec');
  fs.mkdirSync(path.join(dir, 'rec-20240131-142501-2.brec'));
  assert.equal(viewer.uniqueDefaultName(at), 'rec-20240131-142501-3.brec');
  assert.doesNotThrow(() => viewer.folder.fresh(viewer.uniqueDefaultName(at)));
  done();
});

test('recording names: control characters, length in bytes, ".." anywhere', (t) => {
  const dir = tempDir(t, 'brevoxa-viewer-names-');
  const folder = new RecordingsFolder(dir);
  const refused = [
    ['a\x01b', /control characters/], ['bell\x07.brec', /control characters/], ['del\x7f', /control characters/],
    ['tab\there', /control characters/], ['line\nbreak', /control characters/], ['nul\0.brec', /control characters/],
    ['a..b', /"\.\."/], ['..brec', /"\.\."/], ['x..', /"\.\."/], ['..', /"\.\."/],
    // 201 bytes with the extension, in one-byte and two-byte characters.
    [`${'n'.repeat(196)}.brec`, /too long/], [`${'n'.repeat(196)}`, /too long/], [`${'n'.repeat(245)}.brec`, /too long/],
    // New names keep to portable characters.
    ['take (1)', /only letters/], ['naïve', /only letters/], ['a;b', /only letters/], ['$HOME', /only letters/],
    ['a*b', /only letters/], ['a:b', /only letters/],
  ];
  for (const [name, pattern] of refused) {
    assert.throws(() => folder.fresh(name), pattern, `fresh(${JSON.stringify(name)})`);
  }
  // The byte length counts, not the characters, for existing names too.
  assert.throws(() => folder.existing(`${'é'.repeat(98)}.brec`), /too long/);
  assert.throws(() => folder.existing(`${'é'.repeat(97)}x.brec`), /no recording named/);
  for (const name of [`${'n'.repeat(195)}.brec`, 'a.b.brec', 'take 1 - best_2']) {
    assert.doesNotThrow(() => folder.fresh(name), name);
    assert.ok(Buffer.byteLength(folder.fresh(name).name) <= 200, name);
  }
});

test('the recordings list is newest first, then by name', (t) => {
  const dir = tempDir(t, 'brevoxa-viewer-order-');
  const folder = new RecordingsFolder(dir);
  const files = [['b.brec', 3000], ['a.brec', 3000], ['old.brec', 1000], ['new.brec', 5000], ['mid.brec', 2000], ['ev.h5', 4000],
    ['digits.npz', 500], ['faces.bin', 400]];
  for (const [name, secs] of files) {
    fs.writeFileSync(path.join(dir, name), name);
    fs.utimesSync(path.join(dir, name), secs, secs);
  }
  fs.writeFileSync(path.join(dir, 'notes.md'), 'not listed');
  fs.writeFileSync(path.join(dir, '.hidden.brec'), 'not listed');
  assert.deepEqual(folder.list().map((r) => r.name), ['new.brec', 'ev.h5', 'a.brec', 'b.brec', 'mid.brec', 'old.brec', 'digits.npz', 'faces.bin']);
  assert.deepEqual(folder.list().map((r) => r.size), [8, 5, 6, 6, 8, 8, 10, 9]);
});

test('command-line options', () => {
  const ok = [
    [[], {}],
    [['--port', '8081'], { port: 8081 }],
    [['--port=0'], { port: 0 }],
    [['--port', '65535'], { port: 65535 }],
    [['--host', '0.0.0.0', '--no-live'], { host: '0.0.0.0', autoStart: false }],
    [['--recordings', 'rec'], { recordingsDir: path.resolve('rec') }],
    [['--help'], { help: true }],
    [['--open', 'take 1.brec', '--no-live'], { open: 'take 1.brec', autoStart: false }],
    [['--open=run.aedat4'], { open: 'run.aedat4' }],
  ];
  for (const [argv, expected] of ok) assert.deepEqual(parseArgs(argv), expected, argv.join(' '));
  const refused = [
    [['--port', '65536'], /0 to 65535/], [['--port', '-1'], /0 to 65535/], [['--port', '80.5'], /0 to 65535/],
    [['--port', '0x50'], /0 to 65535/], [['--port', '1e3'], /0 to 65535/], [['--port', ' 80'], /0 to 65535/],
    [['--port', 'http'], /0 to 65535/], [['--port', '999999'], /0 to 65535/],
    [['--port'], /--port needs a value/], [['--port='], /--port needs a value/],
    [['--recordings'], /--recordings needs a value/], [['--host', ''], /--host needs a value/],
    [['--open'], /--open needs a value/], [['--open', '../up.brec'], /path separators/],
    [['--open', '/abs/x.brec'], /path separators/], [['--open', '.hidden.brec'], /must not start with "."/],
    [['--open', 'a\u0007.brec'], /control characters/],
    [['--no-live=yes'], /takes no value/], [['--verbose'], /unknown option: --verbose/], [['8080'], /unknown option: 8080/],
  ];
  for (const [argv, pattern] of refused) assert.throws(() => parseArgs(argv), pattern, argv.join(' '));
});

test('recordings: what an open found is listed while the file is unchanged; delete refuses what is in use', async () => {
  const { viewer, dir, done } = viewerWith({ native });
  const events = [];
  for (let t = 0; t < 2e6; t += 1000) events.push([t, (t / 1000) % 16, 2, 1]);
  for (const name of ['a.brec', 'b.brec']) sim.writeFixtureRecording(path.join(dir, name), { width: 16, height: 4, events });
  assert.deepEqual(viewer.listRecordings().map((r) => r.info), [undefined, undefined], 'nothing known before an open');
  await viewer.openPlayback('a.brec');
  const a = viewer.listRecordings().find((r) => r.name === 'a.brec');
  assert.deepEqual(a.info, { durationUs: 1999000, eventCount: 2000, width: 16, height: 4 });
  assert.throws(() => viewer.commands.deleteRecording({ name: 'a.brec' }), /a\.brec is open for playback/);
  assert.throws(() => viewer.commands.deleteRecording({ name: '../a.brec' }), /separators/);
  assert.throws(() => viewer.commands.deleteRecording({ name: 'none.brec' }), /no recording named none\.brec/);
  viewer.recording = { name: 'b.brec', path: path.join(dir, 'b.brec'), startedAt: 0, owner: null };
  assert.throws(() => viewer.commands.deleteRecording({ name: 'b.brec' }), /b\.brec is being recorded/);
  viewer.recording = null;
  assert.deepEqual(viewer.commands.deleteRecording({ name: 'b.brec' }), { name: 'b.brec' });
  assert.deepEqual(fs.readdirSync(dir), ['a.brec']);
  fs.appendFileSync(path.join(dir, 'a.brec'), 'x');
  assert.equal(viewer.listRecordings()[0].info, undefined, 'a changed file is not described by its old open');
  native.shutdown();
  done();
});

test('a window changed while paused redraws the frame, starting where it started', async () => {
  const { viewer, dir, done } = viewerWith({ native });
  const events = [];
  for (let t = 0; t < 2e6; t += 1000) events.push([t, (t / 1000) % 64, 1, 1]);
  sim.writeFixtureRecording(path.join(dir, 'g.brec'), { width: 64, height: 2, events });
  await viewer.openPlayback('g.brec');
  viewer.commands.setPlaybackState({ state: 'pause', positionUs: 500000 });
  const before = native.getLatestPlaybackFrame();
  const lit = (f) => new Uint8Array(f.buffer).filter((v) => v !== 0).length;
  assert.equal(lit(before), 34);
  for (const [windowUs, pixels] of [[10000, 10], [5000, 5], [5e6, 64], [40000, 40]]) {
    viewer.commands.setPlaybackAccumulation({ windowUs });
    const after = native.getLatestPlaybackFrame();
    assert.ok(after.sequence > before.sequence, `a new frame for ${windowUs} µs`);
    assert.equal(after.timestampUs - native.getPlaybackStatus().effectiveAccumulationUs, 500000, 'starting where the shown frame started');
    assert.ok(Math.abs(lit(after) - pixels) <= 1, `${lit(after)} pixels lit with a ${windowUs} µs window`);
  }
  assert.equal(native.getPlaybackStatus().playing, false);
  native.shutdown();
  done();
});

test('a recording another tab is playing is replaced only when asked, and that tab is told', async () => {
  const info = { eventFilePath: '/x', width: 4, height: 4, startTimestampUs: 0, endTimestampUs: 10, eventCount: 1 };
  const worker = { call: async () => ({ info, timeline: { bins: { t: [], c: [] }, triggers: [] } }) };
  const { viewer, dir, done } = viewerWith({ worker });
  for (const name of ['a.brec', 'b.brec', 'c.brec']) fs.writeFileSync(path.join(dir, name), Buffer.alloc(100));
  const [first, second] = [fakeSocket(), fakeSocket()];
  viewer.attach(first);
  viewer.attach(second);
  const reply = async (ws, msg) => {
    ws.message(msg);
    for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
    return ws.texts().find((m) => m.type === 'reply' && m.id === msg.id);
  };
  assert.equal((await reply(first, { type: 'openPlayback', name: 'a.brec', id: 1 })).ok, true);
  assert.equal((await reply(first, { type: 'openPlayback', name: 'b.brec', id: 2 })).ok, true, 'its own tab replaces it freely');

  const refused = await reply(second, { type: 'openPlayback', name: 'c.brec', id: 3 });
  assert.deepEqual([refused.ok, refused.code, refused.detail], [false, 'playback-owned', { playing: 'b.brec' }]);
  assert.equal(viewer.playback.name, 'b.brec', 'the first tab keeps its recording');
  assert.equal(first.texts().some((m) => m.type === 'notice'), false);

  assert.equal((await reply(second, { type: 'openPlayback', name: 'c.brec', id: 4, replace: true })).ok, true);
  assert.equal(viewer.playback.name, 'c.brec');
  assert.deepEqual(first.texts().filter((m) => m.type === 'notice').map((m) => m.text), ['another tab opened c.brec in place of b.brec']);
  assert.equal(first.texts().filter((m) => m.type === 'playback').at(-1).playback.name, 'c.brec', 'the first tab sees the new one');

  // Once the opening tab is gone, no one is asked.
  second.handlers.close();
  assert.equal((await reply(first, { type: 'openPlayback', name: 'a.brec', id: 5 })).ok, true);
  done();
});

test('the filter chain of a status: the tools that report a stage and a removed count, in stage order', () => {
  const entry = (name, value) => ({ name, type: typeof value === 'boolean' ? 'bool' : 'int', value });
  const cases = [
    { what: 'no camera', params: [], chain: [] },
    {
      what: 'listed out of order, sorted by stage',
      params: [entry('erc.enabled', true), entry('erc.stage', 2), entry('erc.removed_per_s', 40),
        entry('roi.stage', 1), entry('roi.removed_per_s', 7), entry('roi.enabled', false)],
      chain: [{ name: 'roi', enabled: false, removedPerSecond: 7 }, { name: 'erc', enabled: true, removedPerSecond: 40 }],
    },
    {
      what: 'a stage without a count, a count without a stage, and no enabled',
      params: [entry('a.stage', 1), entry('b.removed_per_s', 3), entry('c.stage', 2), entry('c.removed_per_s', 0)],
      chain: [{ name: 'c', enabled: false, removedPerSecond: 0 }],
    },
    { what: 'a stage whose value the camera cannot report', params: [{ name: 'd.stage', type: 'int' }, entry('d.removed_per_s', 1)], chain: [] },
  ];
  for (const c of cases) assert.deepEqual(filterChain(c.params), c.chain, c.what);
  // The counts change every second; they alone do not make a listing new.
  const a = [entry('roi.removed_per_s', 1), entry('hot_pixels.count', 0)];
  assert.equal(paramsSignature(a), paramsSignature([entry('roi.removed_per_s', 900), entry('hot_pixels.count', 0)]));
  assert.notEqual(paramsSignature(a), paramsSignature([entry('roi.removed_per_s', 1), entry('hot_pixels.count', 16)]));
});
