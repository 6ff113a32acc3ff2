'use strict';
// Playback across process exit and worker threads: a child that exits while
// playing or paused, playback driven from a worker while the main thread
// polls, and several environments starting and stopping the clock at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { root, native, tempDir, waitFor } = require('./helpers');
const { writeGrid } = require('./playback-fixtures');

const dir = tempDir(test, 'brevoxa-playback-process-');
const oneSecond = writeGrid(dir, 'one-second.brec', { fromUs: 0, toUs: 1000000 });
const long = writeGrid(dir, 'long.brec', { fromUs: 0, toUs: 120000000, stepUs: 10000 });

test.afterEach(() => native.shutdown());

function runChild(script, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], { env: process.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`child hung; stdout ${stdout} stderr ${stderr}`));
    }, timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

test('a process that exits while playing or paused exits normally', async () => {
  // exit: process.exit() from a timer; drain: the event loop simply ends.
  const cases = [
    { end: 'exit', pause: false, code: 3 },
    { end: 'exit', pause: true, code: 4 },
    { end: 'drain', pause: false, code: 0 },
    { end: 'drain', pause: true, code: 0 },
  ];
  const results = await Promise.all(cases.map(({ end, pause, code }) => runChild(`
    const native = require(${JSON.stringify(root)});
    native.openPlayback(${JSON.stringify(long)});
    native.setPlaybackState('play');
    const poll = () => {
      const frame = native.getLatestPlaybackFrame(2);
      if (!frame) return setTimeout(poll, 5);
      ${pause ? "native.setPlaybackState('pause');" : ''}
      console.log('frame', frame.sequence);
      ${end === 'exit' ? `process.exit(${code});` : ''}
    };
    poll();
  `)));
  results.forEach((result, i) => {
    const { code } = cases[i];
    assert.deepEqual([result.code, result.signal], [code, null], JSON.stringify({ ...cases[i], ...result }));
    assert.match(result.stdout, /^frame \d+\n$/);
  });
});

// Runs a worker from source with the module's root in workerData.
function startWorker(source, workerData = {}) {
  return new Worker(`const { parentPort, workerData } = require('node:worker_threads');
    const native = require(workerData.root);
    ${source}`, { eval: true, workerData: { root, ...workerData } });
}

const exited = (worker) => new Promise((resolve, reject) => {
  worker.on('error', reject);
  worker.on('exit', resolve);
});

test('playback driven from a worker while the main thread polls', async (t) => {
  const worker = startWorker(`
    native.openPlayback(workerData.file);
    native.setPlaybackState('play');
    parentPort.postMessage('playing');
    parentPort.once('message', () => parentPort.close());
  `, { file: oneSecond });
  // A failed check never sends 'done': the waiting worker would keep the
  // process alive.
  t.after(() => worker.terminate());
  const done = exited(worker);
  await new Promise((resolve) => worker.once('message', resolve));
  let last = 0;
  await waitFor(() => {
    const frame = native.getLatestPlaybackFrame(last);
    if (frame) {
      assert.equal(frame.timestampUs, Math.min(33333 * frame.sequence, 1000000));
      last = frame.sequence;
    }
    return native.getPlaybackStatus().finished;
  }, { timeoutMs: 60000, intervalMs: 5, what: 'the worker\'s playback to finish' });
  assert.equal(native.getLatestPlaybackFrame().sequence, 31);
  worker.postMessage('done');
  assert.equal(await done, 0);
  // The worker's environment teardown closed the recording for everyone.
  assert.equal(native.getPlaybackStatus().loaded, false);
});

test('environments starting, stopping and joining the clock at once', async () => {
  const rounds = 25;
  const workers = [0, 1, 2].map((id) => startWorker(`
    const pause = new Int32Array(new SharedArrayBuffer(4));
    const nap = (ms) => Atomics.wait(pause, 0, 0, ms);
    const allowed = new Set(['no playback file is open']);
    let errors = 0;
    for (let round = 0; round < workerData.rounds; round++) {
      try {
        if ((round + workerData.id) % 3 === 0) native.openPlayback(workerData.file);
        native.setPlaybackState('play', round * 1000);
        nap(3);
        native.stepPlaybackFrame(round % 2 ? 1 : -1);
        native.setPlaybackState(round % 2 ? 'play' : 'stop');
        nap(2);
        if (round % 7 === workerData.id) native.shutdown();
      } catch (error) {
        if (!allowed.has(error.message)) throw error;
        errors++;
      }
    }
    parentPort.postMessage(errors);
  `, { id, rounds, file: long }));
  const done = workers.map(exited);
  // Meanwhile the main thread polls and plays too.
  const polling = (async () => {
    for (let i = 0; i < 200; i++) {
      native.getPlaybackStatus();
      native.getLatestPlaybackFrame();
      native.getPlaybackTimeline();
      try {
        native.setPlaybackState(i % 2 ? 'play' : 'pause');
      } catch (error) {
        assert.equal(error.message, 'no playback file is open');
      }
      await new Promise((resolve) => setTimeout(resolve, 2));
    }
  })();
  assert.deepEqual(await Promise.all(done), [0, 0, 0]);
  await polling;
  // Still in working order afterwards.
  native.openPlayback(oneSecond);
  native.setPlaybackSpeed(8);
  native.setPlaybackState('play');
  await waitFor(() => native.getPlaybackStatus().finished, { timeoutMs: 60000, what: 'a final playback' });
});
