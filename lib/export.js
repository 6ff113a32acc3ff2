'use strict';
// Exports of a recording's time range, shared by the command line and the
// viewer: the events copied into any writable format, or the range drawn as
// polarity frames into a PNG sequence or a video made with ffmpeg. Every
// output is written under a temporary name beside its target and moved into
// place once complete, so a failed or stopped export leaves nothing under
// the real name.
//
// Errors speak in values, not in a caller's option names: a TypeError or
// RangeError with code ERR_BREVOXA_ARG (.argument names the field) for a
// bad argument, a RangeError ERR_BREVOXA_EMPTY_RANGE or ERR_BREVOXA_RANGE
// (with .fromUs, .toUs, .startUs, .endUs) for a range that is empty or
// misses the recording, and an Error with an ERR_BREVOXA_* code for the
// outputs (EXISTS, NOT_REPLACED, SAME_FILE, NO_FOLDER, INCOMPLETE) and
// ffmpeg (NO_FFMPEG, FFMPEG), and NO_SPACE for a full disk.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { threadId } = require('node:worker_threads');

// The recordings reader is loaded on first use: checking arguments and
// naming targets need no native code.
const recordings = () => require('./recordings');
const framePainter = () => require('./frame-painter');
const { colorMaps, defaultColorMap, colorTable, greyToSensor, polarityOverGreyToRgba } = require('./frame-colors');
const { encodePolarityPngRows, encodeRgbaPng } = require('./polarity-png');
const { findFfmpeg, FFMPEG_MISSING } = require('./ffmpeg');
const { MAX_US, argError, toTime, resolveTime, formatDuration } = require('./times');

const DEFAULT_PERIOD_US = 33333;
// Frames painted ahead or still being written: RGBA frames for ffmpeg's
// pipe, and PNG frames deflated and written on libuv's pool (four threads
// by default).
const VIDEO_FRAMES_IN_FLIGHT = 4;
const PNG_FRAMES_IN_FLIGHT = 8;
const COMPRESSIONS = ['lz4', 'zstd', 'none'];

function coded(Kind, code, message, props = {}) {
  return Object.assign(new Kind(message), { code }, props);
}

// ----------------------------------------------------------------- times

// [fromUs, toUs) of an open recording; `from` and `to` as toTime takes them
// (a number of absolute µs, a string with a unit from the start, or
// { absolute, us }), or null for the start and the end: of the events, or
// with pulses true of every time the file holds (its events, its pulses and
// a recorded range). A range that is empty or lies wholly outside the
// recording is refused.
function resolveRange(rec, from, to, { pulses = false } = {}) {
  const given = { from: from !== null && from !== undefined, to: to !== null && to !== undefined };
  const startUs = pulses ? rec.spanStartUs : rec.startUs;
  const endUs = pulses ? rec.spanEndUs : rec.endUs;
  const fromUs = given.from ? resolveTime(toTime(from, 'from'), rec.startUs) : startUs;
  const toUs = given.to ? resolveTime(toTime(to, 'to'), rec.startUs) : endUs + 1;
  const props = { fromUs, toUs, startUs, endUs, given };
  if (given.from && given.to && toUs <= fromUs) {
    throw coded(RangeError, 'ERR_BREVOXA_EMPTY_RANGE', `the range is empty: it ends (${toUs} us) at or before it starts (${fromUs} us)`, props);
  }
  if (fromUs > endUs || toUs <= startUs) {
    const own = `from ${formatDuration(0)} to ${formatDuration(endUs - startUs)} of its own time (${startUs} us to ${endUs} us)`;
    throw coded(RangeError, 'ERR_BREVOXA_RANGE', `the range ${fromUs} us to ${toUs} us misses the recording, which runs ${own}`, props);
  }
  return { fromUs, toUs };
}

// ----------------------------------------------------------------- outputs

function sameFile(a, b) {
  try {
    const sa = fs.statSync(a);
    const sb = fs.statSync(b);
    return sa.dev === sb.dev && sa.ino === sb.ino;
  } catch {
    return path.resolve(a) === path.resolve(b);
  }
}

function kindOf(st) {
  if (st.isDirectory()) return 'a directory';
  if (st.isFIFO()) return 'a FIFO';
  if (st.isSocket()) return 'a socket';
  if (st.isCharacterDevice() || st.isBlockDevice()) return 'a device';
  return 'a plain file';
}

