'use strict';
// Live end to end: the simulated camera at several event rates, frames
// polled at 60 Hz. Reports frames published per second, the CPU time of the
// threads the stream started, and the event rate the driver reports against
// the rate asked for, with sensor time against wall time as a pacing check.
// Then the live ceiling through the module: the highest rate that keeps 29+
// frames/s published and the sensor clock within 2 % of the wall clock, on
// all cores and on cores 0 and 1 (this script again under `taskset -c 0,1`).
// `--load N` runs N busy processes beside it (N = the cores: a loaded
// machine), unpinned, for the whole run.
const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { native, sim, sleep } = require('../test/js/helpers');

const RATES = [5e6, 20e6, 50e6];
const WARM_MS = 1000;
const MEASURE_MS = 4000;
const POLL_MS = 1000 / 60;
const TICKS_PER_SECOND = 100; // USER_HZ on Linux

function threadTimes() {
  const times = new Map();
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      const stat = fs.readFileSync(`/proc/self/task/${tid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      times.set(tid, { name, ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // the thread ended meanwhile
    }
  }
  return times;
}

async function measure(rate, quiet = false) {
  sim.resetWorld();
  sim.setSimulatedCameras([{ serial: 'BENCH-LIVE', width: 1280, height: 720, eventRate: rate }]);
  const before = threadTimes(); // the camera's thread starts with its handle
  native.openCamera('BENCH-LIVE');
  if (!native.startLive()) throw new Error('the simulated camera did not start');
  await sleep(WARM_MS);

  let last = native.getLatestFrame();
  const first = last;
  const startTimes = threadTimes();
  const start = process.hrtime.bigint();
  const rates = [];
  let received = 0;
  let next = Date.now();
  while (process.hrtime.bigint() - start < BigInt(MEASURE_MS) * 1000000n) {
    next += POLL_MS;
    await sleep(Math.max(0, next - Date.now()));
    const frame = native.getLatestFrame(last ? last.sequence : 0);
    if (frame) {
      received += 1;
      last = frame;
    }
    rates.push(native.getStatus().eventsMeps);
  }
  const wallSeconds = Number(process.hrtime.bigint() - start) / 1e9;
  const endTimes = threadTimes();
  native.stopLive();
  native.closeCamera();

  // The stream's own threads, and the helpers that outlive a stream (the
  // driver's pool, the module's fold helpers) where they ran in this one.
  const pooled = /^bvx-(fill|decode|fold)$/;
  const streamThreads = [...endTimes].filter(
    ([tid, t]) => !before.has(tid) || (pooled.test(t.name) && t.ticks > (startTimes.get(tid)?.ticks ?? 0)),
  );
  const cpu = streamThreads.map(([tid, t]) => {
    const startTicks = startTimes.get(tid)?.ticks ?? 0;
    return `${t.name}#${tid} ${(100 * (t.ticks - startTicks) / TICKS_PER_SECOND / wallSeconds).toFixed(1)}%`;
  });
  const published = first && last ? (last.sequence - first.sequence) / wallSeconds : 0;
  const sensorPerWall = first && last ? (last.timestampUs - first.timestampUs) / 1e6 / wallSeconds : 0;
  const reported = rates.filter((r) => r > 0);
  const meanMeps = reported.reduce((a, b) => a + b, 0) / Math.max(1, reported.length);
  const off = (100 * (meanMeps * 1e6 - rate)) / rate;
  const holds = published >= 29 && Math.abs(sensorPerWall - 1) <= 0.02;
  if (quiet) return { published, sensorPerWall, meanMeps, holds, cpu };
  console.log(
    `live.bench rate ${(rate / 1e6).toFixed(0).padStart(3)} Mev/s: ` +
      `published ${published.toFixed(1)} frames/s, received ${(received / wallSeconds).toFixed(1)}/s at 60 Hz polling; ` +
      `reported ${meanMeps.toFixed(2)} Mev/s (${off >= 0 ? '+' : ''}${off.toFixed(1)}% ${Math.abs(off) <= 5 ? 'within' : 'OUTSIDE'} 5%); ` +
      `sensor time ${sensorPerWall.toFixed(3)} s per wall second; stream threads CPU: ${cpu.join(', ') || 'none found'}`,
  );
}

async function ceiling(label) {
  const step = async (rate) => {
    const r = await measure(rate, true);
    console.log(
      `live.bench ceiling ${label} ${(rate / 1e6).toFixed(0).padStart(4)} Mev/s: ${r.published.toFixed(1)} frames/s, ` +
        `sensor/wall ${r.sensorPerWall.toFixed(3)}, reported ${r.meanMeps.toFixed(1)} Mev/s, ${r.holds ? 'holds' : 'FAILS'}; ` +
        `CPU ${r.cpu.join(', ')}; load ${os.loadavg()[0].toFixed(1)}`,
    );
    return r.holds;
  };
  let held = 0;
  let failed = 0;
  for (const rate of [100e6, 200e6, 300e6, 400e6, 600e6, 800e6, 1000e6]) {
    if (!(await step(rate))) {
      failed = rate;
      break;
    }
    held = rate;
  }
  // Below the first step (a loaded machine): down by quarters of it until
  // one holds, so that loaded runs still compare.
  for (let rate = failed - 25e6; !held && rate > 0; rate -= 25e6) {
    if (await step(rate)) held = rate;
    else failed = rate;
  }
  for (let i = 0; i < 2 && held && failed; i++) {
    const rate = Math.round((held + failed) / 2 / 10e6) * 10e6;
    if (rate <= held || rate >= failed) break;
    if (await step(rate)) held = rate;
    else failed = rate;
  }
  console.log(`live.bench ceiling ${label}: ${(held / 1e6).toFixed(0)} Mev/s`);
}

const cores = os.availableParallelism?.() ?? os.cpus().length;
const loadAt = process.argv.indexOf('--load');
const load = loadAt > 0 ? Number(process.argv[loadAt + 1]) || 0 : 0;
const busy = [];
for (let i = 0; i < load; i++) {
  busy.push(spawn(process.execPath, ['-e', 'for (;;);'], { stdio: 'ignore' }));
}
process.on('exit', () => {
  for (const child of busy) child.kill('SIGKILL');
});
(async () => {
  if (load) console.log(`live.bench: ${load} busy processes beside the run`);
  if (process.argv.includes('--ceiling-only')) {
    await ceiling('cores 0,1');
    native.shutdown();
    return;
  }
  console.log(`live.bench: ${os.cpus()[0].model}, ${cores} cores, load ${os.loadavg()[0].toFixed(1)}`);
  for (const rate of RATES) await measure(rate);
  await ceiling(`${cores} cores`);
  native.shutdown();
  const pinned = spawnSync('taskset', ['-c', '0,1', process.execPath, path.join(__dirname, 'live.bench.js'), '--ceiling-only'], {
    stdio: 'inherit',
  });
  if (pinned.error) console.log(`live.bench: no two-core run (${pinned.error.message})`);
  else if (pinned.status !== 0) process.exitCode = 1;
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
