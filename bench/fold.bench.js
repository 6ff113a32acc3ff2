'use strict';
// The module's live fold against the same fold written in plain JavaScript
// over typed arrays (the shape lib/recordings.js reads events into), on the
// three event sets of bench_live (a generated scene, the simulated camera's
// stream, uniform random events), 1280 x 720, batches of 300,000 events
// read from memory, medians of five rounds. bench_live writes the sets and
// times the module's fold (with the helpers it has on this machine); this
// script times the JavaScript fold of the same files in the same run.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const WIDTH = 1280;
const HEIGHT = 720;
const BATCH = 300000;
const ROUNDS = 5;
const PUBLISH_US = 32999;

const root = path.resolve(__dirname, '..');
const binary = path.join(path.resolve(root, process.env.BREVOXA_BUILD_DIR || 'build'), 'bin', 'bench_live');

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

function jsRate(set) {
  const fold = makeFold();
  const round = () => {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < set.n; i += BATCH) fold.batch(set, i, Math.min(set.n, i + BATCH));
    return set.n / (Number(process.hrtime.bigint() - t0) / 1e9);
  };
  round(); // compiled and warm
  const rates = [];
  for (let r = 0; r < ROUNDS; r += 1) rates.push(round());
  rates.sort((a, b) => a - b);
  return rates[Math.floor(ROUNDS / 2)] / 1e6;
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
    const native = [...run.stdout.matchAll(/^bench_live native-fold (\S+) (\d+) ([\d.]+)$/gm)];
    console.log(`fold.bench: the module's fold against a JavaScript fold of the same events, ${os.cpus().length} cores`);
    let lowest = Infinity;
    for (const [, name, , rate] of native) {
      const set = readSet(path.join(dir, `${name}.events`));
      const js = jsRate(set);
      const ratio = Number(rate) / js;
      lowest = Math.min(lowest, ratio);
      console.log(`fold.bench ${name.padEnd(9)} ${set.n} events: module ${Number(rate).toFixed(0).padStart(5)} Mev/s, ` +
        `JavaScript ${js.toFixed(0).padStart(4)} Mev/s, ratio ${ratio.toFixed(2)}`);
    }
    console.log(`fold.bench: lowest ratio ${lowest.toFixed(2)} (at least 5 wanted on every set)`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