// An output being written: a file, or a folder of PNG frames. The work goes
// to `temp`, beside the target; commit() moves it into place. Errors name
// the target as the caller gave it, never the temporary name.
class Output {
  constructor(target, { force = false, inputs = [], directory = false }) {
    for (const input of inputs) {
      if (sameFile(input, target)) throw coded(Error, 'ERR_BREVOXA_SAME_FILE', `the output is the input: ${target}`, { path: target });
    }
    // Resolved, so that '.' or 'frames/..' has a real name and a parent.
    const resolved = path.resolve(target);
    const parent = path.dirname(resolved);
    if (!fs.statSync(parent, { throwIfNoEntry: false })?.isDirectory()) {
      throw coded(Error, 'ERR_BREVOXA_NO_FOLDER', `cannot create ${target}: the folder ${path.dirname(target)} does not exist`, { path: target });
    }
    const existing = fs.lstatSync(resolved, { throwIfNoEntry: false });
    const named = existing?.isSymbolicLink() ? fs.statSync(resolved, { throwIfNoEntry: false }) : existing;
    // Replaced only by an output of the same kind: never a device, a FIFO
    // or a folder in place of a file (nor a file by a folder).
    if (named && (directory ? !named.isDirectory() : !named.isFile())) {
      throw coded(Error, 'ERR_BREVOXA_NOT_REPLACED', `${target} is not ${directory ? 'a folder' : 'a plain file'} (${kindOf(named)}); not replaced`, { path: target });
    }
    this.old = [];
    if (named && directory) {
      // An empty folder is written into, as ffmpeg writes its frames; one
      // holding earlier PNG frames only with force, and one holding
      // anything else never.
      const entries = fs.readdirSync(resolved, { withFileTypes: true });
      if (entries.length > 0 && !force) throw coded(Error, 'ERR_BREVOXA_EXISTS', `${target} exists and is not empty`, { path: target });
      const other = entries.find((e) => !e.isFile() || !/\.png$/i.test(e.name));
      if (other) throw coded(Error, 'ERR_BREVOXA_NOT_REPLACED', `${target} holds more than PNG frames (${other.name}); not replaced`, { path: target });
      this.old = entries.map((e) => e.name);
    } else if (named && !force) {
      throw coded(Error, 'ERR_BREVOXA_EXISTS', `${target} exists`, { path: target });
    }
    this.target = target;
    this.resolved = resolved;
    this.existed = Boolean(named);
    this.directory = directory;
    // Unique per process, thread and output: exports may run side by side.
    this.temp = path.join(parent, `.${path.basename(resolved)}.partial-${process.pid}-${threadId}-${Output.serial++}`);
    fs.rmSync(this.temp, { recursive: true, force: true });
    if (directory) fs.mkdirSync(this.temp);
    Output.pending.add(this);
  }

  // The error with the temporary name replaced by the target's.
  own(error) {
    if (error && typeof error.message === 'string' && error.message.includes(this.temp)) {
      error.message = error.message.split(this.temp).join(this.target);
      if (error.path === this.temp) error.path = this.target;
    }
    return error;
  }

  // Moves the finished output into place. A folder that existed keeps its
  // identity (a shell inside it, '.', stays valid): its old frames go and
  // the new ones are moved in one by one, then checked.
  commit(expected = []) {
    try {
      if (!this.directory) {
        fs.renameSync(this.temp, this.resolved);
      } else if (!this.existed) {
        fs.renameSync(this.temp, this.resolved);
      } else {
        if (!fs.statSync(this.resolved, { throwIfNoEntry: false })?.isDirectory()) {
          throw coded(Error, 'ERR_BREVOXA_INCOMPLETE', `${this.target} was removed while the export ran; no frames were kept`, { path: this.target });
        }
        for (const name of this.old) fs.rmSync(path.join(this.resolved, name), { force: true });
        for (const name of expected) fs.renameSync(path.join(this.temp, name), path.join(this.resolved, name));
        fs.rmSync(this.temp, { recursive: true, force: true });
      }
    } catch (error) {
      throw this.own(error);
    }
    Output.pending.delete(this);
    if (this.directory) {
      const there = new Set(fs.readdirSync(this.resolved, { throwIfNoEntry: false }) || []);
      const missing = expected.filter((name) => !there.has(name));
      if (missing.length > 0) {
        throw coded(Error, 'ERR_BREVOXA_INCOMPLETE', `${this.target} lacks ${missing.length} of its ${expected.length} frames (${missing[0]}) after the export`, { path: this.target });
      }
    }
  }

