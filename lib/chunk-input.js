'use strict';
// What a recording writer accepts in append(): every value is checked, and
// the chunk turned into the typed arrays the writers take, before anything
// is written, so a refused chunk leaves the file as it was. A value that
// would not read back as given (a fraction, NaN, a coordinate off the
// sensor, a time out of order) is refused with the index it sits at,
// never wrapped or rounded on the way into a typed array.

const MAX_US = 2 ** 53;

// Node's codes: a value of the wrong kind is a TypeError
// (ERR_INVALID_ARG_TYPE), a value the call cannot take a RangeError
// (ERR_OUT_OF_RANGE).
function typeError(message) {
  return Object.assign(new TypeError(message), { code: 'ERR_INVALID_ARG_TYPE' });
}
function rangeError(message) {
  return Object.assign(new RangeError(message), { code: 'ERR_OUT_OF_RANGE' });
}

function arrayOf(value, name) {
  if (value === null || typeof value !== 'object' || typeof value.length !== 'number') {
    throw typeError(`${name} must be an array or a typed array, not ${value === null ? 'null' : typeof value}`);
  }
  return value;
}

function numberAt(value, where, name) {
  if (typeof value !== 'number') throw typeError(`${where}: ${name} must be a number, not ${typeof value} ${String(value)}`);
  return value;
}

// Times: whole microseconds from 0 to 2^53, none before the one before.
// A Float64Array (what the readers return) is checked in place, anything
// else copied into one as it is checked.
function checkTimes(t, lastT, what) {
  const out = t instanceof Float64Array ? t : new Float64Array(t.length);
  if (out !== t) {
    for (let i = 0; i < t.length; i++) out[i] = numberAt(t[i], `${what} ${i} of the chunk`, 't');
  }
  let last = lastT;
  for (let i = 0; i < out.length; i++) {
    const v = out[i];
    // v - Math.floor(v) is NaN for NaN and infinities.
    if (!(v >= last && v <= MAX_US && v - Math.floor(v) === 0)) {
      if (!Number.isInteger(v) || v < 0 || v > MAX_US) {
        throw rangeError(`${what} ${i} of the chunk: t must be a whole number of microseconds from 0 to 2^53, not ${v}`);
      }
      throw rangeError(`${what} ${i} of the chunk: t ${v} comes before ${last}; times must not go back`);
    }
    last = v;
  }
  return { out, last };
}

// Coordinates: whole numbers from 0 to below the sensor's side.
function checkCoordinates(v, side, name, sensor) {
  const refuse = (i, c) => rangeError(`event ${i} of the chunk: ${name} must be a whole number from 0 to ${side - 1} on the ${sensor} sensor, not ${c}`);
  if (v instanceof Uint16Array) {
    for (let i = 0; i < v.length; i++) if (v[i] >= side) throw refuse(i, v[i]);
    return v;
  }
  const out = new Uint16Array(v.length);
  for (let i = 0; i < v.length; i++) {
    const c = numberAt(v[i], `event ${i} of the chunk`, name);
    if (!Number.isInteger(c) || c < 0 || c >= side) throw refuse(i, c);
    out[i] = c;
  }
  return out;
}

// Polarities as tools write them: 1/0, 1/-1 or true/false; -1 and false
// are OFF. A Uint8Array of 0 and 1 (what the readers return) is taken as it
// is.
function checkPolarities(p, what, OutArray) {
  if (p instanceof Uint8Array && OutArray === Uint8Array) {
    let i = 0;
    while (i < p.length && p[i] <= 1) i++;
    if (i === p.length) return p;
  }
  const out = new OutArray(p.length);
  for (let i = 0; i < p.length; i++) {
    const v = p[i];
    if (v === 1 || v === true) out[i] = 1;
    else if (v === 0 || v === -1 || v === false) out[i] = 0;
    else if (typeof v !== 'number') throw typeError(`${what} ${i} of the chunk: p must be 1, 0, -1 or a boolean, not ${typeof v} ${String(v)}`);
    else throw rangeError(`${what} ${i} of the chunk: p must be 1, 0, -1 or a boolean, not ${v}`);
  }
  return out;
}

