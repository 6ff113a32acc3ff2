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
  discardPendingOutputs, exportTarget, hasFfmpeg, exportEvents, exportFrames: renderRange, FFMPEG_MISSING,
} = require('../lib/export');
const { parseOffset, formatDuration } = require('../lib/times');

const EXIT_FAILURE = 1;
const EXIT_USAGE = 2;

// A mistake in what was asked (a malformed time, an empty range, a target
// of no known kind), as opposed to a failure of the work: exit 2.
class UsageError extends Error {}
class Interrupted extends Error {}

const VERSION = require('../package.json').version;

const OUTPUT_EXTENSIONS = {
  '.brec': 'brevoxa',
  '.aedat4': 'aedat4',
  '.csv': 'csv',
  '.txt': 'text',
  '.npy': 'npy',
  '.npz': 'npz',
  '.aedat': 'aedat2',
  '.h5': 'hdf5',
  '.hdf5': 'hdf5',
};

const HELP = {
  main: `usage: brevoxa <command> [options]

commands:
  info FILE...            format, size, duration, events, rate, triggers, writer
  convert IN OUT          convert between formats (.brec, .aedat4, .aedat, .csv,
                          .txt, .npy, .npz, .h5)
  convert IN... --out-dir D --format F [--jobs N]
                          convert many files, N at a time
  cut IN OUT --from T --to T
                          keep a time range (also with --out-dir)
  export IN OUT           frames as PNGs (OUT/%06d.png) or a video (.mp4, .webm)
  filter IN OUT           denoise with the camera's filters (region, hot pixels,
                          refractory period, activity)
  record OUT --seconds N  record from a camera (Ctrl-C ends early)
  play FILE               open the recording in the viewer

'brevoxa help <command>' or 'brevoxa <command> --help' describes a command;
'brevoxa --version' prints the version. Times take a unit (2.5s, 300ms,
1500us) and count from the recording's start; a bare integer is an absolute
timestamp in microseconds, as the files hold them. Usage errors exit with 2,
failures with 1.

An AEDAT 2.0 file whose header names no chip class (as jAER's MATLAB tools
and simulators write them) opens with --chip NAME (DVS128, DAVIS240C,
DAVIS346, DAVIS640) or --sensor WxH (the DAVIS address layout at that size)
on info, convert, cut and export. --sensor also sizes N-MNIST / N-Caltech101
.bin and NumPy files (else the largest x and y met, plus one); --columns
ORDER (txyp by default) gives the column order of an N x 4 NumPy array.

--time-unit U (us, ms, s, ns) reads the times of a text, CSV or HDF5 input in
that unit; by default integers are microseconds and decimals seconds (HDF5:
floats, unless the time dataset's units attribute names its unit).`,
  info: `usage: brevoxa info [--full] [--json] [--chip NAME] [--sensor WxH] [--time-unit U] FILE...

Prints each recording's format, sensor size, time range and duration, event
count, mean event rate, trigger count (and of an AEDAT 4.0 file its IMU
samples and frames), writer and index state, from its
header and index, and what the reader left out (a torn tail, skipped
packets, damaged blocks). --full reads every event and adds the on/off split and the
peak event rate (over 10 ms bins). The index state says in which unit a text,
CSV or HDF5 file's times were read; --time-unit U (us, ms, s, ns) reads them in
another. --json prints the same figures as one JSON object per file and line
(times in microseconds, rates in events per second; a file that cannot be
read gives { "file", "error" }).`,
  convert: `usage: brevoxa convert IN OUT [--format F] [--compression C] [--force]
                      [--chip NAME] [--sensor WxH] [--time-unit U]
       brevoxa convert IN... --out-dir D --format F [--jobs N] [options]

Writes every event and trigger pulse of IN to OUT. The output format comes
from OUT's extension (.brec, .aedat4, .aedat, .csv, .txt, .npy, .npz, .h5,
.hdf5) or --format (brevoxa, aedat4, aedat2, csv, text, npy, npz, hdf5);
AEDAT 4.0 packets
are compressed with --compression (lz4, zstd or none; lz4 by default).
AEDAT 2.0 is written for the jAER chip class of the sensor size (128x128
DVS128, 240x180 DAVIS240C, 346x260 Davis346B, 640x480 Davis640), with
32-bit timestamps. HDF5 is written in DSEC's layout (events/{p,t,x,y},
ms_to_idx, t_offset). CSV, text, NumPy and HDF5 files carry no trigger
pulses. An existing OUT is replaced only with --force.

With --out-dir, every IN goes to D (created if needed) under its own name
with the format's extension; --jobs N converts N files at a time on worker
threads. Each file's outcome is a line of its own; the exit code is 1 if
any failed.`,
  cut: `usage: brevoxa cut IN OUT [--from T] [--to T] [--format F] [--force]
                  [--chip NAME] [--sensor WxH] [--time-unit U]
       brevoxa cut IN... --out-dir D --format F [--jobs N] [--from T] [--to T]

Writes the events and trigger pulses of IN with from <= t < to to OUT, in
the format of OUT's extension or --format. --from defaults to the first
event or pulse, --to to just past the last. A range that misses the recording is an error that says
the recording's own range. --out-dir and --jobs as for convert.`,
  export: `usage: brevoxa export IN OUT [--from T] [--to T] [--period T] [--window T]
                     [--colormap NAME] [--frames] [--fps N] [--force] [--chip NAME]
                     [--sensor WxH] [--time-unit U]

Draws the range as polarity frames, one per --period of recording time
(33333us by default), each showing the latest event per pixel in --window
(the period by default), coloured with --colormap (dark, light, contrast,
grey). --frames draws the recording's own grey frames (a DAVIS sensor's
pictures) under the events: under each picture the last frame taken before
its window ends; a recording without frames is refused. OUT is a folder or
a pattern such as out/%06d.png for a PNG sequence, or a file ending in .mp4
or .webm for a video made with ffmpeg at --fps frames per second (real time
by default, 30 when the period is shorter than 1/120 s). An existing empty
folder is written into; one holding an
earlier export's PNG frames is replaced only with --force.`,
  filter: `usage: brevoxa filter IN OUT [--roi X,Y,W,H] [--hot-pixels | --hot-pixel-mask FILE]
                     [--hot-pixel-factor F] [--save-hot-pixels FILE] [--refractory T]
                     [--activity T] [--format F] [--compression C] [--force]
                     [--chip NAME] [--sensor WxH] [--time-unit U]

Writes IN's events that pass the camera's filters to OUT, in the camera's
order: --roi keeps the rectangle of W x H pixels from (X, Y); --hot-pixels
learns the hot pixels from IN itself (a first pass: a pixel is hot when its
count exceeds --hot-pixel-factor, 10 by default, times the median count of
the pixels that fired), or --hot-pixel-mask FILE takes them from a mask file
(one "x y" line per pixel, '#' starts a comment); --save-hot-pixels FILE
writes the mask used. --refractory T drops an event closer than T to its
pixel's last passed event; --activity T keeps only events with an event at a
neighbouring pixel at most T earlier (T up to 1s, with a unit: 500us, 2ms).
Times stay IN's own, and trigger pulses are kept. The output format comes from
OUT's extension or --format, as for convert.`,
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

// Input formats whose files can hold IMU samples and frames.
const STREAM_INPUTS = Object.freeze(['aedat4', 'aedat3', 'aedat2', 'brevoxa']);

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
  if (!format) throw new UsageError(`cannot tell the output format from "${target}": use .brec, .aedat4, .aedat, .csv, .txt, .npy, .npz or .h5, or --format`);
  return format;
}