  discard() {
    fs.rmSync(this.temp, { recursive: true, force: true });
    Output.pending.delete(this);
  }
}
Output.pending = new Set();
Output.serial = 0;

// Removes what unfinished exports wrote (on the way out of a process).
function discardPendingOutputs() {
  for (const output of [...Output.pending]) {
    try {
      output.discard();
    } catch {
      // best effort
    }
  }
}

// Where frames go: a PNG sequence (a folder, or a pattern in a folder) or
// a video file.
function exportTarget(target) {
  if (typeof target !== 'string' || target === '') throw argError(TypeError, 'target must be a path', 'target', target);
  const ext = path.extname(target).toLowerCase();
  if (ext === '.mp4' || ext === '.webm') return { kind: 'video', file: target, ext };
  if (ext === '.png') {
    const pattern = path.basename(target);
    if (!/%0?\d*d/.test(pattern)) throw argError(RangeError, `a PNG sequence needs a frame number pattern such as out/%06d.png, not "${target}"`, 'target', target);
    return { kind: 'png', folder: path.dirname(target), pattern };
  }
  if (ext) throw argError(RangeError, `cannot export to "${target}": give a folder, a pattern such as out/%06d.png, or a .mp4 or .webm file`, 'target', target);
  return { kind: 'png', folder: target, pattern: '%06d.png' };
}

function frameName(pattern, index) {
  return pattern.replace(/%(0?)(\d*)d/, (_, zero, width) => String(index).padStart(Number(width) || 0, zero ? '0' : ' '));
}

function hasFfmpeg() {
  return findFfmpeg() !== null;
}

function checkMicroseconds(value, name) {
  if (!Number.isInteger(value) || value < 1 || value > MAX_US) {
    throw argError(RangeError, `${name} must be a whole number of microseconds from 1 to 2^53, not ${value}`, name, value);
  }
  return value;
}

// ----------------------------------------------------------------- events

// Copies the events and trigger pulses of [from, to) of `input` into
// `target` in `format`. onProgress({ events, total, doneUs, totalUs,
// fraction }) follows the work: events written so far, total the file's
// events when the whole file is copied (else null), doneUs of totalUs the
// recording time of the range covered. check() is called between chunks
// and may throw to stop it. openOptions go to openRecording.
async function exportEvents({
  input, target, format, from = null, to = null, compression, force = false,
  onProgress = () => {}, check = () => {}, openOptions,
}) {
  const { WRITE_FORMATS } = recordings();
  if (!WRITE_FORMATS.includes(format)) throw argError(RangeError, `cannot write the format "${format}" (one of ${WRITE_FORMATS.join(', ')})`, 'format', format);
  if (compression !== undefined && !COMPRESSIONS.includes(compression)) {
    throw argError(RangeError, `unknown compression "${compression}" (one of ${COMPRESSIONS.join(', ')})`, 'compression', compression);
  }
  if (typeof target !== 'string' || target === '') throw argError(TypeError, 'target must be a path', 'target', target);
  const rec = recordings().openRecording(input, openOptions);
  try {
    const { fromUs, toUs } = resolveRange(rec, from, to, { pulses: true });
    const whole = fromUs <= rec.spanStartUs && toUs > rec.spanEndUs;
    const spanFrom = Math.max(fromUs, rec.spanStartUs);
    const totalUs = Math.max(1, Math.min(toUs, rec.spanEndUs + 1) - spanFrom);
    const out = new Output(target, { force, inputs: [input] });
    let written = 0;
    let pulses = 0; // offered to the writer; CSV and text drop them
    const leftOut = { imu: 0, frames: 0 };
    try {
      const writer = recordings().createRecording(out.temp, {
        width: rec.width, height: rec.height, format, compression, writer: rec.writer || undefined,
      });
      try {
        for await (const chunk of rec.chunks({ fromUs, toUs })) {
          check();
          writer.append(chunk);
          written += chunk.t.length;
          pulses += chunk.triggers.t.length;
          // What a format without IMU samples or frames drops: counted, so
          // the caller can say so.
          if (!writer.keepsStreams) {
            leftOut.imu += chunk.imu ? chunk.imu.t.length : 0;
            leftOut.frames += chunk.frames ? chunk.frames.length : 0;
          }
          const doneUs = Math.min(totalUs, Math.max(0, chunk.toUs - spanFrom));
          onProgress({ events: written, total: whole ? rec.eventCount : null, doneUs, totalUs, fraction: doneUs / totalUs });
        }
      } catch (error) {
        try {
          writer.close();
        } catch {
          // the temporary file is removed anyway
        }
        throw error;
      }
      writer.close();
      out.commit();
    } catch (error) {
      out.discard();
      throw out.own(error);
    }
    return { written, pulses, leftOut, fromUs, toUs, format, width: rec.width, height: rec.height };
  } finally {
    rec.close();
  }
}

