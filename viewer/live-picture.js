'use strict';
// The live picture's settings every tab shares (the module's publish window
// and decay), a tab's frozen picture, and the pixel readout of live and
// playback frames. The module's pixel records cost several times the fold
// of a batch, so they are on only while they are used: with decay, while a
// tab is frozen, and for RECORDS_IDLE_MS after a tab last asked for a live
// readout (the first ask turns them on; its answer comes with the next
// frame published).
const { encodeFrame, KIND_LIVE } = require('./frames');

const WINDOW_MIN_US = 10;
const WINDOW_MAX_US = 5000000;
const RECORDS_IDLE_MS = 15000;
// A freeze that had to turn the records on waits for the second frame
// published after (the first one's window began before the records did), at
// most this beyond two windows: room for a loaded machine.
const FREEZE_WAIT_MARGIN_MS = 2000;

function need(cond, message) {
  if (!cond) throw new Error(message);
}
const isPixel = (x, y) => Number.isInteger(x) && Number.isInteger(y) && x >= 0 && y >= 0;

class LivePicture {
  constructor(v) {
    this.v = v;
    this.settings = { windowUs: 33000, decay: false };
    // ws -> the records of the window its frozen picture shows (null: the
    // module had no frame when it froze)
    this.frozen = new Map();
    this.readoutAt = -Infinity; // when a tab last asked for a live readout
  }

  recordsWanted(now = Date.now()) {
    return this.settings.decay || this.frozen.size > 0 || now - this.readoutAt < RECORDS_IDLE_MS;
  }

  // The module's settings as the viewer wants them; again after a shutdown,
  // which restores its defaults. False with a module that has no such call.
  apply(now = Date.now()) {
    return this.v.safe(() => {
      this.v.native.setLiveAccumulation({ ...this.settings, pixelInfo: this.recordsWanted(now) });
      return true;
    }, false);
  }

  // From the status timer: the records go off once nobody uses them.
  tick(now = Date.now()) {
    if (this.recordsOn() && !this.recordsWanted(now)) this.apply(now);
  }

  recordsOn() {
    return this.v.safe(() => this.v.native.getLiveAccumulation().pixelInfo, false);
  }

  forget(ws) {
    this.frozen.delete(ws);
  }

  set({ windowUs, decay }) {
    need(windowUs !== undefined || decay !== undefined, 'setLiveAccumulation needs windowUs or decay');
    if (windowUs !== undefined) {
      need(Number.isInteger(windowUs) && windowUs >= WINDOW_MIN_US && windowUs <= WINDOW_MAX_US,
        `windowUs must be a whole number of microseconds from ${WINDOW_MIN_US} (10 µs) to ${WINDOW_MAX_US} (5 s)`);
    }
    if (decay !== undefined) need(typeof decay === 'boolean', 'decay must be true or false');
    const next = {
      windowUs: windowUs ?? this.settings.windowUs,
      decay: decay ?? this.settings.decay,
    };
    this.v.native.setLiveAccumulation({ ...next, pixelInfo: this.recordsWanted() || next.decay });
    this.settings = next;
    this.v.broadcast({ type: 'liveAccumulation', liveAccumulation: this.settings });
    return this.settings;
  }

  // Freezing keeps the records of the module's published window for this
  // tab and sends it that frame, marked held, so the picture it holds and
  // its readout agree. The stream and the status go on.
  async freeze({ frozen }, ws) {
    need(typeof frozen === 'boolean', 'frozen must be true or false');
    if (!frozen) {
      this.frozen.delete(ws);
      return { frozen: false };
    }
    const wasOn = this.recordsOn();
    this.frozen.set(ws, null);
    if (!wasOn) {
      this.apply();
      await this.nextFrame(2);
      if (!this.frozen.has(ws)) return { frozen: false };
    }
    const records = this.v.safe(() => this.v.native.getLiveWindowPixels(), null);
    this.frozen.set(ws, records);
    if (records) {
      const msg = encodeFrame(KIND_LIVE, { ...records, spanUs: records.endUs - records.startUs }, { held: true });
      this.v.tabs.sendTo(ws, msg, true);
    }
    return { frozen: true, sequence: records ? records.sequence : null };
  }

  // Resolves once the module has published `frames` frames after this one
  // (or the wait ran out: no stream).
  nextFrame(frames = 1) {
    const first = this.v.safe(() => this.v.native.getLiveAccumulation().sequence, 0);
    const until = Date.now() + (frames * this.settings.windowUs) / 1000 + FREEZE_WAIT_MARGIN_MS;
    return new Promise((resolve) => {
      const check = () => {
        const now = this.v.safe(() => this.v.native.getLiveAccumulation().sequence, 0);
        if (now - first >= frames || now < first || Date.now() > until) resolve();
        else setTimeout(check, 5);
      };
      check();
    });
  }

  livePixel({ x, y }, ws) {
    need(isPixel(x, y), 'x and y must be whole numbers of pixels, 0 or more');
    this.readoutAt = Date.now();
    if (this.frozen.has(ws)) {
      const r = this.frozen.get(ws);
      if (!r) return null;
      need(x < r.width && y < r.height, `pixel (${x}, ${y}) lies outside the ${r.width} x ${r.height} frame`);
      const i = y * r.width + x;
      const last = r.lastUs[i];
      const polarity = r.lastPolarity[i];
      return {
        x, y, on: r.on[i], off: r.off[i], lastUs: Number.isNaN(last) ? null : last,
        lastPolarity: polarity === 0 || polarity === 1 ? polarity : null,
        sequence: r.sequence, startUs: r.startUs, endUs: r.endUs, frozen: true,
      };
    }
    if (!this.recordsOn()) {
      this.apply();
      return null;
    }
    return this.v.native.getLivePixelInfo(x, y);
  }

  // Read in the module worker: the window is read again from the file.
  async playbackPixel({ x, y }) {
    need(isPixel(x, y), 'x and y must be whole numbers of pixels, 0 or more');
    return this.v.worker ? this.v.worker.call('playbackPixelInfo', x, y) : this.v.native.getPlaybackPixelInfo(x, y);
  }

  commands() {
    return {
      setLiveAccumulation: (msg) => this.set(msg),
      freezeLive: (msg, from) => this.freeze(msg, from),
      livePixelInfo: (msg, from) => this.livePixel(msg, from),
      playbackPixelInfo: (msg) => this.playbackPixel(msg),
    };
  }
}

module.exports = { LivePicture, WINDOW_MIN_US, WINDOW_MAX_US };