// The options every command that reads a recording takes.
const OPEN_OPTIONS = { chip: { type: 'string' }, sensor: { type: 'string' }, 'time-unit': { type: 'string' }, columns: { type: 'string' } };

// --chip NAME, --sensor WxH and --time-unit U as openRecording's options.
function openOptions(values) {
  const options = {};
  const timeUnit = values['time-unit'];
  if (timeUnit !== undefined) {
    const { TIME_UNITS } = recordings();
    if (!TIME_UNITS.includes(timeUnit)) throw new UsageError(`unknown time unit "${timeUnit}" (one of ${TIME_UNITS.join(', ')})`);
    options.timeUnit = timeUnit;
  }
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

// Format -> the extension of its files, for outputs named in --out-dir.
const EXTENSION_OF = { brevoxa: '.brec', aedat4: '.aedat4', aedat2: '.aedat', csv: '.csv', text: '.txt', npy: '.npy', npz: '.npz', hdf5: '.h5' };

function checkCompression(value) {
  if (value !== undefined && !['lz4', 'zstd', 'none'].includes(value)) {
    throw new UsageError(`unknown compression "${value}" (lz4, zstd or none)`);
  }
}

// ----------------------------------------------------------------- times

// --from/--to: an offset with a unit from the start, or a bare integer,
// an absolute timestamp in µs.
function parseTime(text, name) {
  const trimmed = String(text).trim();
  if (/^\d{1,16}$/.test(trimmed) && Number(trimmed) <= 2 ** 53) return { absolute: true, us: Number(trimmed) };
  const us = parseOffset(trimmed);
  if (us === null || /\s/.test(trimmed)) {
    throw new UsageError(`malformed time for --${name}: "${text}" (examples: 2.5s, 300ms, 1500us, 1633953690975950)`);
  }
  return { absolute: false, us };
}

function parseDuration(text, name) {
  const trimmed = String(text).trim();
  const us = /^\d+$/.test(trimmed) ? null : parseOffset(trimmed);
  if (us === null || us < 1) throw new UsageError(`--${name} needs a positive time with a unit, such as 33ms, not "${text}"`);
  return us;
}

// The --from/--to of a command: parsed, and as the user wrote them for
// messages.
function rangeOptions(values) {
  const given = {};
  for (const name of ['from', 'to']) if (values[name] !== undefined) given[name] = values[name];
  const from = given.from === undefined ? null : parseTime(given.from, 'from');
  const to = given.to === undefined ? null : parseTime(given.to, 'to');
  // Both from the start or both absolute: empty whatever the file.
  if (from && to && from.absolute === to.absolute && to.us <= from.us) {
    throw new UsageError(`the range is empty: --to ${given.to} must lie after --from ${given.from}`);
  }
  return { from, to, given };
}

// The library's range errors in the command's words: the options given
// (only those), and the recording's own range from its start and absolute.
function rangeError(error, given) {
  const named = (name, us) => `--${name} ${given[name]} (${us} us)`;
  const own = `it runs from 0 s to ${formatDuration(error.endUs - error.startUs)} (${error.startUs} us to ${error.endUs} us)`;
  const bare = Object.values(given).some((text) => /^\s*\d+\s*$/.test(text))
    ? '; a bare number is an absolute time in microseconds: add a unit (2s, 300ms) to count from the start'
    : '';
  if (error.code === 'ERR_BREVOXA_EMPTY_RANGE') {
    return new UsageError(`the range is empty: ${named('to', error.toUs)} must lie after ${named('from', error.fromUs)}`);
  }
  const parts = Object.keys(given).map((name) => named(name, name === 'from' ? error.fromUs : error.toUs));
  const where = error.fromUs > error.endUs ? 'after the recording ends' : 'before the recording starts';
  return new Error(`${parts.join(' and ')} ${parts.length > 1 ? 'lie' : 'lies'} ${where}; ${own}${bare}`);
}

const ARGUMENT_OPTIONS = {
  periodUs: '--period', windowUs: '--window', fps: '--fps', colorMap: '--colormap', format: '--format',
  compression: '--compression', target: 'OUT', from: '--from', to: '--to',
};

// The library speaks in values and codes; the command line in its options
// and exit codes.
function forCommandLine(error, given = {}) {
  switch (error?.code) {
    case 'ERR_BREVOXA_RANGE':
    case 'ERR_BREVOXA_EMPTY_RANGE':
      return rangeError(error, given);
    case 'ERR_BREVOXA_ARG':
      return new UsageError(error.argument === 'target' ? error.message : `${ARGUMENT_OPTIONS[error.argument] || error.argument}: ${error.message}`);
    case 'ERR_BREVOXA_EXISTS':
      return new Error(`${error.message} (use --force to replace it)`);
    case 'ERR_BREVOXA_INTERRUPTED':
      return new Interrupted('interrupted');
    case 'ERR_BREVOXA_NO_FRAMES':
      return new Error(`${error.message}; export it without --frames`);
    default:
      return error;
  }
}

// ----------------------------------------------------------------- commands

// Every figure info prints, for --json: times in µs, rates in events/s.
function infoFigures(rec, file) {
  const durationUs = rec.eventCount > 0 || rec.endUs > rec.startUs ? rec.endUs - rec.startUs : 0;
  return {
    file,
    format: rec.format,
    width: rec.width,
    height: rec.height,
    startUs: rec.startUs,
    endUs: rec.endUs,
    durationUs,
    eventCount: rec.eventCount,
    meanRate: durationUs > 0 ? (rec.eventCount * 1e6) / durationUs : null,
    triggerCount: rec.triggerCount,
    imuCount: rec.imuCount,
    frameCount: rec.frameCount,
    writer: rec.writer || null,
    indexState: rec.indexState || null,
    notes: rec.notes,
  };
}

// Files this large that have no index take a while to open (their open
// reads them whole): a progress bar follows it.
const OPEN_PROGRESS_BYTES = 64 * 2 ** 20;

async function openShowingProgress(file, options) {
  const { openRecordingAsync } = recordings();
  const size = fs.statSync(file, { throwIfNoEntry: false })?.size ?? 0;
  if (size < OPEN_PROGRESS_BYTES) return openRecordingAsync(file, options);
  let progress = null;
  try {
    const rec = await openRecordingAsync(file, options, {
      onProgress: ({ fraction }) => {
        progress ??= new Progress(`open ${path.basename(file)}`, size, { unit: 'bytes' });
        progress.update(Math.round(fraction * size));
      },
    });
    if (progress) progress.finish();
    return rec;
  } catch (error) {
    if (progress) progress.abort();
    throw error;
  }
}

async function info(args) {
  const { values, positionals } = parse(args, { full: { type: 'boolean' }, json: { type: 'boolean' }, ...OPEN_OPTIONS }, 'info');
  if (positionals.length === 0) throw new UsageError('info needs at least one FILE');
  const options = openOptions(values);
  let failures = 0;
  for (const file of positionals) {
    let rec;
    try {
      rec = await openShowingProgress(file, options);
    } catch (error) {
      if (values.json) console.log(JSON.stringify({ file, error: error.message }));
      else console.error(`${file}: ${error.message}`);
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
        // The formats that can hold IMU samples and frames (AEDAT 4.0, 3.1,
        // 2.0 DAVIS files and ours), or any file that has them.
        ...(STREAM_INPUTS.includes(rec.format) || rec.imuCount || rec.frameCount
          ? [['imu', `${rec.imuCount} samples`], ['frames', String(rec.frameCount)]] : []),
        ['writer', rec.writer || '-'],
        ['index', rec.indexState || '-'],
        // What the reader left out, one line each.
        ...rec.notes.map((note, i) => [i === 0 ? 'notes' : '', note]),
      ];
      const figures = values.json ? infoFigures(rec, file) : null;
      if (values.full) {
        const full = await countAll(rec, file);
        lines.push(['on / off', `${full.on} / ${full.off}`]);
        lines.push(['peak rate', `${rateText(full.peakPerSecond)} (10 ms bins)`]);
        if (figures) Object.assign(figures, { onCount: full.on, offCount: full.off, peakRate: full.peakPerSecond, peakBinUs: 10000 });
      }
      if (figures) {
        console.log(JSON.stringify(figures));
        continue;
      }
      if (positionals.length > 1) console.log(`${file}:`);
      for (const [key, value] of lines) console.log(`  ${key.padEnd(10)} ${value}`);
    } catch (error) {
      if (error instanceof Interrupted) throw error;
      if (values.json) console.log(JSON.stringify({ file, error: error.message }));
      else console.error(`${file}: ${error.message}`);
      failures++;
    } finally {
      rec.close();
    }
  }
  return failures ? EXIT_FAILURE : 0;
}