// ----------------------------------------------------------------- frames

// Draws [from, to) of `input` as polarity frames, one per periodUs of
// recording time showing the latest event per pixel of its windowUs, into
// `target` (see exportTarget); `input` is opened with openOptions. A video
// plays at fps frames per second: by default real time where that is at most
// 120 frames/s, else 30 (slow motion); the result says the rate and its
// speed against real time (null for a PNG sequence, which has no rate).
// onProgress({ frames, total }) follows the work.
async function exportFrames({
  input, target, from = null, to = null, periodUs = DEFAULT_PERIOD_US, windowUs = periodUs,
  colorMap = defaultColorMap, fps, force = false, frames = false, onProgress = () => {}, check = () => {}, openOptions,
}) {
  const where = exportTarget(target);
  checkMicroseconds(periodUs, 'periodUs');
  checkMicroseconds(windowUs, 'windowUs');
  if (!Object.hasOwn(colorMaps, colorMap)) {
    throw argError(RangeError, `unknown colour map "${colorMap}" (one of ${Object.keys(colorMaps).join(', ')})`, 'colorMap', colorMap);
  }
  if (fps !== undefined && !(typeof fps === 'number' && fps > 0 && fps <= 1000)) {
    throw argError(RangeError, `fps must be a number above 0 and at most 1000, not ${fps}`, 'fps', fps);
  }
  const video = where.kind === 'video';
  const rate = !video ? null : fps ?? (1e6 / periodUs <= 120 ? 1e6 / periodUs : 30);
  if (typeof frames !== 'boolean') throw argError(TypeError, `frames must be true or false, not ${frames}`, 'frames', frames);
  if (video && !hasFfmpeg()) throw coded(Error, 'ERR_BREVOXA_NO_FFMPEG', FFMPEG_MISSING);

  const rec = recordings().openRecording(input, openOptions);
  let under = null; // the recording again, read for its grey frames while the painter holds rec
  try {
    if (frames && rec.frameCount === 0) {
      throw coded(Error, 'ERR_BREVOXA_NO_FRAMES', `${path.basename(input)} holds no frames to draw under its events`);
    }
    const { fromUs, toUs } = resolveRange(rec, from, to);
    // Frame k shows [fromUs + k * periodUs, + windowUs), cut at toUs.
    const count = Math.ceil((toUs - fromUs) / periodUs);
    const plan = { fromUs, toUs, periodUs, windowUs, count };
    const { width, height } = rec;
    const out = video
      ? new Output(where.file, { force, inputs: [input] })
      : new Output(where.folder, { force, inputs: [input], directory: true });
    let painter = null;
    try {
      const names = [];
      if (frames) {
        under = recordings().openRecording(input, openOptions);
        const underlay = new FrameUnderlay(under, width, height);
        await underlay.start(fromUs);
        painter = framePainter().paintFrames(rec, plan, { layout: 'png-rows', slots: VIDEO_FRAMES_IN_FLIGHT });
        const pictures = overGrey(painter, underlay, plan, width, height, colorTable(colorMap));
        if (!video) await writeRgbaPngs(pictures, out.temp, where.pattern, { width, height, count }, names, onProgress, check);
        else await encodeVideo(out.temp, where.ext, width, height, rate, count, pictures, onProgress, check);
      } else if (!video) {
        painter = framePainter().paintFrames(rec, plan, { layout: 'png-rows', slots: PNG_FRAMES_IN_FLIGHT });
        await writePngs(painter, out.temp, where.pattern, { width, height, colors: colorMaps[colorMap], count }, names, onProgress, check);
      } else {
        painter = framePainter().paintFrames(rec, plan, { layout: 'rgba', table: colorTable(colorMap), slots: VIDEO_FRAMES_IN_FLIGHT });
        await encodeVideo(out.temp, where.ext, width, height, rate, count, painter, onProgress, check);
      }
      out.commit(names);
    } catch (error) {
      out.discard();
      throw out.own(diskFull(error, where.file ?? where.folder));
    } finally {
      // The recording is the painter's until it has stopped.
      if (painter) await painter.stop();
    }
    return {
      kind: where.kind, where, frames: count, width, height, fps: rate, speed: video ? (rate * periodUs) / 1e6 : null, fromUs, toUs,
    };
  } finally {
    under?.close();
    rec.close();
  }
}

