'use strict';
// Recordings as data: open any readable recording, read its events as typed
// arrays (by window or in bounded chunks), and write recordings in our own
// format, AEDAT 4.0, AEDAT 2.0, CSV, plain text, NumPy .npy / .npz or HDF5; filter
// them with the camera's filters (event-filters.js) and turn events into
// count images, frames, time surfaces and voxel grids (representations.js).
// Stands beside the module's functions and does not touch the camera or
// playback state.
const fs = require('node:fs');
const os = require('node:os');
const { parseOffset, argError } = require('./times');

const { checkChunk, checkStreams, typeError, rangeError } = require('./chunk-input');

const native = require('./native-build').loadAddon('brevoxa_recordings');

const READ_FORMATS = Object.freeze(['brevoxa', 'aedat4', 'aedat3', 'aedat2', 'text', 'csv', 'npy', 'npz', 'hdf5', 'nmnist']);
const WRITE_FORMATS = Object.freeze(['brevoxa', 'aedat4', 'csv', 'text', 'npy', 'npz', 'aedat2', 'hdf5']);
// The formats whose writers keep IMU samples and frames.
const STREAM_FORMATS = Object.freeze(['brevoxa', 'aedat4']);
const MAX_US = 2 ** 53;
const DEFAULT_CHUNK_EVENTS = 1 << 20;
// A read's arrays: t (8 bytes), x and y (2 each) and p (1) an event. Node's
// typed arrays hold at most 2^32 bytes, so t at most 2^29 events.
const BYTES_PER_EVENT = 13;
const MAX_ARRAY_EVENTS = 2 ** 29;

function checkTime(value, name) {
  if (typeof value !== 'number') throw typeError(`${name} must be a whole number of microseconds from 0 to 2^53, not ${value}`);
  if (!Number.isInteger(value) || value < 0 || value > MAX_US) {
    throw rangeError(`${name} must be a whole number of microseconds from 0 to 2^53, not ${value}`);
  }
  return value;
}

function emptyTriggers() {
  return { t: new Float64Array(0), id: new Int16Array(0), p: new Int16Array(0) };
}

function emptyImu() {
  const none = () => new Float32Array(0);
  return { t: new Float64Array(0), ax: none(), ay: none(), az: none(), gx: none(), gy: none(), gz: none(), temperature: none() };
}

// The addon handle of an open recording, for lib/frame-painter.js, which
// lends it to the addon's frame painter; not part of the API.
let handleOf;

class Recording {
  #handle;

  static {
    handleOf = (rec) => rec.#open();
  }

  constructor(handle, info, filePath) {
    this.#handle = handle;
    this.path = filePath;
    this.format = info.format;
    this.width = info.width;
    this.height = info.height;
    this.startUs = info.startUs;
    this.endUs = info.endUs;
    this.spanStartUs = info.spanStartUs;
    this.spanEndUs = info.spanEndUs;
    this.eventCount = info.eventCount;
    this.triggerCount = info.triggerCount;
    // IMU samples and grey frames (AEDAT 4.0, 3.1 and 2.0 DAVIS files and our
    // own format; 0 for the others).
    this.imuCount = info.imuCount;
    this.frameCount = info.frameCount;
    this.writer = info.writer;
    this.indexState = info.indexState;
    // What the format code found at open and left out or could not read
    // (a torn tail dropped, packets of other streams or frames skipped,
    // damaged blocks), one sentence each.
    this.notes = Object.freeze([...info.notes]);
    Object.freeze(this);
  }

  #open() {
    if (!this.#handle) throw new Error(`recording is closed: ${this.path}`);
    return this.#handle;
  }

