'use strict';
// The module's live fold against the same fold written in plain JavaScript
// over typed arrays (the shape lib/recordings.js reads events into), on the
// three event sets of bench_live (a generated scene, the simulated camera's
// stream, uniform random events), 1280 x 720, batches of 300,000 events
// read from memory. bench_live writes the sets; then, five rounds per set,
// bench_live times the module's fold of the file (with the helpers it has
// on this machine) and this script its JavaScript fold, one after the
// other, so that both meet the same load on a shared machine.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const WIDTH = 1280;
const HEIGHT = 720;
const BATCH = 300000;
const ROUNDS = 5;
const PUBLISH_US = 32999;

const { buildDir } = require('../lib/native-build');
const binary = path.join(buildDir, 'bin', 'bench_live');

// The events of a raw file of 16-byte records (t u64, x u16, y u16, p u8).
function readSet(file) {
  const bytes = fs.readFileSync(file);
  const n = bytes.length / 16;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const t = new Float64Array(n);
  const x = new Uint16Array(n);
  const y = new Uint16Array(n);
  const p = new Uint8Array(n);
  for (let i = 0; i < n; i += 1) {
    const o = i * 16;
    t[i] = view.getUint32(o, true) + view.getUint32(o + 4, true) * 4294967296;
    x[i] = view.getUint16(o + 8, true);
    y[i] = view.getUint16(o + 10, true);
    p[i] = view.getUint8(o + 12);
  }
  return { t, x, y, p, n };
}

// The live fold's rules: the latest event per pixel (2 on, 1 off), a frame
// published once its events span more than 32,999 us, a batch ending
// before the window start begins the window again.
function makeFold() {
  const frame = new Uint8Array(WIDTH * HEIGHT);
  let latest = null;
  let active = false;
  let start = 0;
  return {
    batch(set, from, to) {
      const { t, x, y, p } = set;
      if (!active) {
        start = t[from];
        active = true;
      }
      const last = t[to - 1];
      if (last < start) {
        start = last;
        frame.fill(0);
        return;
      }
      for (let i = from; i < to; i += 1) {
        const xi = x[i];
        const yi = y[i];
        if (xi < WIDTH && yi < HEIGHT) frame[yi * WIDTH + xi] = p[i] === 1 ? 2 : 1;
      }
      if (last - start > PUBLISH_US) {
        latest = frame.slice();
        frame.fill(0);
        start = last;
      }
    },
    get latest() { return latest; },
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// As bench_live --fold-time times the module: one pass to warm up, the
// median of three timed passes over the set, in Mev/s.
function jsRound(fold, set) {
  const pass = () => {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < set.n; i += BATCH) fold.batch(set, i, Math.min(set.n, i + BATCH));
    return set.n / (Number(process.hrtime.bigint() - t0) / 1e3);
  };
  pass();
  return median([pass(), pass(), pass()]);
}

function nativeRound(file) {
  const run = spawnSync(binary, ['--fold-time', file], { encoding: 'utf8' });
  const match = /^bench_live native-fold \d+ ([\d.]+)$/m.exec(run.stdout || '');
  if (run.status !== 0 || !match) {
    console.error(`fold.bench: bench_live --fold-time failed: ${run.stderr || run.status}`);
    process.exit(1);
  }
  return Number(match[1]);
}

function main() {
  if (!fs.existsSync(binary)) {
    console.error(`fold.bench: ${binary} is missing; npm run bench builds it`);
    process.exit(1);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevoxa-fold-'));
  try {
    const run = spawnSync(binary, ['--fold-sets', dir], { encoding: 'utf8' });
    if (run.status !== 0) {
      console.error(`fold.bench: bench_live failed: ${run.stderr || run.status}`);
      process.exit(1);
    }
    const sets = [...run.stdout.matchAll(/^bench_live fold-set (\S+) (\d+)$/gm)].map((m) => m[1]);
    console.log(`fold.bench: the module's fold against a JavaScript fold of the same events, ${os.cpus().length} cores,` +
      ` ${ROUNDS} alternating rounds (min/median/max)`);
    let lowest = Infinity;
    for (const name of sets) {
      const file = path.join(dir, `${name}.events`);
      const set = readSet(file);
      const fold = makeFold();
      const native = [];
      const js = [];
      for (let r = 0; r < ROUNDS; r += 1) {
        native.push(nativeRound(file));
        js.push(jsRound(fold, set));
      }
      const ratio = median(native) / median(js);
      lowest = Math.min(lowest, ratio);
      const spreadOf = (v) => `${Math.min(...v).toFixed(0)}/${median(v).toFixed(0)}/${Math.max(...v).toFixed(0)}`;
      console.log(`fold.bench ${name.padEnd(9)} ${set.n} events: module ${spreadOf(native).padStart(13)} Mev/s, ` +
        `JavaScript ${spreadOf(js).padStart(11)} Mev/s, ratio of medians ${ratio.toFixed(2)}`);
    }
    console.log(`fold.bench: lowest ratio ${lowest.toFixed(2)} (at least 5 wanted on every set)`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
