'use strict';
// Recordings as data: open any readable recording, read its events as typed
// arrays (by window or in bounded chunks), and write recordings in our own
// format, AEDAT 4.0, AEDAT 2.0, CSV, plain text or NumPy .npy / .npz. Stands beside the module's functions
// and does not touch the camera or playback state.
const fs = require('node:fs');

const native = require('./native-build').loadAddon('brevoxa_recordings');

const READ_FORMATS = Object.freeze(['brevoxa', 'aedat4', 'aedat3', 'aedat2', 'text', 'csv', 'npy', 'npz', 'nmnist']);
const WRITE_FORMATS = Object.freeze(['brevoxa', 'aedat4', 'csv', 'text', 'npy', 'npz', 'aedat2']);
const MAX_US = 2 ** 53;
const DEFAULT_CHUNK_EVENTS = 1 << 20;

function checkTime(value, name) {
  if (typeof value !== 'number' || !Number.isInteger(value) || value < 0 || value > MAX_US) {
    throw new TypeError(`${name} must be a whole number of microseconds from 0 to 2^53, not ${value}`);
  }
  return value;
}

function emptyTriggers() {
  return { t: new Float64Array(0), id: new Int16Array(0), p: new Int16Array(0) };
}

class Recording {
  #handle;

  constructor(handle, info, filePath) {
    this.#handle = handle;
    this.path = filePath;
    this.format = info.format;
    this.width = info.width;
    this.height = info.height;
    this.startUs = info.startUs;
    this.endUs = info.endUs;
    this.eventCount = info.eventCount;
    this.triggerCount = info.triggerCount;
    this.writer = info.writer;
    this.indexState = info.indexState;
    Object.freeze(this);
  }

  #open() {
    if (!this.#handle) throw new Error(`recording is closed: ${this.path}`);
    return this.#handle;
  }

  // Events and trigger pulses with fromUs <= t < toUs, in file order.
  readWindow(fromUs = this.startUs, toUs = this.endUs + 1) {
    checkTime(fromUs, 'fromUs');
    checkTime(toUs, 'toUs');
    const handle = this.#open();
    if (toUs <= fromUs) {
      return { t: new Float64Array(0), x: new Uint16Array(0), y: new Uint16Array(0), p: new Uint8Array(0), triggers: emptyTriggers() };
    }
    return native.read(handle, fromUs, toUs - fromUs);
  }

