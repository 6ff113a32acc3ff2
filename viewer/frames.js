'use strict';
// Moves published frames from the module to the page. One poller for all
// tabs: each new frame is copied out of the module and encoded once, then
// offered to every tab that watches its kind. A tab holds at most one
// pending frame; a newer one replaces it, and it is sent only once the tab's
// socket has drained, so a slow browser gets fewer frames, never a queue.

const KIND_LIVE = 1;
const KIND_PLAYBACK = 2;
const FORMAT_POLARITY = 1;
const FORMAT_DECAY = 2;
const FLAG_HELD = 1;
const HEADER_BYTES = 32;

// Binary frame message, little endian:
//   0 u8 kind (1 live, 2 playback)   1 u8 format (1 "luma8-polarity", 2 "luma8-decay")
//   2 u16 flags (1: the picture a freeze holds)   4 u32 width     8 u32 height
//  12 u32 the frame's window in us (0 unknown)   16 f64 sequence 24 f64 timestampUs
//  32 width x height pixel bytes
function encodeFrame(kind, frame, { held = false } = {}) {
  const pixels = new Uint8Array(frame.buffer);
  const msg = Buffer.allocUnsafe(HEADER_BYTES + pixels.length);
  msg.writeUInt8(kind, 0);
  msg.writeUInt8(frame.format === 'luma8-decay' ? FORMAT_DECAY : FORMAT_POLARITY, 1);
  msg.writeUInt16LE(held ? FLAG_HELD : 0, 2);
  msg.writeUInt32LE(frame.width, 4);
  msg.writeUInt32LE(frame.height, 8);
  msg.writeUInt32LE(Math.min(0xFFFFFFFF, Math.max(0, Math.round(frame.spanUs || 0))), 12);
  msg.writeDoubleLE(frame.sequence, 16);
  msg.writeDoubleLE(frame.timestampUs, 24);
  msg.set(pixels, HEADER_BYTES);
  return msg;
}

function decodeFrame(data) {
  const buf = Buffer.isBuffer(data) ? data : Buffer.from(data);
  if (buf.length < HEADER_BYTES) throw new Error('frame message too short');
  const width = buf.readUInt32LE(4);
  const height = buf.readUInt32LE(8);
  if (buf.length !== HEADER_BYTES + width * height) throw new Error('frame message has the wrong length');
  return {
    kind: buf.readUInt8(0) === KIND_LIVE ? 'live' : 'playback',
    format: buf.readUInt8(1) === FORMAT_DECAY ? 'luma8-decay' : 'luma8-polarity',
    held: (buf.readUInt16LE(2) & FLAG_HELD) !== 0,
    spanUs: buf.readUInt32LE(12),
    width,
    height,
    sequence: buf.readDoubleLE(16),
    timestampUs: buf.readDoubleLE(24),
    pixels: buf.subarray(HEADER_BYTES),
  };
}

// A live frame with the window it spans, when the module's published window
// is still this frame's (a stand-in module without the query gives none).
function withLiveSpan(native, frame) {
  if (!frame || typeof native.getLiveAccumulation !== 'function') return frame;
  const a = native.getLiveAccumulation();
  return a.sequence === frame.sequence && a.startUs !== null ? { ...frame, spanUs: a.endUs - a.startUs } : frame;
}

// Each source polls one query of the module with the last sequence it saw.
// A stream that restarts (new camera handle, new recording) counts from 1
// again; reset() is called when the viewer itself causes that, and a source
// that has seen nothing new for a second checks once for a restart it did
// not cause.
class FrameSource {
  constructor(kind, query) {
    this.kind = kind;
    this.query = query;
    this.reset();
  }

  reset() {
    this.sequence = 0;
    this.latest = null;
    this.lastNewAt = Date.now();
  }

  poll(now) {
    let frame = this.query(this.sequence);
    if (!frame && this.sequence > 0 && now - this.lastNewAt > 1000) {
      this.lastNewAt = now;
      const any = this.query(0);
      if (any && any.sequence < this.sequence) frame = any;
    }
    if (!frame) return null;
    this.sequence = frame.sequence;
    this.lastNewAt = now;
    this.latest = encodeFrame(this.kind, frame);
    return this.latest;
  }
}

class FramePump {
  // send(ws, msg) returns whether the message went; skip(kind) says a kind
  // is not to be polled now (its module area is busy).
  constructor(native, { intervalMs = 5, maxFps = 60, maxBufferedBytes = 0, onError, send, skip } = {}) {
    this.sources = {
      live: new FrameSource(KIND_LIVE, (since) => withLiveSpan(native, native.getLatestFrame(since))),
      playback: new FrameSource(KIND_PLAYBACK, (since) => native.getLatestPlaybackFrame(since)),
    };
    this.intervalMs = intervalMs;
    this.minGapMs = 1000 / maxFps - 0.5;
    this.maxBufferedBytes = maxBufferedBytes;
    this.onError = onError || (() => {});
    this.send = send || ((ws, msg) => {
      ws.send(msg, { binary: true });
      return true;
    });
    this.skip = skip || (() => false);
    this.clients = new Set();
    this.timer = null;
    this.lastError = '';
  }

  add(ws) {
    const client = { ws, watch: null, pending: null, lastSentAt: 0, sent: 0, replaced: 0 };
    this.clients.add(client);
    return client;
  }

  remove(client) {
    this.clients.delete(client);
  }

  // Which kind of frame a tab wants ('live', 'playback' or null). It gets the
  // newest frame of that kind at once, so a paused recording shows too.
  watch(client, kind) {
    client.watch = kind;
    client.pending = kind ? this.sources[kind].latest : null;
  }

  reset(kind) {
    this.sources[kind].reset();
  }

  start() {
    if (!this.timer) {
      this.timer = setInterval(() => this.tick(), this.intervalMs);
      this.timer.unref?.();
    }
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
  }

  tick(now = Date.now()) {
    if (this.clients.size === 0) return;
    for (const kind of ['live', 'playback']) {
      let watched = false;
      for (const c of this.clients) if (c.watch === kind) { watched = true; break; }
      if (!watched || this.skip(kind)) continue;
      let msg = null;
      try {
        msg = this.sources[kind].poll(now);
        this.lastError = '';
      } catch (err) {
        // A module that is not ready yet fails every tick; report it once.
        if (err.message !== this.lastError) this.onError(err);
        this.lastError = err.message;
      }
      if (!msg) continue;
      for (const c of this.clients) {
        if (c.watch !== kind) continue;
        if (c.pending) c.replaced++;
        c.pending = msg;
      }
    }
    for (const c of this.clients) this.flush(c, now);
  }

  flush(client, now) {
    const { ws } = client;
    if (!client.pending || ws.readyState !== 1) return;
    if (ws.bufferedAmount > this.maxBufferedBytes) return;
    if (now - client.lastSentAt < this.minGapMs) return;
    if (!this.send(ws, client.pending)) return;
    client.pending = null;
    client.lastSentAt = now;
    client.sent++;
  }
}

module.exports = { FramePump, encodeFrame, decodeFrame, HEADER_BYTES, KIND_LIVE, KIND_PLAYBACK };
