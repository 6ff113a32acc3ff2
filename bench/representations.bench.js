'use strict';
// Representations and filters on chunks in memory: countImage, timeSurface
// and voxelGrid (native) against the same definitions as plain JavaScript
// loops over the typed arrays, checked to agree, and the camera's filters
// over a chunk (throughput only: there is no second copy of them to race).
const {
  countImage, timeSurface, voxelGrid, toFrames, filterEvents,
} = require('../lib/recordings');

const W = 1280;
const H = 720;
const N = Number(process.env.BENCH_EVENTS || 5e6);
const RATE = 20e6; // events per second of recording time
const ROUNDS = 5;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
function time(fn) {
  const runs = [];
  let result;
  for (let r = 0; r < ROUNDS; r++) {
    const start = process.hrtime.bigint();
    result = fn();
    runs.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  return { seconds: median(runs), result };
}

// A moving edge plus scattered noise, like the simulator's stream.
function makeChunk(n) {
  const t = new Float64Array(n);
  const x = new Uint16Array(n);
  const y = new Uint16Array(n);
  const p = new Uint8Array(n);
  let seed = 12345;
  for (let i = 0; i < n; i++) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    t[i] = Math.floor((i * 1e6) / RATE);
    const edge = (Math.floor(t[i] / 200) + (seed & 63)) % W;
    x[i] = seed & 0x10000 ? edge : (seed >>> 3) % W;
    y[i] = (seed >>> 8) % H;
    p[i] = (seed >>> 20) & 1;
  }
  return { t, x, y, p };
}

// The definitions in plain JavaScript.
function countImageJs({ x, y }, width, height) {
  const out = new Uint32Array(width * height);
  for (let i = 0; i < x.length; i++) if (x[i] < width && y[i] < height) out[y[i] * width + x[i]]++;
  return out;
}

function timeSurfaceJs({ t, x, y }, width, height, atUs, tauUs) {
  const last = new Float64Array(width * height).fill(-Infinity);
  for (let i = 0; i < t.length; i++) {
    if (t[i] <= atUs && x[i] < width && y[i] < height) {
      const k = y[i] * width + x[i];
      if (t[i] > last[k]) last[k] = t[i];
    }
  }
  const out = new Float32Array(width * height);
  for (let k = 0; k < out.length; k++) out[k] = last[k] === -Infinity ? 0 : Math.exp(-(atUs - last[k]) / tauUs);
  return out;
}

function voxelGridJs({ t, x, y, p }, width, height, bins, fromUs, toUs) {
  const plane = width * height;
  const out = new Float32Array(bins * plane);
  const span = toUs - fromUs;
  for (let i = 0; i < t.length; i++) {
    if (!(t[i] >= fromUs && t[i] <= toUs) || x[i] >= width || y[i] >= height) continue;
    const at = span > 0 ? ((bins - 1) * (t[i] - fromUs)) / span : 0;
    const lower = Math.min(Math.floor(at), bins - 1);
    const upper = at - lower;
    const polarity = p[i] ? 1 : -1;
    const k = lower * plane + y[i] * width + x[i];
    out[k] += polarity * (1 - upper);
    if (upper > 0 && lower + 1 < bins) out[k + plane] += polarity * upper;
  }
  return out;
}

function maxDifference(a, b) {
  let worst = 0;
  for (let i = 0; i < a.length; i++) worst = Math.max(worst, Math.abs(a[i] - b[i]));
  return worst;
}

function main() {
  const chunk = makeChunk(N);
  const fromUs = chunk.t[0];
  const toUs = chunk.t[N - 1];
  const atUs = toUs;
  console.log(`chunk: ${N} events, ${W} x ${H}, ${((toUs - fromUs) / 1e6).toFixed(3)} s at ${RATE / 1e6} Mev/s; median of ${ROUNDS}`);

  const rows = [
    ['countImage', () => countImage(chunk, { width: W, height: H }), () => countImageJs(chunk, W, H)],
    ['timeSurface (tau 50 ms)', () => timeSurface(chunk, { width: W, height: H, atUs, tauUs: 50000 }), () => timeSurfaceJs(chunk, W, H, atUs, 50000)],
    ['voxelGrid (5 bins)', () => voxelGrid(chunk, { width: W, height: H, bins: 5, fromUs, toUs }), () => voxelGridJs(chunk, W, H, 5, fromUs, toUs)],
  ];
  console.log('\n                           native Mev/s   plain JS Mev/s   JS time / native time   max difference');
  for (const [name, nativeRun, jsRun] of rows) {
    const n = time(nativeRun);
    const j = time(jsRun);
    const diff = maxDifference(n.result, j.result);
    console.log(`  ${name.padEnd(24)} ${(N / n.seconds / 1e6).toFixed(1).padStart(12)} ${(N / j.seconds / 1e6).toFixed(1).padStart(16)} ${(j.seconds / n.seconds).toFixed(2).padStart(23)} ${diff.toExponential(1).padStart(16)}`);
  }

  const frames = time(() => toFrames(chunk, { windowUs: 10000 }));
  console.log(`\n  toFrames (10 ms windows, ${frames.result.count} frames): ${(N / frames.seconds / 1e6).toFixed(1)} Mev/s`);
  const filterRows = [
    ['refractory 1 ms', { refractoryUs: 1000 }],
    ['activity 2 ms', { activityUs: 2000 }],
    ['region, refractory, activity', { roi: { x: 100, y: 100, width: 1000, height: 500 }, refractoryUs: 1000, activityUs: 2000 }],
  ];
  console.log('\n  the camera\'s filters on a chunk      Mev/s   kept');
  for (const [name, options] of filterRows) {
    const run = time(() => filterEvents(chunk, { width: W, height: H, ...options }));
    console.log(`  ${name.padEnd(32)} ${(N / run.seconds / 1e6).toFixed(1).padStart(8)}   ${((100 * run.result.t.length) / N).toFixed(1)} %`);
  }
}

main();