async function countAll(rec, file) {
  const progress = new Progress(`info ${path.basename(file)}`, rec.eventCount, { unit: 'events' });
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

// An event copy with progress on the terminal: in events for a whole file,
// in seconds of recording for a range (whose event count is not known
// before it is read).
async function copyWithProgress(label, options, given) {
  let progress = null;
  try {
    const done = await exportEvents({
      ...options,
      check: checkInterrupt,
      onProgress: ({ events, total, doneUs, totalUs }) => {
        if (total !== null) {
          progress ??= new Progress(label, total, { unit: 'events' });
          progress.update(events);
        } else {
          progress ??= new Progress(label, totalUs, { kind: 'time' });
          progress.update(doneUs);
        }
      },
    });
    if (progress) progress.finish();
    return done;
  } catch (error) {
    if (progress) progress.abort();
    throw forCommandLine(error, given);
  }
}

const COPY_OPTIONS = {
  format: { type: 'string' }, compression: { type: 'string' }, force: { type: 'boolean' },
  'out-dir': { type: 'string' }, jobs: { type: 'string' }, ...OPEN_OPTIONS,
};

async function convert(args) {
  const { values, positionals } = parse(args, COPY_OPTIONS, 'convert');
  if (values['out-dir'] !== undefined) return batch('convert', values, positionals, { from: null, to: null, given: {} });
  if (values.jobs !== undefined) throw new UsageError('--jobs goes with --out-dir D (several inputs)');
  if (positionals.length !== 2) throw new UsageError('convert needs IN and OUT, or IN... with --out-dir D and --format F');
  const [input, target] = positionals;
  const format = outputFormat(target, values.format);
  checkCompression(values.compression);
  const { written, pulses, leftOut } = await copyWithProgress(`convert ${path.basename(input)}`, {
    input, target, format, compression: values.compression, force: values.force, openOptions: openOptions(values),
  });
  console.log(`${target}: ${written} events${pulsesText(format, pulses)}, ${format}`);
  noteLeftOut(target, leftOut);
  return 0;
}

// What the input held that the output does not: its IMU samples and frames,
// where the output's format cannot hold them (CSV, text, NumPy, AEDAT 2.0).
function noteLeftOut(target, leftOut) {
  const parts = [];
  if (leftOut?.imu) parts.push(`${leftOut.imu} IMU sample${leftOut.imu === 1 ? '' : 's'}`);
  if (leftOut?.frames) parts.push(`${leftOut.frames} frame${leftOut.frames === 1 ? '' : 's'}`);
  if (parts.length) console.error(`brevoxa: ${target}: left out ${parts.join(' and ')} of the input (events and trigger pulses are written)`);
}

// CSV and text hold no pulses: they are not counted as written there.
function pulsesText(format, pulses) {
  return pulses > 0 && (format === 'brevoxa' || format === 'aedat4') ? ` and ${pulses} trigger pulses` : '';
}

async function cut(args) {
  const { values, positionals } = parse(args, { from: { type: 'string' }, to: { type: 'string' }, ...COPY_OPTIONS }, 'cut');
  const range = rangeOptions(values);
  if (values['out-dir'] !== undefined) return batch('cut', values, positionals, range);
  if (values.jobs !== undefined) throw new UsageError('--jobs goes with --out-dir D (several inputs)');
  if (positionals.length !== 2) throw new UsageError('cut needs IN and OUT, or IN... with --out-dir D and --format F');
  const [input, target] = positionals;
  const format = outputFormat(target, values.format);
  checkCompression(values.compression);
  const { written, pulses, leftOut, fromUs, toUs } = await copyWithProgress(`cut ${path.basename(input)}`, {
    input, target, format, from: range.from, to: range.to, compression: values.compression, force: values.force,
    openOptions: openOptions(values),
  }, range.given);
  console.log(`${target}: ${written} events${pulsesText(format, pulses)} from ${fromUs} us to ${toUs} us, ${format}`);
  noteLeftOut(target, leftOut);
  return 0;
}

// convert|cut IN... --out-dir D --format F [--jobs N]: each input to
// D/<name>.<format's extension>, N at a time on worker threads; a line per
// file as it ends, exit 1 if any failed.
async function batch(command, values, inputs, range) {
  if (inputs.length === 0) throw new UsageError(`${command} --out-dir needs at least one IN`);
  if (values.format === undefined) throw new UsageError(`${command} --out-dir needs --format F (the format of the outputs)`);
  const format = outputFormat('', values.format);
  checkCompression(values.compression);
  const jobs = values.jobs === undefined ? 1 : Number(values.jobs);
  if (!(Number.isInteger(jobs) && jobs >= 1 && jobs <= 256)) throw new UsageError(`--jobs must be a whole number from 1 to 256, not "${values.jobs}"`);
  const dir = values['out-dir'];
  if (dir === '') throw new UsageError('--out-dir needs a folder');
  const ext = EXTENSION_OF[format] || `.${format}`;
  const targets = inputs.map((input) => path.join(dir, path.basename(input, path.extname(input)) + ext));
  const seen = new Map();
  targets.forEach((target, i) => {
    if (seen.has(target)) throw new UsageError(`${inputs[seen.get(target)]} and ${inputs[i]} would both be written to ${target}`);
    seen.set(target, i);
  });
  const options = openOptions(values);
  const existing = fs.statSync(dir, { throwIfNoEntry: false });
  if (existing && !existing.isDirectory()) throw new Error(`--out-dir ${dir} is not a folder`);
  fs.mkdirSync(dir, { recursive: true });

  const stop = new Int32Array(new SharedArrayBuffer(4));
  const onInterrupt = () => Atomics.store(stop, 0, 1);
  process.on('SIGINT', onInterrupt);
  const job = (i) => ({
    input: inputs[i], target: targets[i], format, from: range.from, to: range.to, compression: values.compression,
    force: values.force, openOptions: options,
  });
  const report = (i, outcome) => {
    if (outcome.ok) {
      const { written, fromUs, toUs, leftOut } = outcome.done;
      noteLeftOut(targets[i], leftOut);
      console.log(`${inputs[i]} -> ${targets[i]}: ${written} events${command === 'cut' ? ` from ${fromUs} us to ${toUs} us` : ''}, ${format}`);
    } else {
      console.error(`${inputs[i]}: ${forCommandLine(outcome.error, range.given).message}`);
    }
  };
  let next = 0;
  let failed = 0;
  const workers = [];
  // One in-process runner for --jobs 1, else one worker thread per job slot.
  const runner = () => {
    if (jobs === 1) {
      const check = () => {
        if (Atomics.load(stop, 0)) throw Object.assign(new Error('interrupted'), { code: 'ERR_BREVOXA_INTERRUPTED' });
      };
      return (j) => exportEvents({ ...j, check }).then((done) => ({ ok: true, done }), (error) => ({ ok: false, error }));
    }
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(path.join(__dirname, 'batch-worker.js'), { workerData: { stop: stop.buffer } });
    workers.push(worker);
    return (j) => new Promise((resolve) => {
      const onExit = (code) => resolve({ ok: false, error: new Error(`the worker ended (exit ${code})`) });
      worker.once('message', (outcome) => {
        worker.off('exit', onExit);
        resolve(outcome);
      });
      worker.once('exit', onExit);
      worker.postMessage(j);
    });
  };
  try {
    await Promise.all(Array.from({ length: Math.min(jobs, inputs.length) }, async () => {
      const run = runner();
      while (next < inputs.length && !Atomics.load(stop, 0)) {
        const i = next++;
        const outcome = await run(job(i));
        if (!outcome.ok && outcome.error?.code === 'ERR_BREVOXA_INTERRUPTED') continue;
        if (!outcome.ok) failed++;
        report(i, outcome);
      }
    }));
  } finally {
    process.off('SIGINT', onInterrupt);
    await Promise.all(workers.map((w) => w.terminate()));
  }
  if (Atomics.load(stop, 0)) throw new Interrupted('interrupted; the files listed above were written, the others not');
  if (inputs.length > 1 && failed > 0) console.error(`brevoxa: ${failed} of ${inputs.length} files failed`);
  return failed > 0 ? EXIT_FAILURE : 0;
}

// --roi X,Y,W,H as the filter's region.
function parseRegion(text) {
  const m = /^(\d{1,5}),(\d{1,5}),(\d{1,5}),(\d{1,5})$/.exec(text);
  const [x, y, width, height] = m ? m.slice(1).map(Number) : [];
  if (!m || width < 1 || height < 1) throw new UsageError(`--roi must be X,Y,W,H in pixels with W and H at least 1 (10,20,320,240), not "${text}"`);
  return { x, y, width, height };
}

function filterTime(text, name) {
  const us = parseDuration(text, name);
  if (us > 1e6) throw new UsageError(`--${name} must be at most 1s, not "${text}"`);
  return us;
}

async function filter(args) {
  const { values, positionals } = parse(args, {
    roi: { type: 'string' }, 'hot-pixels': { type: 'boolean' }, 'hot-pixel-mask': { type: 'string' },
    'hot-pixel-factor': { type: 'string' }, 'save-hot-pixels': { type: 'string' },
    refractory: { type: 'string' }, activity: { type: 'string' },
    format: { type: 'string' }, compression: { type: 'string' }, force: { type: 'boolean' }, ...OPEN_OPTIONS,
  }, 'filter');
  if (positionals.length !== 2) throw new UsageError('filter needs IN and OUT');
  const [input, target] = positionals;
  const format = outputFormat(target, values.format);
  checkCompression(values.compression);
  if (values['hot-pixels'] && values['hot-pixel-mask'] !== undefined) throw new UsageError('--hot-pixels learns the mask, --hot-pixel-mask reads it: give one');
  const { readHotPixelMask, writeHotPixelMask, HOT_PIXEL_FACTOR } = recordings();
  let factor = HOT_PIXEL_FACTOR.default;
  if (values['hot-pixel-factor'] !== undefined) {
    factor = Number(values['hot-pixel-factor']);
    if (!(factor >= HOT_PIXEL_FACTOR.min && factor <= HOT_PIXEL_FACTOR.max)) {
      throw new UsageError(`--hot-pixel-factor must be a number from ${HOT_PIXEL_FACTOR.min} to ${HOT_PIXEL_FACTOR.max}, not "${values['hot-pixel-factor']}"`);
    }
  }
  const options = {
    roi: values.roi === undefined ? undefined : parseRegion(values.roi),
    hotPixels: values['hot-pixels'] ? 'learn' : values['hot-pixel-mask'] === undefined ? undefined : readHotPixelMask(values['hot-pixel-mask']),
    refractoryUs: values.refractory === undefined ? undefined : filterTime(values.refractory, 'refractory'),
    activityUs: values.activity === undefined ? undefined : filterTime(values.activity, 'activity'),
  };
  if (Object.values(options).every((v) => v === undefined)) {
    throw new UsageError(`filter needs at least one of --roi, --hot-pixels, --hot-pixel-mask, --refractory, --activity\n\n${HELP.filter}`);
  }
  const maskTarget = values['save-hot-pixels'];
  if (maskTarget !== undefined && fs.existsSync(maskTarget) && !values.force) throw new Error(`${maskTarget} exists (use --force to replace it)`);
  const { filterFile } = require('../lib/filter-file');
  let progress = null;
  let done;
  try {
    done = await filterFile({
      input, target, format, compression: values.compression, force: values.force, factor, ...options,
      check: checkInterrupt, openOptions: openOptions(values),
      onProgress: ({ events, total }) => {
        progress ??= new Progress(`filter ${path.basename(input)}`, total, { unit: 'events' });
        progress.update(events);
      },
    });
    if (progress) progress.finish();
  } catch (error) {
    if (progress) progress.abort();
    throw forCommandLine(error);
  }
  if (maskTarget !== undefined) writeHotPixelMask(maskTarget, done.hotPixels);
  const masked = options.hotPixels ? `, ${done.hotPixels.length} hot pixels masked` : '';
  console.log(`${target}: ${done.written} of ${done.read} events kept${masked}, ${format}`);
  return 0;
}

async function exportFrames(args) {
  const { values, positionals } = parse(args, {
    from: { type: 'string' }, to: { type: 'string' }, period: { type: 'string' }, window: { type: 'string' },
    colormap: { type: 'string' }, fps: { type: 'string' }, force: { type: 'boolean' }, frames: { type: 'boolean' }, ...OPEN_OPTIONS,
  }, 'export');
  if (positionals.length !== 2) throw new UsageError('export needs IN and OUT');
  const [input, target] = positionals;
  let where;
  try {
    where = exportTarget(target);
  } catch (error) {
    throw forCommandLine(error);
  }
  const periodUs = values.period === undefined ? undefined : parseDuration(values.period, 'period');
  const windowUs = values.window === undefined ? periodUs : parseDuration(values.window, 'window');
  const range = rangeOptions(values);
  const { colorMaps } = require('../lib/frame-colors');
  if (values.colormap !== undefined && !Object.hasOwn(colorMaps, values.colormap)) {
    throw new UsageError(`unknown colour map "${values.colormap}" (one of ${Object.keys(colorMaps).join(', ')})`);
  }
  const fps = values.fps === undefined ? undefined : Number(values.fps);
  if (fps !== undefined && !(fps > 0 && fps <= 1000)) throw new UsageError(`--fps must be a number above 0 and at most 1000, not "${values.fps}"`);
  if (fps !== undefined && where.kind !== 'video') throw new UsageError('--fps applies to a video (.mp4, .webm), not a PNG sequence');
  if (where.kind === 'video' && !hasFfmpeg()) throw new Error(FFMPEG_MISSING);
  let progress = null;
  try {
    const done = await renderRange({
      input, target, from: range.from, to: range.to, periodUs, windowUs, colorMap: values.colormap, fps, force: values.force,
      frames: values.frames === true, check: checkInterrupt, openOptions: openOptions(values),
      onProgress: ({ frames, total }) => {
        progress ??= new Progress(`export ${path.basename(input)}`, total, { unit: 'frames' });
        progress.update(frames);
      },
    });
    if (progress) progress.finish();
    if (done.kind === 'png') console.log(`${where.folder}: ${done.frames} frames, ${done.width} x ${done.height}`);
    else console.log(`${where.file}: ${done.frames} frames, ${done.width} x ${done.height}, ${done.fps.toFixed(3)} frames/s (${+done.speed.toFixed(3)}x real time)`);
  } catch (error) {
    if (progress) progress.abort();
    throw forCommandLine(error, range.given);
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
  const existing = fs.lstatSync(target, { throwIfNoEntry: false });
  if (existing && !values.force) throw new Error(`${target} exists (use --force to replace it)`);
  if (existing && !existing.isFile()) throw new Error(`${target} is not a plain file; not replaced`);
  if (!fs.statSync(path.dirname(path.resolve(target)), { throwIfNoEntry: false })?.isDirectory()) {
    throw new Error(`cannot create ${target}: the folder ${path.dirname(target)} does not exist`);
  }
  const bv = require('..');
  const cameras = bv.listCameras();
  const camera = values.camera ? cameras.find((c) => c.serial === values.camera) : cameras[0];
  if (!camera) {
    throw new Error(values.camera ? `no camera with serial ${values.camera} (attached: ${cameras.map((c) => c.serial).join(', ') || 'none'})` : 'no camera is attached');
  }
  try {
    const opened = bv.openCamera(camera.serial);
    if (!bv.startRecording(target)) throw new Error(`the camera refused to record to ${target}`);
    const progress = new Progress(`record ${path.basename(target)}`, seconds * 1e6, { kind: 'time', realTime: true });
    const started = Date.now();
    try {
      while (!interrupted && Date.now() - started < seconds * 1000) {
        await new Promise((resolve) => setTimeout(resolve, Math.min(100, seconds * 1000 - (Date.now() - started))));
        progress.update((Date.now() - started) * 1000);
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
  if (values.port !== undefined) {
    // The viewer's own check, so that a bad port is refused here, before
    // the viewer starts, with this command's usage.
    try {
      require('../viewer/options').parsePort(values.port);
    } catch (error) {
      throw new UsageError(`${error.message}\n\n${HELP.play}`);
    }
  }
  const file = path.resolve(positionals[0]);
  if (!fs.existsSync(file)) throw new Error(`no such file: ${positionals[0]}`);
  const viewerArgs = [path.join(__dirname, '..', 'viewer', 'server.js'), '--recordings', path.dirname(file), '--open', path.basename(file), '--no-live'];
  if (values.port !== undefined) viewerArgs.push('--port', values.port);
  const child = spawn(process.execPath, viewerArgs, { stdio: 'inherit' });
  return new Promise((resolve) => {
    process.on('SIGINT', () => child.kill('SIGINT'));
    child.on('close', (code) => resolve(code ?? 0));
  });
}

// ----------------------------------------------------------------- main

// Edit distance, for "did you mean" on a mistyped option or command.
function distance(a, b) {
  const row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    let diagonal = row[0];
    row[0] = i;
    for (let j = 1; j <= b.length; j++) {
      const above = row[j];
      row[j] = Math.min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] === b[j - 1] ? 0 : 1));
      diagonal = above;
    }
  }
  return row[b.length];
}

function closest(word, candidates) {
  let best = null;
  let bestDistance = Infinity;
  for (const candidate of candidates) {
    const d = distance(word, candidate);
    if (d < bestDistance) [best, bestDistance] = [candidate, d];
  }
  return bestDistance <= Math.max(1, Math.floor(word.length / 3)) ? best : null;
}

function parse(args, options, command) {
  const all = { ...options, help: { type: 'boolean', short: 'h' } };
  try {
    return parseArgs({ args, options: all, allowPositionals: true, strict: true });
  } catch (error) {
    let message = error.message.replace(/\. To specify a positional.*$/s, '');
    const unknown = /^Unknown option '(--?[^']+)'/.exec(message);
    if (unknown) {
      const guess = closest(unknown[1].replace(/=.*$/, ''), Object.keys(all).map((name) => `--${name}`));
      if (guess) message += ` (did you mean ${guess}?)`;
    }
    throw new UsageError(`${message}\n\n${HELP[command]}`);
  }
}

const COMMANDS = { info, convert, cut, export: exportFrames, filter, record, play };

function unknownCommand(command) {
  const guess = closest(command, Object.keys(COMMANDS));
  return new UsageError(`unknown command "${command}"${guess ? ` (did you mean ${guess}?)` : ''}\n\n${HELP.main}`);
}

async function main(argv) {
  const [command, ...args] = argv;
  if (!command) throw new UsageError(`a command is needed\n\n${HELP.main}`);
  if (command === '--version' || command === '-V') {
    console.log(`brevoxa ${VERSION}`);
    return 0;
  }
  if (command === '--help' || command === '-h' || command === 'help') {
    const topic = command === 'help' ? args[0] : undefined;
    if (topic !== undefined && !COMMANDS[topic]) throw unknownCommand(topic);
    console.log(HELP[topic ?? 'main']);
    return 0;
  }
  const run = COMMANDS[command];
  if (!run) throw unknownCommand(command);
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
        console.error(`brevoxa: ${error.message === 'interrupted' ? 'interrupted; nothing was written' : error.message}`);
        process.exitCode = 130;
      } else {
        console.error(`brevoxa: ${error.message}`);
        process.exitCode = EXIT_FAILURE;
      }
    });
}

