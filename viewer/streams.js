'use strict';
// The open recording's other streams (a DAVIS sensor's grey frames and IMU
// samples) for the page. The tools worker walks the recording once after
// the open (summarizeStreams): the page gets the counts and the IMU samples
// reduced to at most IMU_COLUMNS columns of min/max, the server keeps the
// frames' times. A grey frame's pixels go to a tab only when it asks for the
// frame at a time whose frame it does not hold (playbackGreyFrame), as 8-bit
// samples of at most MAX_GREY_PIXELS, so a paused or slow recording sends
// each frame once.
const { need, isNum } = require('./commands');

const IMU_COLUMNS = 1024;
const IMU_CHANNELS = ['ax', 'ay', 'az', 'gx', 'gy', 'gz'];
const MAX_GREY_PIXELS = 1 << 19;
const GREY_CACHE = 4;

// Five significant digits: the plot needs no more, the message is smaller.
const short = (v) => (Number.isFinite(v) ? Number(v.toPrecision(5)) : 0);

// Folds IMU samples into `columns` equal spans of [fromUs, toUs]: per span
// its middle time and the min and max of each channel. With no more samples
// than columns, each sample is its own column at its own time.
class ImuReducer {
  constructor(fromUs, toUs, expected, columns = IMU_COLUMNS) {
    this.fromUs = fromUs;
    this.spanUs = Math.max(1, toUs - fromUs + 1);
    this.raw = expected <= columns;
    this.columns = columns;
    this.count = 0;
    this.out = { t: [], min: {}, max: {} };
    for (const c of IMU_CHANNELS) {
      this.out.min[c] = [];
      this.out.max[c] = [];
    }
    this.column = -1;
  }

  add(imu) {
    const { t } = imu;
    for (let i = 0; i < t.length; i++) {
      const col = this.raw ? this.count : Math.min(this.columns - 1, Math.floor(((t[i] - this.fromUs) / this.spanUs) * this.columns));
      this.count++;
      const fresh = col !== this.column;
      if (fresh) {
        this.column = col;
        this.out.t.push(this.raw ? t[i] : Math.round(this.fromUs + ((col + 0.5) * this.spanUs) / this.columns));
      }
      for (const c of IMU_CHANNELS) {
        const v = imu[c][i];
        const min = this.out.min[c];
        const max = this.out.max[c];
        if (fresh) {
          min.push(v);
          max.push(v);
        } else {
          if (v < min[min.length - 1]) min[min.length - 1] = v;
          if (v > max[max.length - 1]) max[max.length - 1] = v;
        }
      }
    }
  }

  result() {
    const round = (o) => Object.fromEntries(Object.entries(o).map(([k, a]) => [k, a.map(short)]));
    return { count: this.count, t: this.out.t, min: round(this.out.min), max: round(this.out.max) };
  }
}

// In the tools worker: one walk of an open recording for its frames' times
// and its IMU samples reduced. Nothing is read when it holds neither.
async function summarizeStreams(rec, columns = IMU_COLUMNS) {
  const frames = { t: [], exposureStartUs: [], exposureEndUs: [], width: 0, height: 0 };
  const summary = { imuCount: rec.imuCount, frameCount: rec.frameCount, imu: null, frames };
  if (rec.imuCount === 0 && rec.frameCount === 0) return summary;
  const imu = rec.imuCount > 0 ? new ImuReducer(rec.spanStartUs, rec.spanEndUs, rec.imuCount, columns) : null;
  for await (const chunk of rec.chunks()) {
    if (imu && chunk.imu.t.length) imu.add(chunk.imu);
    for (const f of chunk.frames) {
      frames.t.push(f.t);
      frames.exposureStartUs.push(f.exposureStartUs);
      frames.exposureEndUs.push(f.exposureEndUs);
      frames.width = f.width;
      frames.height = f.height;
    }
  }
  if (imu) summary.imu = imu.result();
  summary.frameCount = frames.t.length;
  return summary;
}

// In the tools worker: the IMU samples of [fromUs, toUs) of an open
// recording, always folded (a range's count is not known before the walk).
async function imuInRange(rec, fromUs, toUs, columns = IMU_COLUMNS) {
  const imu = new ImuReducer(fromUs, toUs - 1, Infinity, columns);
  for await (const chunk of rec.chunks({ fromUs, toUs })) if (chunk.imu.t.length) imu.add(chunk.imu);
  return imu.result();
}

// In the tools worker: a frame as the page draws it, 8-bit samples (the
// high byte of 16-bit ones), every n-th sample of every n-th row where that
// keeps it within maxPixels.
function greyForPage(frame, maxPixels = MAX_GREY_PIXELS) {
  const { width, height, pixels } = frame;
  const step = Math.max(1, Math.ceil(Math.sqrt((width * height) / maxPixels)));
  const w = Math.ceil(width / step);
  const h = Math.ceil(height / step);
  const shift = pixels.BYTES_PER_ELEMENT === 2 ? 8 : 0;
  let out;
  if (step === 1 && shift === 0) {
    out = Uint8Array.from(pixels.subarray(0, width * height));
  } else {
    out = new Uint8Array(w * h);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) out[y * w + x] = pixels[y * step * width + x * step] >> shift;
  }
  return { t: frame.t, exposureStartUs: frame.exposureStartUs, exposureEndUs: frame.exposureEndUs, width: w, height: h, pixels: out };
}