  // Walks [fromUs, toUs) in chunks of at most maxEvents events, so memory
  // stays flat however long the recording. Each chunk says the time span it
  // was read from; a span denser than maxEvents (a single microsecond can
  // be) comes as several chunks that share it.
  async *chunks({ fromUs = this.startUs, toUs = this.endUs + 1, maxEvents = DEFAULT_CHUNK_EVENTS } = {}) {
    checkTime(fromUs, 'fromUs');
    checkTime(toUs, 'toUs');
    if (!Number.isInteger(maxEvents) || maxEvents < 1) throw new TypeError(`maxEvents must be a positive whole number, not ${maxEvents}`);
    const span = Math.max(1, this.endUs - this.startUs + 1);
    const density = Math.max(this.eventCount, 1) / span;
    let step = Math.max(1, Math.floor(maxEvents / density / 2));
    let cursor = fromUs;
    while (cursor < toUs) {
      const duration = Math.min(step, toUs - cursor);
      const part = native.read(this.#open(), cursor, duration);
      const n = part.t.length;
      if (n > 2 * maxEvents && duration > 1) {
        step = Math.max(1, Math.floor(duration / 4));
        continue;
      }
      const end = cursor + duration;
      for (let at = 0; at < n || at === 0; at += maxEvents) {
        const stop = Math.min(n, at + maxEvents);
        yield {
          t: part.t.subarray(at, stop),
          x: part.x.subarray(at, stop),
          y: part.y.subarray(at, stop),
          p: part.p.subarray(at, stop),
          triggers: at === 0 ? part.triggers : emptyTriggers(),
          fromUs: cursor,
          toUs: end,
        };
        if (n === 0) break;
      }
      cursor = end;
      if (n < maxEvents / 2) step = Math.min(step * 2, MAX_US);
      // Let timers and signals run between chunks of a long walk.
      await new Promise(setImmediate);
    }
  }

  close() {
    if (this.#handle) native.close(this.#handle);
    this.#handle = null;
  }
}

// What the caller knows of a file that the file does not say; each option
// applies to the formats it names. chip and sensor: an AEDAT 2.0 file
// whose header names no known chip class (chip: 'DVS128', 'DAVIS240C',
// 'DAVIS346'...; sensor: { width, height }, alone meaning the DAVIS layout).
// sensor also sizes N-MNIST / N-Caltech101 and NumPy files (else the largest
// x and y met, plus one); columns: the column order of an N x 4 NumPy
// array, a permutation of 'txyp' ('txyp' by default).
function openOptions(options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') throw new TypeError(`openRecording options must be an object, not ${options}`);
  const out = {};
  const { chip, sensor, columns } = options;
  if (columns !== undefined) {
    if (typeof columns !== 'string' || !/^[txyp]{4}$/.test(columns) || new Set(columns).size !== 4) {
      throw new TypeError(`the columns option must order the letters t, x, y, p, such as 'txyp', not ${columns}`);
    }
    out.columns = columns;
  }
  if (chip !== undefined) {
    if (typeof chip !== 'string' || chip === '') throw new TypeError(`the chip option must be a chip name such as 'DAVIS240C', not ${chip}`);
    out.chip = chip;
  }
  if (sensor !== undefined) {
    const { width, height } = sensor || {};
    for (const [name, v] of [['width', width], ['height', height]]) {
      if (!Number.isInteger(v) || v < 1 || v > 65535) throw new TypeError(`the sensor option's ${name} must be a whole number from 1 to 65535, not ${v}`);
    }
    out.sensorWidth = width;
    out.sensorHeight = height;
  }
  return out;
}

function openRecording(filePath, options) {
  if (typeof filePath !== 'string' || filePath === '') throw new TypeError('openRecording needs a file path');
  const [handle, info] = native.open(filePath, openOptions(options));
  return new Recording(handle, info, filePath);
}

// Text writers: one event a line, "t x y p" (text) or "t,x,y,p" (CSV), with
// the sensor size on the first line so a reader gets it back. Lines are
// formatted straight into a byte buffer: string building costs several
// times more at these counts.
const TEXT_BUFFER_BYTES = 1 << 22;
const LONGEST_LINE = 16 + 1 + 5 + 1 + 5 + 1 + 1 + 1;

class TextWriter {
  #fd;
  #separator;
  #buffer = Buffer.allocUnsafe(TEXT_BUFFER_BYTES);
  #used = 0;

  constructor(filePath, width, height, csv) {
    this.#separator = csv ? 0x2c : 0x20;
    // Non-blocking and untruncated until it proves a plain file: opening a
    // FIFO would wait for a reader, and a device is not a recording.
    const refuse = (st) => {
      const kind = st.isDirectory() ? 'a directory' : st.isFIFO() ? 'a FIFO' : st.isSocket() ? 'a socket' : 'a device';
      return new Error(`cannot create recording ${filePath}: not a regular file (${kind})`);
    };
    const named = fs.statSync(filePath, { throwIfNoEntry: false });
    if (named && !named.isFile()) throw refuse(named);
    const { O_WRONLY, O_CREAT, O_NONBLOCK, O_NOCTTY } = fs.constants;
    this.#fd = fs.openSync(filePath, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0o644);
    const st = fs.fstatSync(this.#fd);
    if (!st.isFile()) {
      fs.closeSync(this.#fd);
      throw refuse(st);
    }
    fs.ftruncateSync(this.#fd, 0);
    const head = csv ? `${width},${height}\nt,x,y,p\n` : `${width} ${height}\n`;
    fs.writeSync(this.#fd, head);
  }

  // Writes a non-negative integer below 2^53 in decimal at `at`; returns
  // the position after it.
  static #digits(buffer, at, value) {
    if (value < 10) {
      buffer[at] = 0x30 + value;
      return at + 1;
    }
    let end = at;
    for (let v = value; v >= 1; v = Math.floor(v / 10)) end++;
    for (let i = end - 1, v = value; i >= at; i--, v = Math.floor(v / 10)) buffer[i] = 0x30 + (v % 10);
    return end;
  }

  append(t, x, y, p) {
    const sep = this.#separator;
    const buffer = this.#buffer;
    let at = this.#used;
    for (let i = 0; i < t.length; i++) {
      if (at + LONGEST_LINE > buffer.length) {
        this.#used = at;
        this.#flush();
        at = 0;
      }
      at = TextWriter.#digits(buffer, at, t[i]);
      buffer[at++] = sep;
      at = TextWriter.#digits(buffer, at, x[i]);
      buffer[at++] = sep;
      at = TextWriter.#digits(buffer, at, y[i]);
      buffer[at++] = sep;
      buffer[at++] = p[i] ? 0x31 : 0x30;
      buffer[at++] = 0x0a;
    }
    this.#used = at;
  }

  #flush() {
    let done = 0;
    while (done < this.#used) done += fs.writeSync(this.#fd, this.#buffer, done, this.#used - done);
    this.#used = 0;
  }

  finish() {
    this.#flush();
    fs.fsyncSync(this.#fd);
    fs.closeSync(this.#fd);
  }
}

class RecordingWriter {
  #native;
  #text;
  #lastT = 0;
  #closed = false;

  constructor(filePath, { width, height, format, compression, writer }) {
    if (!WRITE_FORMATS.includes(format)) {
      throw new Error(`cannot write the format "${format}" (writable: ${WRITE_FORMATS.join(', ')})`);
    }
    for (const [name, v] of [['width', width], ['height', height]]) {
      if (!Number.isInteger(v) || v < 1 || v > 65535) throw new TypeError(`${name} must be a whole number from 1 to 65535, not ${v}`);
    }
    this.path = filePath;
    this.format = format;
    this.width = width;
    this.height = height;
    if (format === 'csv' || format === 'text') {
      this.#text = new TextWriter(filePath, width, height, format === 'csv');
    } else {
      this.#native = native.createWriter(filePath, format, width, height, writer || 'brevoxa-native recordings', compression || '');
    }
  }

  // chunk: { t, x, y, p, triggers? } as from readWindow or chunks(); events
  // in time order across calls.
  append(chunk) {
    if (this.#closed) throw new Error(`recording is closed: ${this.path}`);
    const { t, x, y, p } = chunk;
    const n = t.length;
    if (x.length !== n || y.length !== n || p.length !== n) throw new Error('t, x, y and p must have the same length');
    if (this.#text) this.#check(t, x, y);
    const triggers = chunk.triggers || emptyTriggers();
    if (this.#text) {
      this.#text.append(t, x, y, p);
      return;
    }
    native.append(this.#native,
      t instanceof Float64Array ? t : Float64Array.from(t),
      x instanceof Uint16Array ? x : Uint16Array.from(x),
      y instanceof Uint16Array ? y : Uint16Array.from(y),
      p instanceof Uint8Array ? p : Uint8Array.from(p),
      triggers.t instanceof Float64Array ? triggers.t : Float64Array.from(triggers.t),
      triggers.id instanceof Int16Array ? triggers.id : Int16Array.from(triggers.id),
      triggers.p instanceof Int16Array ? triggers.p : Int16Array.from(triggers.p));
  }

  // The native writers check the same in the addon.
  #check(t, x, y) {
    for (let i = 0; i < t.length; i++) {
      const ti = t[i];
      if (!(ti >= this.#lastT) || !Number.isInteger(ti) || ti > MAX_US) {
        throw new Error(`event ${i} of the chunk: times must be whole microseconds up to 2^53 in time order (${ti} after ${this.#lastT})`);
      }
      if (x[i] >= this.width || y[i] >= this.height) {
        throw new Error(`event ${i} of the chunk lies outside the ${this.width} x ${this.height} sensor (${x[i]}, ${y[i]})`);
      }
      this.#lastT = ti;
    }
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    if (this.#text) this.#text.finish();
    else native.finish(this.#native);
  }
}

function createRecording(filePath, options = {}) {
  if (typeof filePath !== 'string' || filePath === '') throw new TypeError('createRecording needs a file path');
  return new RecordingWriter(filePath, options);
}

module.exports = { openRecording, createRecording, READ_FORMATS, WRITE_FORMATS };
