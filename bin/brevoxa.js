#!/usr/bin/env node
'use strict';
// The brevoxa command line: inspect, convert, cut and export recordings,
// record from a camera, and open a recording in the viewer.
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { parseArgs } = require('node:util');

const { Progress, formatCount } = require('./progress');

const EXIT_FAILURE = 1;
const EXIT_USAGE = 2;

class UsageError extends Error {}
class Interrupted extends Error {}

const OUTPUT_EXTENSIONS = {
  '.brec': 'brevoxa',
  '.aedat4': 'aedat4',
  '.csv': 'csv',
  '.txt': 'text',
};

const HELP = {
  main: `usage: brevoxa <command> [options]

commands:
  info FILE...            format, size, duration, events, rate, triggers, writer
  convert IN OUT          convert between formats (.brec, .aedat4, .csv, .txt)
  cut IN OUT --from T --to T
                          keep a time range
  export IN OUT           frames as PNGs (OUT/%06d.png) or a video (.mp4, .webm)
  record OUT --seconds N  record from a camera (Ctrl-C ends early)
  play FILE               open the recording in the viewer

'brevoxa <command> --help' describes a command. Times take a unit (2.5s,
300ms, 1500us) and count from the recording's start; a bare integer is an
absolute timestamp in microseconds.`,
  info: `usage: brevoxa info [--full] FILE...

Prints each recording's format, sensor size, time range and duration, event
count, mean event rate, trigger count, writer and index state, from its
header and index. --full reads every event and adds the on/off split and the
peak event rate (over 10 ms bins).`,
  convert: `usage: brevoxa convert IN OUT [--format F] [--compression C] [--force]

Writes every event and trigger pulse of IN to OUT. The output format comes
from OUT's extension (.brec, .aedat4, .csv, .txt) or --format (brevoxa,
aedat4, csv, text); AEDAT 4.0 packets are compressed with --compression
(lz4, zstd or none; lz4 by default). CSV and text files carry no trigger
pulses. An existing OUT is replaced only with --force.`,
  cut: `usage: brevoxa cut IN OUT --from T --to T [--format F] [--force]

Writes the events and trigger pulses of IN with from <= t < to to OUT, in
the format of OUT's extension or --format. --from defaults to the start,
--to to the end.`,
  export: `usage: brevoxa export IN OUT [--from T] [--to T] [--period T] [--window T]
                     [--colormap NAME] [--fps N] [--force]

Draws the range as polarity frames, one per --period of recording time
(33333us by default), each showing the latest event per pixel in --window
(the period by default), coloured with --colormap (dark, light, contrast,
grey). OUT is a folder or a pattern such as out/%06d.png for a PNG sequence,
or a file ending in .mp4 or .webm for a video made with ffmpeg at --fps
frames per second (real time by default).`,
  record: `usage: brevoxa record OUT --seconds N [--camera SERIAL] [--force]

Records N seconds from the camera (the first one listed, or SERIAL) to OUT.
Ctrl-C ends the recording early and leaves a complete file.`,
  play: `usage: brevoxa play FILE [--port N]

Starts the viewer with FILE's folder as its recordings folder and FILE open.`,
};

// ----------------------------------------------------------------- times

const UNIT_US = { us: 1, ms: 1e3, s: 1e6 };

// A time argument: "2.5s", "300ms", "1500us" count from the recording's
// start; a bare integer is an absolute timestamp in microseconds.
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

// "905.1 kev/s", "67 ev/s": formatCount leaves no space before a bare unit.
function rateText(perSecond) {
  const text = formatCount(perSecond);
  return `${text}${/\d$/.test(text) ? ' ' : ''}ev/s`;
}

