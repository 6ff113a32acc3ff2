'use strict';
// The recordings toolkit: reading into typed arrays against the module's
// own reading of the same file (the openPlayback scan), text and CSV
// written (against a plain write of the same bytes) and read (against
// `wc -l` of the file), convert throughput per format pair against a plain
// copy of the input, and export frames/s at 1280 x 720 beside ffmpeg fed
// the same raw frames and the PNG encoder alone. Files live in the OS temp
// folder and are removed.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { native } = require('../test/js/helpers');
const { openRecording, createRecording } = require('../lib/recordings');
const { exportFrames, videoEncoderArgs } = require('../lib/export');
const { paintEvents } = require('../lib/render-frames');
const { colorMaps, colorTable, polarityToRgba } = require('../lib/frame-colors');
const { encodePolarityPng } = require('../lib/polarity-png');
const recordingsAddon = require('../lib/native-build').loadAddon('brevoxa_recordings');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevoxa-recordings-bench-'));
const CLI = path.join(__dirname, '..', 'bin', 'brevoxa.js');
const W = 1280;
const H = 720;
const EVENTS = Number(process.env.BENCH_EVENTS || 20e6);
const RATE = 50e6; // events per second of recording time

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mev = (n, s) => (n / s / 1e6).toFixed(1);
const seconds = (fn) => {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e9;
};

function makeRecording(file, n, rate = RATE) {
  const w = createRecording(file, { width: W, height: H, format: 'brevoxa' });
  const step = 1 << 20;
  let seed = 12345;
  for (let at = 0; at < n; at += step) {
    const m = Math.min(step, n - at);
    const t = new Float64Array(m);
    const x = new Uint16Array(m);
    const y = new Uint16Array(m);
    const p = new Uint8Array(m);
    for (let i = 0; i < m; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      t[i] = Math.floor(((at + i) * 1e6) / rate);
      // A moving edge plus scattered noise, like the simulator's stream.
      const edge = (Math.floor(t[i] / 200) + (seed & 63)) % W;
      x[i] = seed & 0x10000 ? edge : seed % W;
      y[i] = (seed >>> 8) % H;
      p[i] = (seed >>> 20) & 1;
    }
    w.append({ t, x, y, p });
  }
  w.close();
}

// Reads the whole file in a child process: 'window' holds every event at
// once, 'chunks' one chunk at a time.
function wholeRead(file, mode) {
  const script = `
    const { openRecording } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'recordings'))});
    (async () => {
      const rec = openRecording(process.argv[1]);
      global.gc?.();
      const before = process.memoryUsage().rss;
      const start = process.hrtime.bigint();
      let n = 0;
      if (process.argv[2] === 'window') n = rec.readWindow().t.length;
      else if (process.argv[2] === 'chunks') for await (const c of rec.chunks()) n += c.t.length;
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      // The peak over what the process held before the read.
      process.stdout.write(JSON.stringify({ n, seconds, rss: Math.max(0, process.resourceUsage().maxRSS * 1024 - before) }));
    })();`;
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', script, file, mode], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout);
}

// Text and CSV through the recordings API, each beside its limit in the
// same round: writing from typed-array chunks against writing the same
// bytes in one plain write, the addon's line formatting alone, and reading
// (openRecording then chunks(), the module's openPlayback scan) against
// `wc -l` of the file. Median of 3 rounds.
function textAndCsv(source) {
  const rec = openRecording(source);
  const chunks = [];
  for (let t = rec.startUs; t <= rec.endUs; t += 100000) chunks.push(rec.readWindow(t, t + 100000));
  rec.close();
  const n = chunks.reduce((sum, c) => sum + c.t.length, 0);
  const rows = { write: {}, plain: {}, format: {}, wc: {}, open: {}, scan: {} };
  const lines = path.join(dir, 'plain.out');
  const formatBuffer = Buffer.allocUnsafe(1 << 22);
  for (let round = 0; round < 3; round++) {
    for (const format of ['csv', 'text']) {
      const file = path.join(dir, `events.${format}`);
      const put = (key, v) => (rows[key][format] ||= []).push(v);
      put('write', seconds(() => {
        const w = createRecording(file, { width: W, height: H, format });
        for (const c of chunks) w.append(c);
        w.close();
      }));
      const bytes = fs.readFileSync(file);
      put('plain', seconds(() => {
        const fd = fs.openSync(lines, 'w');
        fs.writeSync(fd, bytes);
        fs.fsyncSync(fd);
        fs.closeSync(fd);
      }));
      put('format', seconds(() => {
        for (const c of chunks) {
          for (let from = 0; from < c.t.length;) [from] = recordingsAddon.formatLines(formatBuffer, 0, from, c.t, c.x, c.y, c.p, format === 'csv' ? 0x2c : 0x20);
        }
      }));
      put('wc', seconds(() => spawnSync('sh', ['-c', 'wc -l < "$1" > /dev/null', 'sh', file], { stdio: 'ignore' })));
      put('open', seconds(() => {
        const r = openRecording(file);
        let read = 0;
        for (let t = r.startUs; t <= r.endUs; t += 1000000) read += r.readWindow(t, t + 1000000).t.length;
        r.close();
        if (read !== n) throw new Error(`read ${read} of ${n} events of ${file}`);
      }));
      put('scan', seconds(() => native.openPlayback(file)));
      native.shutdown();
    }
  }
  console.log(`\ntext and CSV of ${(n / 1e6).toFixed(1)} M events (median of 3)   csv Mev/s   text Mev/s   limit`);
  const row = (label, key, limit) => {
    const figure = (f) => mev(n, median(rows[key][f])).padStart(9);
    const ratio = limit ? `   ${['csv', 'text'].map((f) => (median(rows[limit][f]) / median(rows[key][f])).toFixed(2)).join(' / ')} x the limit` : '';
    console.log(`  ${label.padEnd(44)}${figure('csv')}   ${figure('text')}${ratio}`);
  };
  row('write (createRecording, append, close)', 'write', 'plain');
  row('  limit: one plain write of the same bytes', 'plain');
  row('  the addon formatting the lines alone', 'format');
  row('openRecording and readWindow of it all', 'open', 'wc');
  row('module openPlayback scan', 'scan', 'wc');
  row('  limit: wc -l of the file', 'wc');
}

