'use strict';
// Playback: "openPlayback" and "getPlaybackTimeline" time against recording
// size (the timeline scan reads the whole file), playback at speed 1 of dense recordings (frames per
// second, the real frame interval, the window the adaptive window settles
// on), and the cost of one frame query and one status query at 1280 x 720.
// Recordings come from the simulated camera and live in the OS temp folder.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { native, sim, sleep } = require('../test/js/helpers');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevoxa-playback-bench-'));
const SERIAL = 'BENCH-PLAYBACK';

// Records the simulated camera at this rate for about this long.
async function record(name, rate, seconds) {
  const file = path.join(dir, name);
  sim.resetWorld();
  sim.setSimulatedCameras([{ serial: SERIAL, width: 1280, height: 720, eventRate: rate }]);
  native.openCamera(SERIAL);
  if (!native.startRecording(file)) throw new Error(`recording to ${file} did not start`);
  await sleep(seconds * 1000);
  native.stopRecording();
  native.stopLive();
  native.closeCamera();
  return file;
}

const mib = (bytes) => (bytes / 1048576).toFixed(0);

async function openScaling() {
  for (const seconds of [0.05, 0.2, 1, 2.5]) {
    const file = await record(`scan-${seconds}.brec`, 50e6, seconds);
    const times = [];
    let result;
    for (let i = 0; i < (seconds < 1 ? 3 : 2); i++) {
      const start = process.hrtime.bigint();
      result = native.openPlayback(file);
      native.getPlaybackTimeline(); // a recording of more than 8 M events is scanned here
      times.push(Number(process.hrtime.bigint() - start) / 1e9);
      native.shutdown();
    }
    const best = Math.min(...times);
    const bins = Math.ceil((result.endTimestampUs - result.startTimestampUs) / 33333);
    console.log(
      `playback.bench open: ${(result.eventCount / 1e6).toFixed(1).padStart(6)} M events ` +
        `(${mib(fs.statSync(file).size)} MiB, ${bins} bins): ${(best * 1000).toFixed(0)} ms, ` +
        `${(result.eventCount / best / 1e6).toFixed(0)} M events/s scanned`,
    );
    fs.rmSync(file);
  }
}

async function playAtSpeedOne(rate) {
  const file = await record(`play-${rate}.brec`, rate, 7);
  const opened = native.openPlayback(file);
  native.setPlaybackState('play');
  await sleep(1500); // let the adaptive window settle
  const windows = [];
  const first = native.getLatestPlaybackFrame();
  const start = process.hrtime.bigint();
  while (process.hrtime.bigint() - start < 4000000000n) {
    await sleep(1000 / 60);
    const status = native.getPlaybackStatus();
    if (!status.playing) break;
    windows.push(status.effectiveAccumulationUs);
  }
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  const last = native.getLatestPlaybackFrame();
  const frames = last.sequence - first.sequence;
  const intervalUs = (wall * 1e6) / frames;
  const recordingPerWall = (last.timestampUs - first.timestampUs) / 1e6 / wall;
  windows.sort((a, b) => a - b);
  const median = windows[Math.floor(windows.length / 2)] ?? 0;
  const off = (100 * (intervalUs - 33333)) / 33333;
  console.log(
    `playback.bench play ${(rate / 1e6).toFixed(0).padStart(2)} Mev/s ` +
      `(${(opened.eventCount / ((opened.endTimestampUs - opened.startTimestampUs) / 1e6) / 1e6).toFixed(1)} M events/s in the file): ` +
      `${(frames / wall).toFixed(1)} frames/s, interval ${intervalUs.toFixed(0)} us ` +
      `(${off >= 0 ? '+' : ''}${off.toFixed(1)}%, ${Math.abs(off) <= 10 ? 'within' : 'OUTSIDE'} 10%), ` +
      `effective window median ${median} us (min ${windows[0]}, max ${windows.at(-1)}), ` +
      `${recordingPerWall.toFixed(3)} s of recording per wall second`,
  );
  native.shutdown();
  fs.rmSync(file);
}

async function queryCosts() {
  const file = await record('queries.brec', 5e6, 1);
  native.openPlayback(file);
  const time = (fn, n) => {
    for (let i = 0; i < 200; i++) fn();
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; i++) fn();
    return Number(process.hrtime.bigint() - start) / 1e3 / n;
  };
  const frameUs = time(() => native.getLatestPlaybackFrame(), 3000);
  const statusUs = time(() => native.getPlaybackStatus(), 20000);
  console.log(
    `playback.bench queries at 1280x720: getLatestPlaybackFrame ${frameUs.toFixed(1)} us, ` +
      `getPlaybackStatus ${statusUs.toFixed(2)} us`,
  );
  native.shutdown();
  fs.rmSync(file);
}

(async () => {
  console.log(`playback.bench: ${os.cpus()[0].model}, ${os.availableParallelism?.() ?? os.cpus().length} cores`);
  await openScaling();
  for (const rate of [5e6, 20e6, 50e6]) await playAtSpeedOne(rate);
  await queryCosts();
})()
  .catch((error) => {
    console.error(error);
    process.exitCode = 1;
  })
  .finally(() => {
    native.shutdown();
    fs.rmSync(dir, { recursive: true, force: true });
  });
