'use strict';
// The viewer server's live picture commands over the real module with a
// scripted camera and stand-in sockets: the window and decay shared by every
// tab, checked before the module sees them; a tab's freeze and the pixel
// readout from what it holds.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { native, sim, tempDir } = require('./helpers');
const { Viewer } = require('../../viewer/server');
const { decodeFrame } = require('../../viewer/frames');

const CAM = 'PIC-1';
const quietLog = { log() {}, warn() {}, error() {} };

function socket() {
  return {
    readyState: 1,
    bufferedAmount: 0,
    sent: [],
    handlers: {},
    send(data) { this.sent.push(data); },
    pause() {},
    resume() {},
    terminate() {},
    on(event, fn) { this.handlers[event] = fn; },
    texts() { return this.sent.filter((d) => typeof d === 'string').map((d) => JSON.parse(d)); },
    frames() { return this.sent.filter((d) => typeof d !== 'string').map((d) => decodeFrame(d)); },
    reply(id) { return this.texts().find((m) => m.type === 'reply' && m.id === id); },
    ask(id, type, args = {}) {
      this.handlers.message(Buffer.from(JSON.stringify({ type, id, ...args })), false);
      return this.reply(id);
    },
    async answer(id, type, args = {}) {
      this.ask(id, type, args);
      for (let i = 0; i < 200 && !this.reply(id); i++) await new Promise((resolve) => setTimeout(resolve, 10));
      return this.reply(id);
    },
  };
}

function setup(t) {
  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([]);
  sim.attachScriptedCamera({ serial: CAM, width: 8, height: 4 });
  const dir = tempDir('brevoxa-viewer-picture-');
  const viewer = new Viewer(native, { recordingsDir: dir, log: quietLog });
  t.after(() => {
    native.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  native.openCamera(CAM);
  native.startLive();
  const a = socket();
  const b = socket();
  viewer.attach(a);
  viewer.attach(b);
  return { viewer, a, b };
}

test('setLiveAccumulation is checked by the server, applied for every tab, and survives a release', async (t) => {
  const { a, b } = setup(t);
  assert.deepEqual(a.texts()[0].liveAccumulation, { windowUs: 33000, decay: false });
  // The records cost a lot of the fold: off until a tab asks for a readout.
  assert.equal(native.getLiveAccumulation().pixelInfo, false);
  const refused = [
    [{}, /needs windowUs or decay/],
    [{ windowUs: 9 }, /from 10 \(10 µs\) to 5000000 \(5 s\)/],
    [{ windowUs: 5000001 }, /whole number of microseconds/],
    [{ windowUs: 1.5 }, /whole number/],
    [{ windowUs: '1000' }, /whole number/],
    [{ windowUs: null }, /whole number/],
    [{ decay: 'yes' }, /decay must be true or false/],
  ];
  refused.forEach(([args, message], i) => {
    const r = a.ask(`bad${i}`, 'setLiveAccumulation', args);
    assert.equal(r.ok, false, JSON.stringify(args));
    assert.match(r.error, message);
  });
  assert.equal(native.getLiveAccumulation().windowUs, 33000);
  const r = a.ask('good', 'setLiveAccumulation', { windowUs: 10, decay: true });
  assert.deepEqual(r.result, { windowUs: 10, decay: true });
  assert.deepEqual(b.texts().at(-1), { type: 'liveAccumulation', liveAccumulation: { windowUs: 10, decay: true } });
  assert.deepEqual({ ...native.getLiveAccumulation(), sequence: 0, startUs: null, endUs: null },
    { windowUs: 10, decay: true, pixelInfo: true, sequence: 0, startUs: null, endUs: null });
  a.ask('release', 'shutdown');
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(a.reply('release').ok, true);
  const after = native.getLiveAccumulation();
  assert.deepEqual([after.windowUs, after.decay, after.pixelInfo], [10, true, true]);
});

test('a frozen tab holds the published window: its frame is sent held and its readout stays with it', async (t) => {
  const { viewer, a, b } = setup(t);
  a.ask('w', 'setLiveAccumulation', { windowUs: 1000 });
  // The first readout turns the records on; they count from then.
  assert.equal(a.ask('p0', 'livePixelInfo', { x: 2, y: 1 }).result, null);
  assert.equal(native.getLiveAccumulation().pixelInfo, true);
  viewer.livePicture.tick(Date.now() + 60000);
  assert.equal(native.getLiveAccumulation().pixelInfo, false, 'off again when nobody asks');
  assert.equal(a.ask('p00', 'livePixelInfo', { x: 2, y: 1 }).result, null);
  sim.deliverBatch(CAM, [[0, 2, 1, 1]]);
  sim.deliverBatch(CAM, [[1000, 2, 1, 0], [1000, 3, 1, 1]]); // window 1: (2, 1) on and off
  const frozen = await a.answer('f', 'freezeLive', { frozen: true });
  assert.deepEqual(frozen.result, { frozen: true, sequence: 1 });
  const held = a.frames().at(-1);
  assert.deepEqual([held.held, held.kind, held.sequence, held.spanUs, held.format], [true, 'live', 1, 1000, 'luma8-polarity']);
  assert.equal(held.pixels[1 * 8 + 2], 1);
  sim.deliverBatch(CAM, [[1500, 2, 1, 1], [2000, 2, 1, 1], [2000, 0, 0, 1]]); // window 2
  const mine = a.ask('p1', 'livePixelInfo', { x: 2, y: 1 }).result;
  assert.deepEqual([mine.on, mine.off, mine.lastUs, mine.lastPolarity, mine.sequence, mine.frozen], [1, 1, 1000, 0, 1, true]);
  const theirs = b.ask('p2', 'livePixelInfo', { x: 2, y: 1 }).result;
  assert.deepEqual([theirs.on, theirs.off, theirs.lastUs, theirs.sequence], [2, 0, 2000, 2]);
  // The frame pump carries the window each live frame spans.
  viewer.pump.watch(viewer.tabs.sockets.get(b).client, 'live');
  viewer.pump.tick(Date.now() + 1000);
  const pumped = b.frames().at(-1);
  assert.deepEqual([pumped.held, pumped.sequence, pumped.spanUs], [false, 2, 1000]);
  viewer.livePicture.tick(Date.now() + 60000);
  assert.equal(native.getLiveAccumulation().pixelInfo, true, 'kept while a tab is frozen');
  assert.equal((await a.answer('u', 'freezeLive', { frozen: false })).result.frozen, false);
  assert.equal(a.ask('p3', 'livePixelInfo', { x: 2, y: 1 }).result.sequence, 2);
  for (const [args, message] of [[{ x: -1, y: 0 }, /whole numbers of pixels/], [{ x: 1.5, y: 0 }, /whole numbers/],
    [{ x: 8, y: 0 }, /outside the 8 x 4 frame/]]) {
    const r = a.ask(`bad${args.x}`, 'livePixelInfo', args);
    assert.equal(r.ok, false);
    assert.match(r.error, message);
  }
  assert.match((await a.answer('bf', 'freezeLive', { frozen: 'yes' })).error, /frozen must be true or false/);
});
