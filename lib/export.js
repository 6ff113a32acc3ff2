'use strict';
// Exports of a recording's time range, shared by the command line and the
// viewer: the events copied into any writable format, or the range drawn as
// polarity frames into a PNG sequence or a video made with ffmpeg. Every
// output is written under a temporary name beside its target and renamed
// once complete, so a failed or stopped export leaves nothing under the
// real name.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

// The recordings reader is loaded on first use: parsing arguments and
// naming targets need no native code.
const recordings = () => require('./recordings');
const { colorMaps, defaultColorMap, colorTable, polarityToRgba } = require('./frame-colors');
const { frameWindows, paintEvents } = require('./render-frames');
const { encodePolarityPng } = require('./polarity-png');
const { findFfmpeg, FFMPEG_MISSING } = require('./ffmpeg');

// A mistake in what was asked (a malformed time, an empty range, a target
// of no known kind), as opposed to a failure of the work.
class UsageError extends Error {}

const DEFAULT_PERIOD_US = 33333;

// ----------------------------------------------------------------- times

const UNIT_US = { us: 1, ms: 1e3, s: 1e6 };

// "2.5s", "300ms", "1500us" count from the recording's start; a bare
// integer is an absolute timestamp in microseconds.
function parseTime(text, name) {
  const match = /^(\d+(?:\.\d+)?)(us|ms|s)?$/.exec(String(text).trim());
  if (!match || (!match[2] && match[1].includes('.'))) {
    throw new UsageError(`malformed time for --${name}: "${text}" (examples: 2.5s, 300ms, 1500us, 1633953690975950)`);
  }
  const value = Number(match[1]);
  if (!match[2]) return { absolute: true, us: value };
  return { absolute: false, us: Math.round(value * UNIT_US[match[2]]) };
}

function resolveTime(time, startUs) {
  return time.absolute ? time.us : startUs + time.us;
}

function parseDuration(text, name) {
  const time = parseTime(text, name);
  if (time.absolute || time.us < 1) throw new UsageError(`--${name} needs a positive time with a unit, such as 33ms, not "${text}"`);
  return time.us;
}

// [fromUs, toUs) of an open recording; `from` and `to` as parseTime gives
// them (relative times count from the first event), or null for the start
// and the end: of the events, or with pulses true of every time the file
// holds (its events, its pulses and a recorded range).
function resolveRange(rec, from, to, { pulses = false } = {}) {
  const fromUs = from ? resolveTime(from, rec.startUs) : pulses ? rec.spanStartUs : rec.startUs;
  const toUs = to ? resolveTime(to, rec.startUs) : (pulses ? rec.spanEndUs : rec.endUs) + 1;
  if (toUs <= fromUs) throw new UsageError(`the range is empty: --to (${toUs} us) must lie after --from (${fromUs} us)`);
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

class Output {
  constructor(target, { force = false, inputs = [], directory = false }) {
    for (const input of inputs) {
      if (sameFile(input, target)) throw new Error(`the output is the input: ${target}`);
    }
    const existing = fs.lstatSync(target, { throwIfNoEntry: false });
    if (existing && !force) throw new Error(`${target} exists (use --force to replace it)`);
    // --force replaces an output of the same kind only: never a device, a
    // FIFO or a folder in place of a file (nor a file by a folder).
    if (existing && !existing.isSymbolicLink() && (directory ? !existing.isDirectory() : !existing.isFile())) {
      throw new Error(`${target} is not ${directory ? 'a folder' : 'a plain file'} (${kindOf(existing)}); not replaced`);
    }
    // A folder is replaced only when it holds nothing but PNG files, as an
    // earlier export left it: never a folder of anything else.
    if (existing && existing.isDirectory() && directory) {
      const other = fs.readdirSync(target, { withFileTypes: true }).find((e) => !e.isFile() || !/\.png$/i.test(e.name));
      if (other) throw new Error(`${target} holds more than PNG frames (${other.name}); not replaced`);
    }
    this.target = target;
    this.directory = directory;
    this.temp = path.join(path.dirname(target), `.${path.basename(target)}.partial-${process.pid}`);
    fs.rmSync(this.temp, { recursive: true, force: true });
    if (directory) fs.mkdirSync(this.temp, { recursive: true });
    Output.pending.add(this);
  }

  commit() {
    if (fs.existsSync(this.target)) fs.rmSync(this.target, { recursive: true, force: true });
    fs.renameSync(this.temp, this.target);
    Output.pending.delete(this);
  }

  discard() {
    fs.rmSync(this.temp, { recursive: true, force: true });
    Output.pending.delete(this);
  }
}
Output.pending = new Set();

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
  const ext = path.extname(target).toLowerCase();
  if (ext === '.mp4' || ext === '.webm') return { kind: 'video', file: target, ext };
  if (ext === '.png') {
    const pattern = path.basename(target);
    if (!/%0?\d*d/.test(pattern)) throw new UsageError(`a PNG sequence needs a frame number pattern such as out/%06d.png, not "${target}"`);
    return { kind: 'png', folder: path.dirname(target), pattern };
  }
  if (ext) throw new UsageError(`cannot export to "${target}": give a folder, a pattern such as out/%06d.png, or a .mp4 or .webm file`);
  return { kind: 'png', folder: target, pattern: '%06d.png' };
}

function frameName(pattern, index) {
  return pattern.replace(/%(0?)(\d*)d/, (_, zero, width) => String(index).padStart(Number(width) || 0, zero ? '0' : ' '));
}

function hasFfmpeg() {
  return findFfmpeg() !== null;
}

// ----------------------------------------------------------------- events