function formatUs(us) {
  if (us >= 1e6) return `${(us / 1e6).toFixed(3)} s`;
  if (us >= 1e3) return `${(us / 1e3).toFixed(3)} ms`;
  return `${us} us`;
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

// An output is written under a temporary name beside it and renamed once
// complete, so an interrupted command leaves nothing under the real name.
class Output {
  constructor(target, { force, inputs, directory = false }) {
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

function discardPendingOutputs() {
  for (const output of [...Output.pending]) {
    try {
      output.discard();
    } catch {
      // best effort on the way out
    }
  }
}

// Ctrl-C: the running command stops at its next chunk and cleans up.
let interrupted = false;
function checkInterrupt() {
  if (interrupted) throw new Interrupted('interrupted');
}

function recordings() {
  return require('../lib/recordings');
}

function outputFormat(target, flag) {
  const { WRITE_FORMATS } = recordings();
  if (flag) {
    if (!WRITE_FORMATS.includes(flag)) throw new UsageError(`unknown output format "${flag}" (one of ${WRITE_FORMATS.join(', ')})`);
    return flag;
  }
  const format = OUTPUT_EXTENSIONS[path.extname(target).toLowerCase()];
  if (!format) throw new UsageError(`cannot tell the output format from "${target}": use .brec, .aedat4, .csv or .txt, or --format`);
  return format;
}

// ----------------------------------------------------------------- commands

async function info(args) {
  const { values, positionals } = parse(args, { full: { type: 'boolean' } }, 'info');
  if (positionals.length === 0) throw new UsageError('info needs at least one FILE');
  const { openRecording } = recordings();
  let failures = 0;
  for (const file of positionals) {
    let rec;
    try {
      rec = openRecording(file);
    } catch (error) {
      console.error(`${file}: ${error.message}`);
      failures++;
      continue;
    }
    try {
      const duration = rec.eventCount > 0 || rec.endUs > rec.startUs ? rec.endUs - rec.startUs : 0;
      const lines = [
        ['format', rec.format],
        ['sensor', `${rec.width} x ${rec.height}`],
        ['start', `${rec.startUs} us`],
        ['end', `${rec.endUs} us`],
        ['duration', formatUs(duration)],
        ['events', String(rec.eventCount)],
        ['mean rate', duration > 0 ? rateText((rec.eventCount * 1e6) / duration) : '-'],
        ['triggers', String(rec.triggerCount)],
        ['writer', rec.writer || '-'],
        ['index', rec.indexState || '-'],
      ];
      if (values.full) {
        const full = await countAll(rec, file);
        lines.push(['on / off', `${full.on} / ${full.off}`]);
        lines.push(['peak rate', `${rateText(full.peakPerSecond)} (10 ms bins)`]);
      }
      if (positionals.length > 1) console.log(`${file}:`);
      for (const [key, value] of lines) console.log(`  ${key.padEnd(10)} ${value}`);
    } catch (error) {
      if (error instanceof Interrupted) throw error;
      console.error(`${file}: ${error.message}`);
      failures++;
    } finally {
      rec.close();
    }
  }
  return failures ? EXIT_FAILURE : 0;
}

async function countAll(rec, file) {
  const progress = new Progress(`info ${path.basename(file)}`, rec.eventCount, 'events');
  let on = 0;
  let off = 0;
  let seen = 0;
  let binStart = -1;
  let binCount = 0;
  let peak = 0;
  const BIN_US = 10000;
  try {
    for await (const chunk of rec.chunks()) {
      checkInterrupt();
      const { t, p } = chunk;
      for (let i = 0; i < t.length; i++) {
        if (p[i]) on++;
        else off++;
        // Bins from the recording's start, as every time the tool shows.
        const bin = Math.floor((t[i] - rec.startUs) / BIN_US);
        if (bin !== binStart) {
          if (binCount > peak) peak = binCount;
          binStart = bin;
          binCount = 0;
        }
        binCount++;
      }
      seen += t.length;
      progress.update(seen);
    }
  } catch (error) {
    progress.abort();
    throw error;
  }
  progress.finish();
  if (binCount > peak) peak = binCount;
  return { on, off, peakPerSecond: (peak * 1e6) / BIN_US };
}

// Copies [fromUs, toUs) of an open recording into a new one.
async function copyRange(rec, out, format, fromUs, toUs, compression, label) {
  const { createRecording } = recordings();
  const writer = createRecording(out.temp, {
    width: rec.width, height: rec.height, format, compression, writer: rec.writer || undefined,
  });
  const total = rec.eventCount;
  const progress = new Progress(label, total, 'events');
  let written = 0;
  try {
    for await (const chunk of rec.chunks({ fromUs, toUs })) {
      checkInterrupt();
      writer.append(chunk);
      written += chunk.t.length;
      progress.update(written);
    }
    writer.close();
  } catch (error) {
    progress.abort();
    try {
      writer.close();
    } catch {
      // the temporary file is removed anyway
    }
    throw error;
  }
  progress.finish();
  return written;
}

async function convert(args) {
  const { values, positionals } = parse(args, {
    format: { type: 'string' }, compression: { type: 'string' }, force: { type: 'boolean' },
  }, 'convert');
  if (positionals.length !== 2) throw new UsageError('convert needs IN and OUT');
  const [input, target] = positionals;
  const format = outputFormat(target, values.format);
  checkCompression(values.compression);
  const rec = recordings().openRecording(input);
  try {
    const out = new Output(target, { force: values.force, inputs: [input] });
    const written = await copyRange(rec, out, format, rec.startUs, rec.endUs + 1, values.compression, `convert ${path.basename(input)}`);
    out.commit();
    console.log(`${target}: ${written} events, ${format}`);
  } finally {
    rec.close();
  }
  return 0;
}

function checkCompression(value) {
  if (value !== undefined && !['lz4', 'zstd', 'none'].includes(value)) {
    throw new UsageError(`unknown compression "${value}" (lz4, zstd or none)`);
  }
}

async function cut(args) {
  const { values, positionals } = parse(args, {
    from: { type: 'string' }, to: { type: 'string' }, format: { type: 'string' },
    compression: { type: 'string' }, force: { type: 'boolean' },
  }, 'cut');
  if (positionals.length !== 2) throw new UsageError('cut needs IN and OUT');
  const [input, target] = positionals;
  const format = outputFormat(target, values.format);
  checkCompression(values.compression);
  const from = values.from === undefined ? null : parseTime(values.from, 'from');
  const to = values.to === undefined ? null : parseTime(values.to, 'to');
  const rec = recordings().openRecording(input);
  try {
    const fromUs = from ? resolveTime(from, rec.startUs) : rec.startUs;
    const toUs = to ? resolveTime(to, rec.startUs) : rec.endUs + 1;
    if (toUs <= fromUs) throw new UsageError(`the range is empty: --to (${toUs} us) must lie after --from (${fromUs} us)`);
    const out = new Output(target, { force: values.force, inputs: [input] });
    const written = await copyRange(rec, out, format, fromUs, toUs, values.compression, `cut ${path.basename(input)}`);
    out.commit();
    console.log(`${target}: ${written} events from ${fromUs} us to ${toUs} us, ${format}`);
  } finally {
    rec.close();
  }
  return 0;
}

// Where an export goes: a PNG sequence (a folder, or a pattern in a
// folder) or a video file.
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

function findFfmpeg() {
  const result = spawnSync('ffmpeg', ['-version'], { stdio: 'ignore' });
  return !result.error && result.status === 0;
}

async function exportFrames(args) {
  const { values, positionals } = parse(args, {
    from: { type: 'string' }, to: { type: 'string' }, period: { type: 'string' }, window: { type: 'string' },
    colormap: { type: 'string' }, fps: { type: 'string' }, force: { type: 'boolean' },
  }, 'export');
  if (positionals.length !== 2) throw new UsageError('export needs IN and OUT');
  const [input, target] = positionals;
  const where = exportTarget(target);
  const { colorMaps, defaultColorMap, colorTable, polarityToRgba } = require('../lib/frame-colors');
  const colorMap = values.colormap || defaultColorMap;
  if (!colorMaps[colorMap]) throw new UsageError(`unknown colour map "${colorMap}" (one of ${Object.keys(colorMaps).join(', ')})`);
  const periodUs = values.period === undefined ? 33333 : parseDuration(values.period, 'period');
  const windowUs = values.window === undefined ? periodUs : parseDuration(values.window, 'window');
  // Real time where that is a sensible video rate, else 30 frames/s.
  const fps = values.fps === undefined ? (1e6 / periodUs <= 120 ? 1e6 / periodUs : 30) : Number(values.fps);
  if (!(fps > 0 && fps <= 1000)) throw new UsageError(`--fps must be a number above 0 and at most 1000, not "${values.fps}"`);
  const from = values.from === undefined ? null : parseTime(values.from, 'from');
  const to = values.to === undefined ? null : parseTime(values.to, 'to');
  if (where.kind === 'video' && !findFfmpeg()) {
    throw new Error('video export needs the ffmpeg program: install the Debian package "ffmpeg" (apt-get install ffmpeg), or export a PNG sequence');
  }

  const { frameWindows, paintEvents } = require('../lib/render-frames');
  const rec = recordings().openRecording(input);
  try {
    const fromUs = from ? resolveTime(from, rec.startUs) : rec.startUs;
    const toUs = to ? resolveTime(to, rec.startUs) : rec.endUs + 1;
    if (toUs <= fromUs) throw new UsageError(`the range is empty: --to (${toUs} us) must lie after --from (${fromUs} us)`);
    const windows = frameWindows(fromUs, toUs, periodUs, windowUs);
    const { width, height } = rec;
    const frame = new Uint8Array(width * height);
    const rgba = new Uint8Array(width * height * 4);
    const table = colorTable(colorMap);
    const draw = (w) => {
      frame.fill(0);
      paintEvents(frame, width, height, rec.readWindow(w.fromUs, w.toUs));
      return polarityToRgba(frame, width, height, { out: rgba, table });
    };
    const progress = new Progress(`export ${path.basename(input)}`, windows.length, 'frames');
    if (where.kind === 'png') {
      const { encodePolarityPng } = require('../lib/polarity-png');
      const out = new Output(where.folder, { force: values.force, inputs: [input], directory: true });
      try {
        for (let k = 0; k < windows.length; k++) {
          checkInterrupt();
          const w = windows[k];
          frame.fill(0);
          paintEvents(frame, width, height, rec.readWindow(w.fromUs, w.toUs));
          fs.writeFileSync(path.join(out.temp, frameName(where.pattern, k)), encodePolarityPng(frame, width, height, colorMaps[colorMap]));
          progress.update(k + 1);
          if (k % 8 === 7) await new Promise(setImmediate);
        }
        out.commit();
      } catch (error) {
        progress.abort();
        out.discard();
        throw error;
      }
      progress.finish();
      console.log(`${where.folder}: ${windows.length} frames, ${width} x ${height}`);
    } else {
      const out = new Output(where.file, { force: values.force, inputs: [input] });
      try {
        await encodeVideo(out.temp, where.ext, width, height, fps, windows, draw, progress);
        out.commit();
      } catch (error) {
        progress.abort();
        out.discard();
        throw error;
      }
      progress.finish();
      console.log(`${where.file}: ${windows.length} frames, ${width} x ${height}, ${fps.toFixed(3)} frames/s`);
    }
  } finally {
    rec.close();
  }
  return 0;
}

// Raw RGBA frames piped into ffmpeg; sizes padded to even numbers for the
// codecs' chroma subsampling.
function encodeVideo(file, ext, width, height, fps, windows, draw, progress) {
  const codec = ext === '.mp4'
    ? ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '18', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-f', 'mp4']
    : ['-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '0', '-crf', '32', '-pix_fmt', 'yuv420p', '-f', 'webm'];
  const ffmpeg = spawn('ffmpeg', [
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
        checkInterrupt();
        await write(Buffer.from(draw(windows[k])));
        progress.update(k + 1);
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

async function record(args) {
  const { values, positionals } = parse(args, {
    seconds: { type: 'string' }, camera: { type: 'string' }, force: { type: 'boolean' },
  }, 'record');
  if (positionals.length !== 1) throw new UsageError('record needs OUT');
  const seconds = Number(values.seconds);
  if (values.seconds === undefined || !(seconds > 0 && seconds <= 86400)) {
    throw new UsageError(`record needs --seconds N, a number above 0 and at most 86400${values.seconds === undefined ? '' : `, not "${values.seconds}"`}`);
  }
  const [target] = positionals;
  if (fs.existsSync(target) && !values.force) throw new Error(`${target} exists (use --force to replace it)`);
  const bv = require('..');
  const cameras = bv.listCameras();
  const camera = values.camera ? cameras.find((c) => c.serial === values.camera) : cameras[0];
  if (!camera) {
    throw new Error(values.camera ? `no camera with serial ${values.camera} (attached: ${cameras.map((c) => c.serial).join(', ') || 'none'})` : 'no camera is attached');
  }
  try {
    const opened = bv.openCamera(camera.serial);
    if (!bv.startRecording(target)) throw new Error(`the camera refused to record to ${target}`);
    const progress = new Progress(`record ${path.basename(target)}`, Math.round(seconds * 10), 'tenths of a second');
    const started = Date.now();
    try {
      while (!interrupted && Date.now() - started < seconds * 1000) {
        await new Promise((resolve) => setTimeout(resolve, Math.min(100, seconds * 1000 - (Date.now() - started))));
        progress.update(Math.round((Date.now() - started) / 100));
      }
      bv.stopRecording();
    } catch (error) {
      // The bar's redraw timer would keep the process alive after the failure.
      progress.abort();
      throw error;
    }
    progress.finish();
    const elapsed = (Date.now() - started) / 1000;
    console.log(`${target}: ${elapsed.toFixed(1)} s from ${opened.serial} (${opened.width} x ${opened.height})${interrupted ? ', ended early' : ''}`);
  } finally {
    bv.shutdown();
  }
  return 0;
}

function play(args) {
  const { values, positionals } = parse(args, { port: { type: 'string' } }, 'play');
  if (positionals.length !== 1) throw new UsageError('play needs FILE');
  const file = path.resolve(positionals[0]);
  if (!fs.existsSync(file)) throw new Error(`no such file: ${positionals[0]}`);
  const viewerArgs = [path.join(__dirname, '..', 'viewer', 'server.js'), '--recordings', path.dirname(file), '--open', path.basename(file), '--no-live'];
  if (values.port) viewerArgs.push('--port', values.port);
  const child = spawn(process.execPath, viewerArgs, { stdio: 'inherit' });
  return new Promise((resolve) => {
    process.on('SIGINT', () => child.kill('SIGINT'));
    child.on('close', (code) => resolve(code ?? 0));
  });
}

// ----------------------------------------------------------------- main

function parse(args, options, command) {
  try {
    return parseArgs({ args, options: { ...options, help: { type: 'boolean', short: 'h' } }, allowPositionals: true, strict: true });
  } catch (error) {
    throw new UsageError(`${error.message.replace(/\. To specify a positional.*$/, '')}\n\n${HELP[command]}`);
  }
}

const COMMANDS = { info, convert, cut, export: exportFrames, record, play };

async function main(argv) {
  const [command, ...args] = argv;
  if (!command) throw new UsageError(`a command is needed\n\n${HELP.main}`);
  if (command === '--help' || command === '-h' || command === 'help') {
    console.log(HELP.main);
    return 0;
  }
  const run = COMMANDS[command];
  if (!run) throw new UsageError(`unknown command "${command}"\n\n${HELP.main}`);
  if (args.includes('--help') || args.includes('-h')) {
    console.log(HELP[command]);
    return 0;
  }
  return run(args);
}

if (require.main === module) {
  process.on('SIGINT', () => {
    if (interrupted) process.exit(130);
    interrupted = true;
  });
  main(process.argv.slice(2)).then(
    (code) => {
      process.exitCode = code;
    },
    (error) => {
      discardPendingOutputs();
      if (error instanceof UsageError) {
        console.error(`brevoxa: ${error.message}`);
        process.exitCode = EXIT_USAGE;
      } else if (error instanceof Interrupted) {
        console.error('brevoxa: interrupted; nothing was written');
        process.exitCode = 130;
      } else {
        console.error(`brevoxa: ${error.message}`);
        process.exitCode = EXIT_FAILURE;
      }
    });
}

module.exports = { parseTime, resolveTime, frameName, exportTarget, main };