  // The absolute time (µs, as readWindow and chunks take it) of an offset
  // from the recording's start: a string with a unit ('2.5s', '300ms',
  // '1500us') or a number of µs.
  at(offset) {
    let us = typeof offset === 'string' ? parseOffset(offset) : offset;
    if (typeof offset !== 'string' && typeof offset !== 'number') us = null;
    if (us === null) throw argError(TypeError, `at() takes an offset with a unit such as '2.5s', '300ms' or '1500us', or a number of microseconds, not ${typeof offset === 'string' ? `'${offset}'` : offset}`, 'offset', offset);
    if (!Number.isInteger(us) || us < 0 || this.startUs + us > MAX_US) throw argError(RangeError, `at() needs an offset of whole microseconds from 0, not ${offset}`, 'offset', offset);
    return this.startUs + us;
  }

  // Events and trigger pulses with fromUs <= t < toUs, in file order, and
  // the IMU samples and frames of that range (imu: typed arrays, times in
  // µs, accelerations in g, angular rates in °/s, temperature in °C;
  // frames: grey pixels, rows from the top). The defaults span every time
  // the file holds, not only [startUs, endUs]: a recorded range can cut the
  // events short, pulses and frames lie outside them.
  readWindow(fromUs = this.spanStartUs, toUs = this.spanEndUs + 1) {
    checkTime(fromUs, 'fromUs');
    checkTime(toUs, 'toUs');
    const handle = this.#open();
    if (toUs <= fromUs) {
      return {
        t: new Float64Array(0), x: new Uint16Array(0), y: new Uint16Array(0), p: new Uint8Array(0),
        triggers: emptyTriggers(), imu: emptyImu(), frames: [],
      };
    }
    const expected = this.#expectedEvents(fromUs, toUs);
    // Frames count too (up to two bytes a sample): a long DAVIS recording
    // holds far more pixels than events.
    const bytes = expected * BYTES_PER_EVENT + this.#expectedFrames(fromUs, toUs) * this.width * this.height * 2;
    if (expected > MAX_ARRAY_EVENTS || bytes > os.freemem()) {
      throw rangeError(`a read of about ${expected} events (${(bytes / 2 ** 30).toFixed(1)} GiB of arrays) does not fit ` +
        `(${expected > MAX_ARRAY_EVENTS ? `one array holds at most ${MAX_ARRAY_EVENTS} events` : `${(os.freemem() / 2 ** 30).toFixed(1)} GiB of memory are free`}): ` +
        'walk the range with chunks() instead');
    }
    return native.read(handle, fromUs, toUs - fromUs, expected);
  }