// Copies the events and trigger pulses of [from, to) of `input` into
// `target` in `format`. onProgress({ events, total, fraction }) follows the
// work (total: the file's events);
// check() is called between chunks and may throw to stop it. openOptions
// go to openRecording.
async function exportEvents({
  input, target, format, from = null, to = null, compression, force = false,
  onProgress = () => {}, check = () => {}, openOptions,
}) {
  const rec = recordings().openRecording(input, openOptions);
  try {
    const { fromUs, toUs } = resolveRange(rec, from, to, { pulses: true });
    const out = new Output(target, { force, inputs: [input] });
    let written = 0;
    let pulses = 0; // offered to the writer; CSV and text drop them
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
          onProgress({ events: written, total: rec.eventCount, fraction: (chunk.toUs - fromUs) / (toUs - fromUs) });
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
      throw error;
    }
    return { written, pulses, fromUs, toUs, format, width: rec.width, height: rec.height };
  } finally {
    rec.close();
  }
}

// ----------------------------------------------------------------- frames

// Draws [from, to) of `input` as polarity frames, one per periodUs of
// recording time showing the latest event per pixel of its windowUs, into
// `target` (see exportTarget); `input` is opened with openOptions.
// onProgress({ frames, total }) follows the work.
async function exportFrames({
  input, target, from = null, to = null, periodUs = DEFAULT_PERIOD_US, windowUs = periodUs,
  colorMap = defaultColorMap, fps, force = false, onProgress = () => {}, check = () => {}, openOptions,
}) {
  const where = exportTarget(target);
  if (!colorMaps[colorMap]) throw new UsageError(`unknown colour map "${colorMap}" (one of ${Object.keys(colorMaps).join(', ')})`);
  // Real time where that is a sensible video rate, else 30 frames/s.
  const rate = fps === undefined ? (1e6 / periodUs <= 120 ? 1e6 / periodUs : 30) : fps;
  if (!(rate > 0 && rate <= 1000)) throw new UsageError(`--fps must be a number above 0 and at most 1000, not "${fps}"`);
  if (where.kind === 'video' && !hasFfmpeg()) throw new Error(FFMPEG_MISSING);

  const rec = recordings().openRecording(input, openOptions);
  try {
    const { fromUs, toUs } = resolveRange(rec, from, to);
    const windows = frameWindows(fromUs, toUs, periodUs, windowUs);
    const { width, height } = rec;
    const frame = new Uint8Array(width * height);
    const paint = (w) => {
      frame.fill(0);
      paintEvents(frame, width, height, rec.readWindow(w.fromUs, w.toUs));
      return frame;
    };
    const progress = (k) => onProgress({ frames: k, total: windows.length });
    const out = where.kind === 'png'
      ? new Output(where.folder, { force, inputs: [input], directory: true })
      : new Output(where.file, { force, inputs: [input] });
    try {
      if (where.kind === 'png') {
        for (let k = 0; k < windows.length; k++) {
          check();
          const png = encodePolarityPng(paint(windows[k]), width, height, colorMaps[colorMap]);
          fs.writeFileSync(path.join(out.temp, frameName(where.pattern, k)), png);
          progress(k + 1);
          if (k % 8 === 7) await new Promise(setImmediate);
        }
      } else {
        const rgba = new Uint8Array(width * height * 4);
        const table = colorTable(colorMap);
        const draw = (w) => polarityToRgba(paint(w), width, height, { out: rgba, table });
        await encodeVideo(out.temp, where.ext, width, height, rate, windows, draw, progress, check);
      }
      out.commit();
    } catch (error) {
      out.discard();
      throw error;
    }
    return { kind: where.kind, where, frames: windows.length, width, height, fps: rate, fromUs, toUs };
  } finally {
    rec.close();
  }
}

// Raw RGBA frames piped into ffmpeg; sizes padded to even numbers for the
// codecs' chroma subsampling.
function encodeVideo(file, ext, width, height, fps, windows, draw, progress, check) {
  const codec = ext === '.mp4'
    ? ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '18', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-f', 'mp4']
    : ['-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '0', '-crf', '32', '-pix_fmt', 'yuv420p', '-f', 'webm'];
  const ffmpeg = spawn(findFfmpeg(), [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', `${width}x${height}`, '-r', String(fps), '-i', '-',
    '-vf', 'pad=ceil(iw/2)*2:ceil(ih/2)*2', ...codec, file,
  ], { stdio: ['pipe', 'ignore', 'pipe'] });
  let stderr = '';
  ffmpeg.stderr.on('data', (d) => { stderr += d; });
  const done = new Promise((resolve, reject) => {
    ffmpeg.on('error', reject);
    ffmpeg.on('close', (code, signal) => {
      if (code === 0) resolve();
      else reject(new Error(`ffmpeg failed (${signal || `exit ${code}`}): ${stderr.trim().split('\n').pop() || 'no message'}`));
    });
  });
  let pipeError = null;
  ffmpeg.stdin.on('error', (error) => { pipeError = error; });
  const write = (buffer) => new Promise((resolve, reject) => {
    if (pipeError) reject(pipeError);
    else if (ffmpeg.stdin.write(buffer)) resolve();
    else ffmpeg.stdin.once('drain', resolve);
  });
  return (async () => {
    try {
      for (let k = 0; k < windows.length; k++) {
        check();
        await write(Buffer.from(draw(windows[k])));
        progress(k + 1);
      }
      ffmpeg.stdin.end();
    } catch (error) {
      ffmpeg.kill('SIGKILL');
      await done.catch(() => {});
      throw error;
    }
    await done;
  })();
}

module.exports = {
  UsageError, Output, discardPendingOutputs, FFMPEG_MISSING, DEFAULT_PERIOD_US,
  parseTime, resolveTime, parseDuration, resolveRange, exportTarget, frameName, hasFfmpeg,
  exportEvents, exportFrames,
};