function checkTriggerIds(id, maxId) {
  const out = new Int16Array(id.length);
  for (let i = 0; i < id.length; i++) {
    const v = numberAt(id[i], `trigger ${i} of the chunk`, 'id');
    if (!Number.isInteger(v) || v < 0 || v > maxId) {
      throw rangeError(`trigger ${i} of the chunk: id must be a whole number from 0 to ${maxId}, not ${v}`);
    }
    out[i] = v;
  }
  return out;
}

// chunk: { t, x, y, p, triggers? }; last: { eventT, triggerT }, the latest
// times written so far; maxTriggerId: the highest input channel the format
// holds. Returns the chunk as typed arrays and the latest times after it;
// throws without side effects.
function checkChunk(chunk, width, height, last, maxTriggerId) {
  if (chunk === null || typeof chunk !== 'object') throw typeError('append needs a chunk { t, x, y, p, triggers? }');
  const t = arrayOf(chunk.t, 't');
  const x = arrayOf(chunk.x, 'x');
  const y = arrayOf(chunk.y, 'y');
  const p = arrayOf(chunk.p, 'p');
  const n = t.length;
  if (x.length !== n || y.length !== n || p.length !== n) {
    throw rangeError(`t, x, y and p must have the same length, not ${n}, ${x.length}, ${y.length} and ${p.length}`);
  }
  const sensor = `${width} x ${height}`;
  const events = checkTimes(t, last.eventT, 'event');
  const xs = checkCoordinates(x, width, 'x', sensor);
  const ys = checkCoordinates(y, height, 'y', sensor);
  const ps = checkPolarities(p, 'event', Uint8Array);
  let triggers = { t: new Float64Array(0), id: new Int16Array(0), p: new Int16Array(0) };
  let triggerT = last.triggerT;
  if (chunk.triggers !== undefined && chunk.triggers !== null) {
    const tt = arrayOf(chunk.triggers.t, 'triggers.t');
    const ti = arrayOf(chunk.triggers.id, 'triggers.id');
    const tp = arrayOf(chunk.triggers.p, 'triggers.p');
    if (ti.length !== tt.length || tp.length !== tt.length) {
      throw rangeError(`triggers.t, triggers.id and triggers.p must have the same length, not ${tt.length}, ${ti.length} and ${tp.length}`);
    }
    const times = checkTimes(tt, last.triggerT, 'trigger');
    triggers = { t: times.out, id: checkTriggerIds(ti, maxTriggerId), p: checkPolarities(tp, 'trigger', Int16Array) };
    triggerT = times.last;
  }
  return {
    chunk: { t: events.out, x: xs, y: ys, p: ps, triggers },
    last: { eventT: events.last, triggerT },
  };
}

// The IMU samples and frames of a chunk, for the writers of the formats
// that hold them. imu: { t, ax, ay, az, gx, gy, gz, temperature } (arrays
// or typed arrays of one length; times whole microseconds in order, the
// values numbers: g, deg/s, deg C); frames: [{ t, exposureStartUs,
// exposureEndUs, width, height, pixels }] in order of t, pixels a
// Uint8Array or Uint16Array of width x height grey samples, rows from the
// top. last: { imuT, frameT }. Returns them as the addon takes them and the
// latest times after them; throws without side effects.
const IMU_COLUMNS = Object.freeze(['ax', 'ay', 'az', 'gx', 'gy', 'gz', 'temperature']);
const MAX_FRAME_SIDE = 32767;

function checkImu(imu, lastT) {
  if (imu === undefined || imu === null) return { imu: null, last: lastT };
  if (typeof imu !== 'object') throw typeError(`imu must be an object { t, ${IMU_COLUMNS.join(', ')} }, not ${typeof imu}`);
  const t = arrayOf(imu.t, 'imu.t');
  const columns = IMU_COLUMNS.map((name) => arrayOf(imu[name], `imu.${name}`));
  columns.forEach((c, k) => {
    if (c.length !== t.length) throw rangeError(`imu.t and imu.${IMU_COLUMNS[k]} must have the same length, not ${t.length} and ${c.length}`);
  });
  const times = checkTimes(t, lastT, 'IMU sample');
  const out = { t: times.out };
  IMU_COLUMNS.forEach((name, k) => {
    const c = columns[k];
    if (c instanceof Float32Array) {
      out[name] = c;
      return;
    }
    const f = new Float32Array(c.length);
    for (let i = 0; i < c.length; i++) f[i] = numberAt(c[i], `IMU sample ${i} of the chunk`, name);
    out[name] = f;
  });
  return { imu: out, last: times.last };
}