// A full disk said as such: which output, and that nothing was kept.
function diskFull(error, target) {
  if (error?.code !== 'ENOSPC') return error;
  return coded(Error, 'ERR_BREVOXA_NO_SPACE', `the disk is full: ${target} was not written (${error.message})`, { path: target, cause: error });
}

// The recording's grey frame under each exported picture: the last frame
// whose time comes before the picture's window ends, black before the
// first. Pictures are asked for in time order; the frames between two
// windows (a window shorter than the period) are looked for in chunks, and
// those before the first window by reading back from it.
class FrameUnderlay {
  constructor(rec, width, height) {
    this.rec = rec;
    this.width = width;
    this.height = height;
    this.grey = new Uint8Array(width * height);
    this.shownUs = -1;
    this.scannedUs = 0;
  }

  async start(fromUs) {
    this.scannedUs = fromUs;
    for (let backUs = 100000; ; backUs *= 4) {
      const lo = Math.max(this.rec.spanStartUs, fromUs - backUs);
      if (lo >= fromUs) return;
      for await (const chunk of this.rec.chunks({ fromUs: lo, toUs: fromUs })) this.see(chunk.frames);
      if (this.shownUs >= 0 || lo === this.rec.spanStartUs) return;
    }
  }

  async skipTo(us) {
    if (us <= this.scannedUs) return;
    for await (const chunk of this.rec.chunks({ fromUs: this.scannedUs, toUs: us })) this.see(chunk.frames);
    this.scannedUs = us;
  }

  // Frames read up to untilUs: the latest of them is kept.
  see(frames, untilUs = this.scannedUs) {
    this.scannedUs = Math.max(this.scannedUs, untilUs);
    for (const f of frames) {
      if (f.t < this.shownUs) continue;
      greyToSensor(f.pixels, f.width, f.height, this.width, this.height, this.grey);
      this.shownUs = f.t;
    }
  }
}

// The painter's frames (PNG rows of polarity indices) drawn over the grey
// frame of their window's end, as RGBA pictures: an iterable of the same
// shape as the painter's, for encodeVideo and writeRgbaPngs.
function overGrey(painter, underlay, { fromUs, toUs, periodUs, windowUs }, width, height, table) {
  const frame = new Uint8Array(width * height);
  return {
    stop: () => painter.stop(),
    async* [Symbol.asyncIterator]() {
      for await (const f of painter) {
        for (let y = 0; y < height; y++) frame.set(f.pixels.subarray(y * (width + 1) + 1, (y + 1) * (width + 1)), y * width);
        f.release();
        await underlay.skipTo(Math.min(fromUs + f.index * periodUs + windowUs, toUs));
        // A buffer of its own: the video pipe holds it until written.
        const pixels = polarityOverGreyToRgba(frame, underlay.grey, width, height, { out: new Uint8Array(width * height * 4), table });
        yield { index: f.index, pixels, release() {} };
      }
    },
  };
}

// RGBA pictures written as PNG files of `pattern` in `folder`.
async function writeRgbaPngs(pictures, folder, pattern, { width, height, count }, names, onProgress, check) {
  let written = 0;
  for await (const picture of pictures) {
    check();
    const name = frameName(pattern, picture.index);
    names[picture.index] = name;
    await fs.promises.writeFile(path.join(folder, name), encodeRgbaPng(picture.pixels, width, height));
    onProgress({ frames: ++written, total: count });
  }
}

