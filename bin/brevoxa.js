#!/usr/bin/env node
'use strict';
// The brevoxa command line: inspect, convert, cut and export recordings,
// record from a camera, and open a recording in the viewer.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { parseArgs } = require('node:util');

const { Progress, formatCount } = require('./progress');
const {
  UsageError, discardPendingOutputs, parseTime, resolveTime, parseDuration, exportTarget, frameName, hasFfmpeg,
  exportEvents, exportFrames: renderRange, FFMPEG_MISSING,
} = require('../lib/export');

const EXIT_FAILURE = 1;
const EXIT_USAGE = 2;

class Interrupted extends Error {}

const OUTPUT_EXTENSIONS = {
  '.brec': 'brevoxa',
  '.aedat4': 'aedat4',
  '.csv': 'csv',
  '.txt': 'text',
  '.npy': 'npy',
  '.npz': 'npz',
  '.aedat': 'aedat2',
};

const HELP = {
  main: `usage: brevoxa <command> [options]

commands:
  info FILE...            format, size, duration, events, rate, triggers, writer
  convert IN OUT          convert between formats (.brec, .aedat4, .aedat, .csv,
                          .txt, .npy, .npz)
  cut IN OUT --from T --to T
                          keep a time range
  export IN OUT           frames as PNGs (OUT/%06d.png) or a video (.mp4, .webm)
  record OUT --seconds N  record from a camera (Ctrl-C ends early)
  play FILE               open the recording in the viewer

'brevoxa <command> --help' describes a command. Times take a unit (2.5s,
300ms, 1500us) and count from the recording's start; a bare integer is an
absolute timestamp in microseconds.

An AEDAT 2.0 file whose header names no chip class (as jAER's MATLAB tools
and simulators write them) opens with --chip NAME (DVS128, DAVIS240C,
DAVIS346, DAVIS640) or --sensor WxH (the DAVIS address layout at that size)
on info, convert, cut and export. --sensor also sizes N-MNIST / N-Caltech101
.bin and NumPy files (else the largest x and y met, plus one); --columns
ORDER (txyp by default) gives the column order of an N x 4 NumPy array.`,
  info: `usage: brevoxa info [--full] [--chip NAME] [--sensor WxH] FILE...

Prints each recording's format, sensor size, time range and duration, event
count, mean event rate, trigger count, writer and index state, from its
header and index. --full reads every event and adds the on/off split and the
peak event rate (over 10 ms bins).`,
  convert: `usage: brevoxa convert IN OUT [--format F] [--compression C] [--force]
                      [--chip NAME] [--sensor WxH]

Writes every event and trigger pulse of IN to OUT. The output format comes
from OUT's extension (.brec, .aedat4, .aedat, .csv, .txt, .npy, .npz) or
--format (brevoxa, aedat4, aedat2, csv, text, npy, npz); AEDAT 4.0 packets
are compressed with --compression (lz4, zstd or none; lz4 by default).
AEDAT 2.0 is written for the jAER chip class of the sensor size (128x128
DVS128, 240x180 DAVIS240C, 346x260 Davis346B, 640x480 Davis640), with
32-bit timestamps. CSV, text and NumPy files carry no trigger pulses. An existing OUT is replaced only with --force.`,
  cut: `usage: brevoxa cut IN OUT --from T --to T [--format F] [--force]
                  [--chip NAME] [--sensor WxH]

Writes the events and trigger pulses of IN with from <= t < to to OUT, in
the format of OUT's extension or --format. --from defaults to the start,
--to to the end.`,
  export: `usage: brevoxa export IN OUT [--from T] [--to T] [--period T] [--window T]
                     [--colormap NAME] [--fps N] [--force] [--chip NAME] [--sensor WxH]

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
  if (!format) throw new UsageError(`cannot tell the output format from "${target}": use .brec, .aedat4, .aedat, .csv, .txt, .npy or .npz, or --format`);
  return format;
}

// The options every command that reads a recording takes.
const OPEN_OPTIONS = { chip: { type: 'string' }, sensor: { type: 'string' }, columns: { type: 'string' } };

// --chip NAME and --sensor WxH as openRecording's options.
function openOptions(values) {
  const options = {};
  if (values.chip !== undefined) {
    if (values.chip === '') throw new UsageError('--chip needs a chip name such as DAVIS240C');
    options.chip = values.chip;
  }
  if (values.sensor !== undefined) {
    const m = /^(\d{1,5})[xX](\d{1,5})$/.exec(values.sensor);
    const [width, height] = m ? [Number(m[1]), Number(m[2])] : [0, 0];
    if (!(width >= 1 && width <= 8192 && height >= 1 && height <= 8192)) {
      throw new UsageError(`--sensor must be WIDTHxHEIGHT, each from 1 to 8192 (240x180), not "${values.sensor}"`);
    }
    options.sensor = { width, height };
  }
  if (values.columns !== undefined) {
    if (!/^[txyp]{4}$/.test(values.columns) || new Set(values.columns).size !== 4) {
      throw new UsageError(`--columns must order the letters t, x, y, p (txyp), not "${values.columns}"`);
    }
    options.columns = values.columns;
  }
  return options;
}

// ----------------------------------------------------------------- commands

async function info(args) {
  const { values, positionals } = parse(args, { full: { type: 'boolean' }, ...OPEN_OPTIONS }, 'info');
  if (positionals.length === 0) throw new UsageError('info needs at least one FILE');
  const options = openOptions(values);
  const { openRecording } = recordings();
  let failures = 0;
  for (const file of positionals) {
    let rec;
    try {
      rec = openRecording(file, options);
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

// An event copy with progress on the terminal, in events of the whole file.
async function copyWithProgress(label, options) {
  let progress = null;
  try {
    const done = await exportEvents({
      ...options,
      check: checkInterrupt,
      onProgress: ({ events, total }) => {
        progress ??= new Progress(label, total, 'events');
        progress.update(events);
      },
    });
    if (progress) progress.finish();
    return done;
  } catch (error) {
    if (progress) progress.abort();
    throw error;
  }
}

async function convert(args) {
  const { values, positionals } = parse(args, {
    format: { type: 'string' }, compression: { type: 'string' }, force: { type: 'boolean' }, ...OPEN_OPTIONS,
  }, 'convert');
  if (positionals.length !== 2) throw new UsageError('convert needs IN and OUT');
  const [input, target] = positionals;
  const format = outputFormat(target, values.format);
  checkCompression(values.compression);
  const { written } = await copyWithProgress(`convert ${path.basename(input)}`, {
    input, target, format, compression: values.compression, force: values.force, openOptions: openOptions(values),
  });
  console.log(`${target}: ${written} events, ${format}`);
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
    compression: { type: 'string' }, force: { type: 'boolean' }, ...OPEN_OPTIONS,
  }, 'cut');
  if (positionals.length !== 2) throw new UsageError('cut needs IN and OUT');
  const [input, target] = positionals;
  const format = outputFormat(target, values.format);
  checkCompression(values.compression);
  const from = values.from === undefined ? null : parseTime(values.from, 'from');
  const to = values.to === undefined ? null : parseTime(values.to, 'to');
  const { written, fromUs, toUs } = await copyWithProgress(`cut ${path.basename(input)}`, {
    input, target, format, from, to, compression: values.compression, force: values.force,
    openOptions: openOptions(values),
  });
  console.log(`${target}: ${written} events from ${fromUs} us to ${toUs} us, ${format}`);
  return 0;
}

async function exportFrames(args) {
  const { values, positionals } = parse(args, {
    from: { type: 'string' }, to: { type: 'string' }, period: { type: 'string' }, window: { type: 'string' },
    colormap: { type: 'string' }, fps: { type: 'string' }, force: { type: 'boolean' }, ...OPEN_OPTIONS,
  }, 'export');
  if (positionals.length !== 2) throw new UsageError('export needs IN and OUT');
  const [input, target] = positionals;
  const where = exportTarget(target);
  const periodUs = values.period === undefined ? undefined : parseDuration(values.period, 'period');
  const windowUs = values.window === undefined ? periodUs : parseDuration(values.window, 'window');
  const from = values.from === undefined ? null : parseTime(values.from, 'from');
  const to = values.to === undefined ? null : parseTime(values.to, 'to');
  const { colorMaps } = require('../lib/frame-colors');
  if (values.colormap !== undefined && !colorMaps[values.colormap]) {
    throw new UsageError(`unknown colour map "${values.colormap}" (one of ${Object.keys(colorMaps).join(', ')})`);
  }
  const fps = values.fps === undefined ? undefined : Number(values.fps);
  if (fps !== undefined && !(fps > 0 && fps <= 1000)) throw new UsageError(`--fps must be a number above 0 and at most 1000, not "${values.fps}"`);
  if (where.kind === 'video' && !hasFfmpeg()) throw new Error(FFMPEG_MISSING);
  let progress = null;
  try {
    const done = await renderRange({
      input, target, from, to, periodUs, windowUs, colorMap: values.colormap, fps, force: values.force,
      check: checkInterrupt, openOptions: openOptions(values),
      onProgress: ({ frames, total }) => {
        progress ??= new Progress(`export ${path.basename(input)}`, total, 'frames');
        progress.update(frames);
      },
    });
    if (progress) progress.finish();
    if (done.kind === 'png') console.log(`${where.folder}: ${done.frames} frames, ${done.width} x ${done.height}`);
    else console.log(`${where.file}: ${done.frames} frames, ${done.width} x ${done.height}, ${done.fps.toFixed(3)} frames/s`);
  } catch (error) {
    if (progress) progress.abort();
    throw error;
  }
  return 0;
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