function wholeTime(v, where, name) {
  numberAt(v, where, name);
  if (!Number.isInteger(v) || v < 0 || v > MAX_US) throw rangeError(`${where}: ${name} must be a whole number of microseconds from 0 to 2^53, not ${v}`);
  return v;
}

function checkFrames(frames, lastT) {
  if (frames === undefined || frames === null) return { frames: [], last: lastT };
  if (!Array.isArray(frames)) throw typeError(`frames must be an array of { t, exposureStartUs, exposureEndUs, width, height, pixels }, not ${typeof frames}`);
  let last = lastT;
  const out = frames.map((f, i) => {
    const where = `frame ${i} of the chunk`;
    if (f === null || typeof f !== 'object') throw typeError(`${where} must be an object { t, exposureStartUs, exposureEndUs, width, height, pixels }`);
    const t = wholeTime(f.t, where, 't');
    if (t < last) throw rangeError(`${where}: t ${t} comes before ${last}; times must not go back`);
    last = t;
    const exposureStartUs = wholeTime(f.exposureStartUs, where, 'exposureStartUs');
    const exposureEndUs = wholeTime(f.exposureEndUs, where, 'exposureEndUs');
    for (const name of ['width', 'height']) {
      const v = numberAt(f[name], where, name);
      if (!Number.isInteger(v) || v < 1 || v > MAX_FRAME_SIDE) throw rangeError(`${where}: ${name} must be a whole number from 1 to ${MAX_FRAME_SIDE}, not ${v}`);
    }
    if (!(f.pixels instanceof Uint8Array) && !(f.pixels instanceof Uint16Array)) {
      throw typeError(`${where}: pixels must be a Uint8Array or a Uint16Array of grey samples, not ${f.pixels === null ? 'null' : f.pixels?.constructor?.name ?? typeof f.pixels}`);
    }
    if (f.pixels.length !== f.width * f.height) {
      throw rangeError(`${where}: pixels must hold width x height = ${f.width * f.height} samples, not ${f.pixels.length}`);
    }
    return { t, exposureStartUs, exposureEndUs, width: f.width, height: f.height, pixels: f.pixels };
  });
  return { frames: out, last };
}

function checkStreams(chunk, last) {
  const imu = checkImu(chunk.imu, last.imuT);
  const frames = checkFrames(chunk.frames, last.frameT);
  return { imu: imu.imu, frames: frames.frames, last: { imuT: imu.last, frameT: frames.last } };
}

// The representations' and filters' plain checks: a whole number in a range, and a chunk's
// events as the typed arrays the addon takes.
function checkInteger(value, name, min, max) {
  if (!Number.isInteger(value) || value < min || value > max) {
    throw new TypeError(`${name} must be a whole number from ${min} to ${max}, not ${value}`);
  }
  return value;
}

function eventArrays(chunk) {
  if (!chunk || typeof chunk !== 'object') throw new TypeError('events must be an object { t, x, y, p }');
  const { t, x, y, p } = chunk;
  for (const [name, v] of [['t', t], ['x', x], ['y', y], ['p', p]]) {
    if (!v || typeof v.length !== 'number') throw new TypeError(`events.${name} must be an array of numbers`);
  }
  const n = t.length;
  if (x.length !== n || y.length !== n || p.length !== n) throw new Error('t, x, y and p must have the same length');
  return [
    t instanceof Float64Array ? t : Float64Array.from(t),
    x instanceof Uint16Array ? x : Uint16Array.from(x),
    y instanceof Uint16Array ? y : Uint16Array.from(y),
    p instanceof Uint8Array ? p : Uint8Array.from(p),
  ];
}

module.exports = { checkChunk, checkStreams, typeError, rangeError, checkInteger, eventArrays };