// ffmpeg's arguments for a video of raw RGBA frames on its standard input
// (the benchmark pipes frames into the same).
function videoEncoderArgs(file, ext, width, height, fps) {
  const codec = ext === '.mp4'
    ? ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '18', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-f', 'mp4']
    : ['-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '0', '-crf', '32', '-pix_fmt', 'yuv420p', '-f', 'webm'];
  return [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', `${width}x${height}`, '-r', String(fps), '-i', '-',
    '-vf', 'pad=ceil(iw/2)*2:ceil(ih/2)*2', ...codec, file,
  ];
}

// The painter's frames (image data of PNG rows) deflated and written as
// files of `pattern` in `folder` while the next are painted; names[k] is
// frame k's file. onProgress({ frames, total }) counts the frames written.
async function writePngs(painter, folder, pattern, { width, height, colors, count }, names, onProgress, check) {
  const pending = new Set();
  let written = 0;
  let failure = null;
  try {
    for await (const frame of painter) {
      if (failure) {
        frame.release();
        break;
      }
      check();
      const name = frameName(pattern, frame.index);
      names[frame.index] = name;
      // The frame's buffer is held until its file is written: the painter
      // waits when every buffer is in flight.
      const job = encodePolarityPngRows(frame.pixels, width, height, colors)
        .then((png) => fs.promises.writeFile(path.join(folder, name), png))
        .then(() => onProgress({ frames: ++written, total: count }), (error) => {
          failure ??= error;
        })
        .finally(() => {
          frame.release();
          pending.delete(job);
        });
      pending.add(job);
    }
  } finally {
    await Promise.all(pending);
  }
  if (failure) throw failure;
}

// Raw RGBA frames of the painter piped into ffmpeg as they are ready,
// several in flight; sizes padded to even numbers for the codecs' chroma
// subsampling. However ffmpeg ends (an error, a full disk, a signal), the
// promise settles with its last line of stderr.
function encodeVideo(file, ext, width, height, fps, count, painter, onProgress, check) {
  const ffmpeg = spawn(findFfmpeg(), videoEncoderArgs(file, ext, width, height, fps), { stdio: ['pipe', 'ignore', 'pipe'] });
  let stderr = '';
  ffmpeg.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-8192);
  });
  let ended = false;
  const done = new Promise((resolve, reject) => {
    const end = () => {
      ended = true;
      // No more frames for a pipe that nobody reads.
      painter.stop();
    };
    ffmpeg.on('error', (error) => {
      end();
      reject(coded(Error, 'ERR_BREVOXA_FFMPEG', `cannot run ffmpeg: ${error.message}`));
    });
    ffmpeg.on('close', (code, signal) => {
      end();
      if (code === 0) resolve();
      else reject(coded(Error, 'ERR_BREVOXA_FFMPEG', `ffmpeg failed (${signal || `exit ${code}`}): ${stderr.trim().split('\n').pop() || 'no message'}`));
    });
  });
  // Settled by whoever awaits it below; never an unhandled rejection.
  done.catch(() => {});
  // The pipe breaks when ffmpeg ends early: its own exit tells why.
  ffmpeg.stdin.on('error', () => {});
  const early = () => coded(Error, 'ERR_BREVOXA_FFMPEG', 'ffmpeg ended before its input did');
  return (async () => {
    let sent = 0;
    let written = 0;
    try {
      for await (const frame of painter) {
        if (ended || ffmpeg.stdin.destroyed) {
          frame.release();
          break;
        }
        check();
        // The pipe holds the buffer until it is written; then the painter
        // may reuse it.
        ffmpeg.stdin.write(frame.pixels, (error) => {
          frame.release();
          if (!error) onProgress({ frames: ++written, total: count });
        });
        sent += 1;
      }
      if (sent < count) {
        await done;
        throw early();
      }
      ffmpeg.stdin.end();
    } catch (error) {
      if (!ended) ffmpeg.kill('SIGKILL');
      await done.catch(() => {});
      throw error;
    }
    await done;
  })();
}

module.exports = {
  Output, discardPendingOutputs, FFMPEG_MISSING, DEFAULT_PERIOD_US,
  exportTarget, hasFfmpeg, exportEvents, exportFrames, videoEncoderArgs,
};
