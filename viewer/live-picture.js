'use strict';
// The live picture's settings every tab shares (the module's publish window
// and decay), a tab's frozen picture, and the pixel readout of live and
// playback frames. The module keeps its pixel records on for the readout
// while the viewer runs.
const { encodeFrame, KIND_LIVE } = require('./frames');

const WINDOW_MIN_US = 10;
const WINDOW_MAX_US = 5000000;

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
  }

  // The module's settings as the viewer wants them; again after a shutdown,
  // which restores its defaults. False with a module that has no such call.
  apply() {
    return this.v.safe(() => {
      this.v.native.setLiveAccumulation({ ...this.settings, pixelInfo: true });
      return true;
    }, false);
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
    this.v.native.setLiveAccumulation({ ...next, pixelInfo: true });
    this.settings = next;
    this.v.broadcast({ type: 'liveAccumulation', liveAccumulation: this.settings });
    return this.settings;
  }

  // Freezing keeps the records of the module's published window for this
  // tab and sends it that frame, marked held, so the picture it holds and
  // its readout agree. The stream and the status go on.
  freeze({ frozen }, ws) {
    need(typeof frozen === 'boolean', 'frozen must be true or false');
    if (!frozen) {
      this.frozen.delete(ws);
      return { frozen: false };
    }
    const records = this.v.safe(() => this.v.native.getLiveWindowPixels(), null);
    this.frozen.set(ws, records);
    if (records) {
      const msg = encodeFrame(KIND_LIVE, { ...records, spanUs: records.endUs - records.startUs }, { held: true });
      this.v.tabs.sendTo(ws, msg, true);
    }
    return { frozen: true, sequence: records ? records.sequence : null };
  }

  livePixel({ x, y }, ws) {
    need(isPixel(x, y), 'x and y must be whole numbers of pixels, 0 or more');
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