  // The events of [fromUs, toUs): all of them when it covers the events,
  // else their share of the recording's time (the arrays' first size).
  #expectedEvents(fromUs, toUs) {
    if (this.eventCount === 0) return 0;
    if (fromUs <= this.startUs && toUs > this.endUs) return this.eventCount;
    const overlap = Math.min(toUs, this.endUs + 1) - Math.max(fromUs, this.startUs);
    if (overlap <= 0) return 0;
    return Math.ceil(this.eventCount * (overlap / (this.endUs + 1 - this.startUs)));
  }

  // The frames of [fromUs, toUs) by their share of the span, as for events.
  #expectedFrames(fromUs, toUs) {
    if (this.frameCount === 0) return 0;
    if (fromUs <= this.spanStartUs && toUs > this.spanEndUs) return this.frameCount;
    const overlap = Math.min(toUs, this.spanEndUs + 1) - Math.max(fromUs, this.spanStartUs);
    if (overlap <= 0) return 0;
    return Math.ceil(this.frameCount * (overlap / (this.spanEndUs + 1 - this.spanStartUs)));
  }

  // Walks [fromUs, toUs) (by default every event and pulse) in chunks of at
  // most maxEvents events, so memory stays flat however long the recording.
  // Each chunk says the time span it was read from; a span denser than
  // maxEvents (a single microsecond can be) comes as several chunks that
  // share it, the first of them with the span's pulses, IMU samples and
  // frames, so each comes once.
  async *chunks({ fromUs = this.spanStartUs, toUs = this.spanEndUs + 1, maxEvents = DEFAULT_CHUNK_EVENTS } = {}) {
    checkTime(fromUs, 'fromUs');
    checkTime(toUs, 'toUs');
    if (typeof maxEvents !== 'number') throw typeError(`maxEvents must be a positive whole number, not ${maxEvents}`);
    if (!Number.isInteger(maxEvents) || maxEvents < 1) throw rangeError(`maxEvents must be a positive whole number, not ${maxEvents}`);
    const span = Math.max(1, this.spanEndUs - this.spanStartUs + 1);
    const density = Math.max(this.eventCount, 1) / span;
    let step = Math.max(1, Math.floor(maxEvents / density / 2));
    // Before the first event and after the last the header promises pulses
    // only: each such stretch is one read, unless it proves to hold events.
    let eventless = true;
    let cursor = fromUs;
    while (cursor < toUs) {
      const before = cursor < this.startUs && this.eventCount > 0;
      const quiet = eventless && (before || cursor > this.endUs || this.eventCount === 0);
      const duration = quiet ? (before ? Math.min(this.startUs, toUs) : toUs) - cursor : Math.min(step, toUs - cursor);
      const part = native.read(this.#open(), cursor, duration);
      const n = part.t.length;
      if (n > 2 * maxEvents && duration > 1) {
        if (quiet) eventless = false;
        else step = Math.max(1, Math.floor(duration / 4));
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
          imu: at === 0 ? part.imu : emptyImu(),
          frames: at === 0 ? part.frames : [],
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

// Units a text or CSV file's times may be read in; 'auto' takes integers
// as microseconds and numbers with a decimal point or exponent as seconds.
const TIME_UNITS = Object.freeze(['auto', 'us', 'ms', 's', 'ns']);

// What the caller knows of a file that the file does not say; each option
// applies to the formats it names. timeUnit: of a text or CSV file's times
// (TIME_UNITS). chip and sensor: an AEDAT 2.0 file
// whose header names no known chip class (chip: 'DVS128', 'DAVIS240C',
// 'DAVIS346'...; sensor: { width, height }, alone meaning the DAVIS layout).
// sensor also sizes N-MNIST / N-Caltech101 and NumPy files (else the largest
// x and y met, plus one); columns: the column order of an N x 4 NumPy
// array, a permutation of 'txyp' ('txyp' by default).
function openOptions(options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') throw typeError(`openRecording options must be an object, not ${options}`);
  const out = {};
  const { chip, sensor, timeUnit, columns } = options;
  if (timeUnit !== undefined) {
    if (!TIME_UNITS.includes(timeUnit)) {
      throw typeError(`timeUnit must be one of ${TIME_UNITS.join(', ')}, not ${JSON.stringify(timeUnit)}`);
    }
    out.timeUnit = timeUnit;
  }
  if (columns !== undefined) {
    if (typeof columns !== 'string' || !/^[txyp]{4}$/.test(columns) || new Set(columns).size !== 4) {
      throw typeError(`the columns option must order the letters t, x, y, p, such as 'txyp', not ${columns}`);
    }
    out.columns = columns;
  }
  if (chip !== undefined) {
    if (typeof chip !== 'string' || chip === '') throw typeError(`the chip option must be a chip name such as 'DAVIS240C', not ${chip}`);
    out.chip = chip;
  }
  if (sensor !== undefined) {
    const { width, height } = sensor || {};
    for (const [name, v] of [['width', width], ['height', height]]) {
      if (!Number.isInteger(v) || v < 1 || v > 65535) throw typeError(`the sensor option's ${name} must be a whole number from 1 to 65535, not ${v}`);
    }
    out.sensorWidth = width;
    out.sensorHeight = height;
  }
  return out;
}

function openRecording(filePath, options) {
  if (typeof filePath !== 'string' || filePath === '') throw typeError('openRecording needs a file path');
  const [handle, info] = native.open(filePath, openOptions(options));
  return new Recording(handle, info, filePath);
}

// The same open on a thread of its own, for files without an index (text,
// CSV, AEDAT 2.0 and 3.1, NumPy), whose open reads them whole:
// onProgress({ fraction }) follows it, ending at 1.
async function openRecordingAsync(filePath, options, { onProgress } = {}) {
  if (typeof filePath !== 'string' || filePath === '') throw typeError('openRecordingAsync needs a file path');
  if (onProgress !== undefined && typeof onProgress !== 'function') throw typeError('onProgress must be a function');
  const report = onProgress && ((fraction) => onProgress({ fraction }));
  const [handle, info] = await native.openAsync(filePath, openOptions(options), report);
  if (onProgress) onProgress({ fraction: 1 });
  return new Recording(handle, info, filePath);
}

// Text writers: one event a line, "t x y p" (text) or "t,x,y,p" (CSV), and
// the sensor size so a reader gets it back. Text starts with the size line
// "WIDTH HEIGHT", as readers of that form expect. CSV starts with its
// column header, as CSV readers take the first line for it (Python's csv
// module, numpy's genfromtxt with names=True), and gives the size in the
// comment line "# sensor WIDTH HEIGHT" after it. The addon formats the
// lines straight into a byte buffer (formatLines: t, x and y in decimal,
// p as 1 or 0).
const TEXT_BUFFER_BYTES = 1 << 22;
// Chunks from this many events are formatted on the addon's decode threads
// and written from one of them (writeLines).
const PIECES_FROM = 1 << 16;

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
    const head = csv ? `t,x,y,p\n# sensor ${width} ${height}\n` : `${width} ${height}\n`;
    fs.writeSync(this.#fd, head);
  }

  append(t, x, y, p) {
    if (t.length >= PIECES_FROM) {
      this.#appendInPieces(t, x, y, p);
      return;
    }
    for (let from = 0; from < t.length;) {
      const [next, used] = native.formatLines(this.#buffer, this.#used, from, t, x, y, p, this.#separator);
      from = next;
      this.#used = used;
      if (from < t.length) this.#flush();
    }
  }

  // A large chunk: its lines formatted in pieces side by side and written
  // meanwhile, in the addon.
  #appendInPieces(t, x, y, p) {
    this.#flush();
    native.writeLines(this.#fd, t, x, y, p, this.#separator);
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
  #last = { eventT: 0, triggerT: 0 };
  #lastStreams = { imuT: 0, frameT: 0 };
  #closed = false;

  constructor(filePath, { width, height, format, compression, writer }) {
    if (!WRITE_FORMATS.includes(format)) {
      throw new Error(`cannot write the format "${format}" (writable: ${WRITE_FORMATS.join(', ')})`);
    }
    for (const [name, v] of [['width', width], ['height', height]]) {
      if (typeof v !== 'number') throw typeError(`${name} must be a whole number from 1 to 65535, not ${v}`);
      if (!Number.isInteger(v) || v < 1 || v > 65535) throw rangeError(`${name} must be a whole number from 1 to 65535, not ${v}`);
    }
    this.path = filePath;
    this.format = format;
    this.width = width;
    this.height = height;
    // Whether append() keeps a chunk's imu and frames; the other formats
    // write its events (and pulses) and pass them over.
    this.keepsStreams = STREAM_FORMATS.includes(format);
    if (format === 'csv' || format === 'text') {
      this.#text = new TextWriter(filePath, width, height, format === 'csv');
    } else {
      this.#native = native.createWriter(filePath, format, width, height, writer || 'brevoxa-native recordings', compression || '');
    }
  }

  // chunk: { t, x, y, p, triggers?, imu?, frames? } as from readWindow or
  // chunks(); events in time order across calls, and trigger pulses, IMU
  // samples and frames (by t) too. Polarities may be 1/0, 1/-1 or booleans.
  // imu and frames are kept where keepsStreams (checked as events are:
  // chunk-input.js), else passed over.
  append(chunk) {
    if (this.#closed) throw new Error(`recording is closed: ${this.path}`);
    // AEDAT 4.0 names two inputs (external signal, generator); ours keeps
    // any 16-bit channel.
    if (this.#text && this.#takesAsIs(chunk)) {
      this.#text.append(chunk.t, chunk.x, chunk.y, chunk.p);
      if (chunk.t.length) this.#last = { eventT: chunk.t[chunk.t.length - 1], triggerT: this.#last.triggerT };
      return;
    }
    const maxTriggerId = this.format === 'aedat4' ? 1 : 32767;
    const checked = checkChunk(chunk, this.width, this.height, this.#last, maxTriggerId);
    const streams = this.keepsStreams ? checkStreams(chunk, this.#lastStreams) : null;
    const { t, x, y, p, triggers } = checked.chunk;
    if (this.#text) this.#text.append(t, x, y, p);
    else native.append(this.#native, t, x, y, p, triggers.t, triggers.id, triggers.p);
    this.#last = checked.last;
    if (!streams) return;
    const { imu, frames } = streams;
    if (imu && imu.t.length) native.appendImu(this.#native, imu.t, imu.ax, imu.ay, imu.az, imu.gx, imu.gy, imu.gz, imu.temperature);
    for (const f of frames) native.appendFrame(this.#native, f.t, f.exposureStartUs, f.exposureEndUs, f.width, f.height, f.pixels);
    this.#lastStreams = streams.last;
  }

  // A chunk of the readers' typed arrays and no trigger pulses (none given,
  // or empty arrays of them) that passes every check as it is (checked in
  // the addon, in one pass): what checkChunk would hand on unchanged.
  #takesAsIs(chunk) {
    if (chunk === null || typeof chunk !== 'object') return false;
    const pulses = chunk.triggers;
    const empty = (a) => a !== null && typeof a === 'object' && a.length === 0;
    if (pulses !== undefined && pulses !== null && !(typeof pulses === 'object' && empty(pulses.t) && empty(pulses.id) && empty(pulses.p))) return false;
    const { t, x, y, p } = chunk;
    return t instanceof Float64Array && x instanceof Uint16Array && y instanceof Uint16Array && p instanceof Uint8Array &&
      native.linesCheck(t, x, y, p, this.width, this.height, this.#last.eventT);
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    if (this.#text) this.#text.finish();
    else native.finish(this.#native);
  }
}

function createRecording(filePath, options = {}) {
  if (typeof filePath !== 'string' || filePath === '') throw typeError('createRecording needs a file path');
  return new RecordingWriter(filePath, options);
}

// The playback timeline of a file as the module's openPlayback scan makes
// it (events per bin of about 33 ms, each bin stamped with its end, and the
// rising trigger pulses), on a thread of its own: { binUs, exact, t, c,
// triggers: { t, id } } in typed arrays. Not exact: from the file's block
// index alone, a block's events spread over the bins it crosses in
// proportion to the time of it each holds (null when the file keeps no
// index); exact: every block decoded. onProgress({ fraction }): the share
// of the file the open has read (a file without an index is read whole),
// or of the blocks decoded.
async function recordingTimeline(filePath, { exact = false, onProgress } = {}) {
  if (typeof filePath !== 'string' || filePath === '') throw typeError('recordingTimeline needs a file path');
  if (onProgress !== undefined && typeof onProgress !== 'function') throw typeError('onProgress must be a function');
  const report = onProgress && ((fraction) => onProgress({ fraction }));
  const bins = await native.timelineAsync(filePath, exact === true, report);
  if (bins && onProgress) onProgress({ fraction: 1 });
  return bins;
}

module.exports = {
  openRecording, openRecordingAsync, recordingTimeline, createRecording, READ_FORMATS, WRITE_FORMATS, STREAM_FORMATS, TIME_UNITS,
  ...require('./event-filters'),
  ...require('./representations'),
};
Object.defineProperty(module.exports, 'handleOf', { value: handleOf });