// The index of the last time in `times` (ascending) at or before us; -1
// when us comes before them all.
function lastAtOrBefore(times, us) {
  let lo = 0;
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] <= us) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

// The server's side: what the tools worker found for the recording open
// for playback, and the frames read for the tabs.
class PlaybackStreams {
  constructor(viewer) {
    this.viewer = viewer;
    this.current = null; // { name, file, frames, reads: Map(index -> promise) }
  }

  // Called once a recording is open: walks it in the tools worker and, when
  // it holds frames or IMU samples, tells every tab. `sides` ({ imuCount,
  // frameCount }, when the list read the file already) spares a recording of
  // events alone a second open.
  learn(name, file, sides) {
    const v = this.viewer;
    this.current = null;
    if (!v.tools) return;
    const current = { name, file, frames: null, reads: new Map() };
    this.current = current;
    const walk = sides && sides.imuCount === 0 && sides.frameCount === 0
      ? Promise.resolve({ imuCount: 0, frameCount: 0, imu: null, frames: { t: [], width: 0, height: 0 } })
      : v.tools.call('streams', [file]);
    walk.then((summary) => {
      if (this.current !== current || !v.playback || v.playback.name !== name) return;
      current.frames = summary.frames;
      const streams = {
        imuCount: summary.imuCount, frameCount: summary.frameCount, imu: summary.imu,
        frameWidth: summary.frames.width, frameHeight: summary.frames.height,
      };
      v.playback.streams = streams;
      if (summary.imuCount || summary.frameCount) v.broadcast({ type: 'playback-streams', name, streams });
    }, (err) => {
      v.log.warn(`brevoxa viewer: could not read the frames and IMU samples of ${name}: ${err.message}`);
    });
  }

  // The IMU samples of [fromUs, toUs) folded into IMU_COLUMNS columns, for
  // a view of the timeline zoomed in.
  async imuIn(fromUs, toUs) {
    const v = this.viewer;
    const c = this.current;
    need(v.playback && c && v.playback.name === c.name && !v.opening, 'open a recording first');
    need(v.playback.streams && v.playback.streams.imuCount > 0, `${c.name} holds no IMU samples, or they are still being read`);
    return v.tools.call('imu', [c.file, fromUs, toUs]);
  }

  // The frame at atUs (the last whose time is at or before it) and the
  // span of times it holds for, [fromUs, untilUs); its pixels only when the
  // tab does not hold it yet (`have` is the index it holds).
  async frameAt(atUs, have) {
    const v = this.viewer;
    const c = this.current;
    need(v.playback && c && v.playback.name === c.name && !v.opening, 'open a recording first');
    need(c.frames, `${c.name} holds no frames, or they are still being read`);
    const times = c.frames.t;
    need(times.length > 0, `${c.name} holds no frames`);
    const index = lastAtOrBefore(times, atUs);
    const span = { index, count: times.length, fromUs: index < 0 ? null : times[index], untilUs: index + 1 < times.length ? times[index + 1] : null };
    if (index < 0 || index === have) return span;
    if (!c.reads.has(index)) {
      const read = v.tools.call('greyFrame', [c.file, times[index]]);
      c.reads.set(index, read);
      read.catch(() => c.reads.delete(index));
      while (c.reads.size > GREY_CACHE) c.reads.delete(c.reads.keys().next().value);
    }
    const frame = await c.reads.get(index);
    need(frame, `frame ${index} of ${c.name} could not be read`);
    return {
      ...span, t: frame.t, exposureStartUs: frame.exposureStartUs, exposureEndUs: frame.exposureEndUs,
      width: frame.width, height: frame.height, pixels: Buffer.from(frame.pixels.buffer, frame.pixels.byteOffset, frame.pixels.length).toString('base64'),
    };
  }
}

function streamCommands(v) {
  return {
    playbackGreyFrame({ atUs, have }) {
      need(isNum(atUs), 'atUs must be a time in microseconds');
      return v.streams.frameAt(atUs, Number.isInteger(have) ? have : null);
    },
    playbackImu({ fromUs, toUs }) {
      need(Number.isSafeInteger(fromUs) && Number.isSafeInteger(toUs) && fromUs >= 0 && toUs > fromUs,
        'fromUs and toUs must be whole microseconds with fromUs before toUs');
      return v.streams.imuIn(fromUs, toUs);
    },
  };
}

module.exports = { PlaybackStreams, streamCommands, summarizeStreams, imuInRange, greyForPage, ImuReducer, lastAtOrBefore, IMU_COLUMNS, MAX_GREY_PIXELS };