async function main() {
  const src = path.join(dir, 'bench.brec');
  makeRecording(src, EVENTS);
  const rec = openRecording(src);
  console.log(`recording: ${rec.eventCount} events, ${W} x ${H}, ${((rec.endUs - rec.startUs) / 1e6).toFixed(2)} s at ${RATE / 1e6} Mev/s, ${(fs.statSync(src).size / 1048576).toFixed(0)} MiB`);

  // Typed arrays against the module's reader.
  const walk = [];
  const windowed = [];
  const scan = [];
  for (let round = 0; round < 3; round++) {
    let start = process.hrtime.bigint();
    let walked = 0;
    for await (const chunk of rec.chunks({ maxEvents: 1 << 20 })) walked += chunk.t.length;
    walk.push(Number(process.hrtime.bigint() - start) / 1e9);
    start = process.hrtime.bigint();
    let windowedCount = 0;
    for (let t = rec.startUs; t <= rec.endUs; t += 33333) windowedCount += rec.readWindow(t, t + 33333).t.length;
    windowed.push(Number(process.hrtime.bigint() - start) / 1e9);
    if (walked !== rec.eventCount || windowedCount !== rec.eventCount) throw new Error(`read ${walked} and ${windowedCount} of ${rec.eventCount} events`);
    scan.push(seconds(() => native.openPlayback(src)));
    native.shutdown();
  }
  const n = rec.eventCount;
  console.log('\nreading (median of 3)                     Mev/s   ratio to the module');
  console.log(`  module openPlayback scan (readNext 33 ms) ${mev(n, median(scan)).padStart(7)}   1.00`);
  console.log(`  chunks() of 2^20 events, typed arrays      ${mev(n, median(walk)).padStart(7)}   ${(median(scan) / median(walk)).toFixed(2)}`);
  console.log(`  readWindow() of 33,333 us, typed arrays    ${mev(n, median(windowed)).padStart(7)}   ${(median(scan) / median(windowed)).toFixed(2)}`);
  rec.close();

  // A whole-file readWindow() against walking the same file with chunks(),
  // each in a process of its own: its time and its peak resident memory
  // beside the bytes of the arrays it returns (13 an event).
  const arrays = n * 13;
  console.log(`\nwhole file (median of 3)       s      peak memory of the read, / its arrays (${(arrays / 2 ** 20).toFixed(0)} MiB)`);
  for (const mode of ['chunks', 'window']) {
    const runs = [0, 1, 2].map(() => wholeRead(src, mode));
    const s = median(runs.map((r) => r.seconds));
    const rss = median(runs.map((r) => r.rss));
    const label = mode === 'chunks' ? 'chunks() of 2^20 events' : 'readWindow() of the whole';
    console.log(`  ${label.padEnd(27)} ${s.toFixed(2).padStart(5)}  ${(rss / 2 ** 20).toFixed(0).padStart(6)} MiB  ${(rss / arrays).toFixed(2)}`);
  }

  const small = path.join(dir, 'small.brec');
  makeRecording(small, Math.min(EVENTS, 5e6));
  textAndCsv(small);

  // Convert, one run per pair, against a plain copy of the input.
  const copy = seconds(() => fs.copyFileSync(small, path.join(dir, 'copy.brec')));
  const smallCount = Math.min(EVENTS, 5e6);
  console.log(`\nconvert of ${smallCount / 1e6} M events   Mev/s    time / plain copy (${(copy * 1000).toFixed(1)} ms)`);
  const pairs = [['small.brec', 'out.brec'], ['small.brec', 'out.aedat4'], ['small.brec', 'out.csv'], ['small.brec', 'out.txt'], ['out.csv', 'back.brec'], ['out.aedat4', 'back2.brec']];
  for (const [from, to] of pairs) {
    if (!fs.existsSync(path.join(dir, from))) continue;
    let status = 0;
    const t = seconds(() => {
      status = spawnSync(process.execPath, [CLI, 'convert', path.join(dir, from), path.join(dir, to), '--force'], { stdio: 'ignore' }).status;
    });
    const label = `${path.extname(from).slice(1)} -> ${path.extname(to).slice(1)}`.padEnd(18);
    console.log(`  ${label} ${status === 0 ? mev(smallCount, t).padStart(7) : ' failed'}    ${(t / copy).toFixed(0)}x`);
  }

  await exportRows([
    [`${smallCount / 1e6} M events in 0.1 s (most frames empty)`, small],
    ['10 M events over 4 s', (() => {
      const steady = path.join(dir, 'steady.brec');
      makeRecording(steady, 10e6, 2.5e6);
      return steady;
    })()],
  ]);
}

const timed = async (fn) => {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e9;
};

// Raw frames into ffmpeg with the export's own options, written as fast as
// the pipe takes them: the most an export can reach.
function pipeRaw(frames, file) {
  return new Promise((resolve, reject) => {
    const ffmpeg = spawn('ffmpeg', videoEncoderArgs(file, '.mp4', W, H, 30), { stdio: ['pipe', 'ignore', 'inherit'] });
    for (const frame of frames) ffmpeg.stdin.write(frame);
    ffmpeg.stdin.end();
    ffmpeg.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`ffmpeg exit ${code}`))));
  });
}

// Export of 120 frames of 33,333 us at 1280 x 720 in this process, median
// of 5 (the machine's other load moves single runs by half), each beside its limit in the same round: for a video ffmpeg fed the
// same frames (painted beforehand, held as raw RGBA) with the same options,
// for PNG the encoder (encodePolarityPng) of the same frames on one thread.
// Then the whole command once, start-up included.
async function exportRows(sources) {
  const hasFfmpeg = !spawnSync('ffmpeg', ['-version'], { stdio: 'ignore' }).error;
  const frames = 120;
  const to = `${frames * 33333}us`;
  console.log(`\nexport of ${frames} frames at ${W} x ${H} (median of 5)   frames/s   / limit   load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  for (const [label, file] of sources) {
    const rec = openRecording(file);
    const table = colorTable('dark');
    const painted = Array.from({ length: frames }, (_, k) => {
      const from = rec.startUs + k * 33333;
      return paintEvents(new Uint8Array(W * H), W, H, rec.readWindow(from, from + 33333));
    });
    rec.close();
    const raw = hasFfmpeg ? painted.map((f) => Buffer.from(polarityToRgba(f, W, H, { table }).buffer)) : [];
    const rows = { png: [], encoder: [], mp4: [], limit: [] };
    for (let round = 0; round < 5; round++) {
      rows.png.push(await timed(() => exportFrames({ input: file, target: path.join(dir, 'png'), to, force: true })));
      rows.encoder.push(seconds(() => painted.forEach((f) => encodePolarityPng(f, W, H, colorMaps.dark))));
      if (!hasFfmpeg) continue;
      rows.mp4.push(await timed(() => exportFrames({ input: file, target: path.join(dir, 'clip.mp4'), to, force: true })));
      rows.limit.push(await timed(() => pipeRaw(raw, path.join(dir, 'limit.mp4'))));
    }
    const cli = (out) => seconds(() => spawnSync(process.execPath, [CLI, 'export', file, out, '--to', to, '--force'], { stdio: 'ignore' }));
    const fps = (s) => (frames / s).toFixed(1).padStart(8);
    const row = (name, key, limit) => {
      if (rows[key].length === 0) return console.log(`  ${name.padEnd(52)}   (ffmpeg not installed)`);
      const ratio = limit ? `   ${(median(rows[limit]) / median(rows[key])).toFixed(2)}` : '';
      console.log(`  ${name.padEnd(52)} ${fps(median(rows[key]))}${ratio}`);
    };
    console.log(`  ${label}`);
    row('PNG sequence (exportFrames)', 'png', 'encoder');
    row('  limit: encodePolarityPng of the frames, one thread', 'encoder');
    row('mp4 (exportFrames, ffmpeg)', 'mp4', 'limit');
    row('  limit: the raw frames piped into the same ffmpeg', 'limit');
    console.log(`  ${'brevoxa export, PNG / mp4, start-up included'.padEnd(52)} ${fps(cli(path.join(dir, 'png')))} / ${hasFfmpeg ? fps(cli(path.join(dir, 'clip.mp4'))).trim() : '-'}`);
  }
}

main().finally(() => fs.rmSync(dir, { recursive: true, force: true }));
