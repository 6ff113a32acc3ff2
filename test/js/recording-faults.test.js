'use strict';
// Recordings that cannot go on and paths that are not plain files. A child
// process records into a file it cannot grow (file-size limit, or a full
// 4 MB filesystem where mounting is allowed): the recording stays "on" until
// stopRecording, which clears the flag and throws why, and the file keeps a
// readable prefix. A FIFO or a path with a NUL byte is refused at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { native, sim, tempDir } = require('./helpers');

const HELPERS = JSON.stringify(path.join(__dirname, 'helpers.js'));

// Records until the file has stopped growing, then reports what the module
// said, and what the file holds (read here: a private mount is gone after).
const RECORDER = `
const fs = require('node:fs');
const { native, sim, sleep } = require(${HELPERS});
const file = process.argv[process.argv.length - 1];
(async () => {
  sim.setSimulatedCameras([{ serial: 'FULL-1', width: 640, height: 480, eventRate: 5e6 }]);
  native.openCamera('FULL-1');
  const out = { started: native.startRecording(file) };
  let size = -1;
  let since = Date.now();
  for (const deadline = Date.now() + 120000; Date.now() < deadline; await sleep(20)) {
    const now = fs.existsSync(file) ? fs.statSync(file).size : 0;
    if (now !== size) [size, since] = [now, Date.now()];
    else if (size > 0 && Date.now() - since > 1500) break;
  }
  out.size = size;
  out.recordingBefore = native.getStatus().recording;
  try {
    out.stop = native.stopRecording();
  } catch (e) {
    out.stop = { error: e instanceof Error, message: e.message };
  }
  out.recordingAfter = native.getStatus().recording;
  out.secondStop = native.stopRecording();
  out.streaming = native.getStatus().streaming;
  native.stopLive();
  const rec = sim.readRecording(file);
  out.eventCount = rec.eventCount;
  out.read = rec.events.length / 4;
  out.ordered = true;
  for (let i = 4; i < rec.events.length; i += 4) if (rec.events[i] < rec.events[i - 4]) out.ordered = false;
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(3); });
`;

function runChild(cmd, args) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

function checkFailedRecording(r, file, reason) {
  assert.equal(r.code, 0, `child failed (${r.signal}): ${r.stderr}`);
  const out = JSON.parse(r.stdout);
  assert.equal(out.started, true);
  // No other channel: the recording reads as on until it is stopped...
  assert.equal(out.recordingBefore, true);
  // ...then stopRecording says what happened, and the flag is cleared.
  assert.equal(typeof out.stop, 'object', `stopRecording returned ${out.stop}`);
  assert.equal(out.stop.error, true);
  assert.ok(out.stop.message.includes(file), out.stop.message);
  assert.ok(out.stop.message.includes(reason), out.stop.message);
  assert.equal(out.recordingAfter, false);
  assert.equal(out.secondStop, true);
  assert.equal(out.streaming, true);
  // One line on stderr, at the failure.
  const lines = r.stderr.split('\n').filter((l) => l.includes('recording stopped'));
  assert.equal(lines.length, 1, r.stderr);
  assert.ok(lines[0].includes(reason), lines[0]);
  // What was written before the failure reads back.
  assert.ok(out.eventCount > 32768, `${out.eventCount} events in ${out.size} bytes`);
  assert.equal(out.read, out.eventCount);
  assert.equal(out.ordered, true);
  return out;
}

test('a recording past the file-size limit ends with its reason at stopRecording', async (t) => {
  if (spawnSync('prlimit', ['--version']).status !== 0) {
    t.skip('prlimit is not installed');
    return;
  }
  const limit = 1 << 20;
  const file = path.join(tempDir(), 'limited.brec');
  // SIGXFSZ ignored: the write past the limit fails with EFBIG instead.
  const r = await runChild('sh', ['-c', `trap '' XFSZ; exec prlimit --fsize=${limit} "$@"`, 'sh',
    process.execPath, '-e', RECORDER, file]);
  const out = checkFailedRecording(r, file, 'File too large');
  assert.ok(out.size <= limit, `${out.size} bytes`);
  assert.equal(fs.statSync(file).size, out.size);
});

test('a recording on a full filesystem ends with its reason at stopRecording', async (t) => {
  const mountPoint = tempDir();
  // A private mount namespace: the 4 MB filesystem is seen by the child only.
  const probe = spawnSync('unshare', ['-rm', 'sh', '-c', 'mount -t tmpfs -o size=4m none "$0"', mountPoint]);
  if (probe.error || probe.status !== 0) {
    t.skip('mounting a tmpfs is not permitted here');
    return;
  }
  const file = path.join(mountPoint, 'full.brec');
  const r = await runChild('unshare', ['-rm', 'sh', '-c', 'mount -t tmpfs -o size=4m none "$0" && exec "$@"',
    mountPoint, process.execPath, '-e', RECORDER, file]);
  const out = checkFailedRecording(r, file, 'No space left on device');
  assert.ok(out.size <= 4 << 20, `${out.size} bytes`);
});

// In a child with a deadline: on a FIFO the old code blocked for good.
const FIFO_CHILD = `
const { native, sim } = require(${HELPERS});
const fifo = process.argv[process.argv.length - 1];
const out = {};
try {
  native.openPlayback(fifo);
  out.playback = 'opened';
} catch (e) {
  out.playback = e.message;
}
sim.setSimulatedCameras([]);
sim.attachScriptedCamera({ serial: 'FIFO-1', width: 16, height: 8 });
native.openCamera('FIFO-1');
out.recording = native.startRecording(fifo);
out.status = native.getStatus().recording;
process.stdout.write(JSON.stringify(out));
native.shutdown();
`;

test('a FIFO is refused at once for playback and for recording', () => {
  const fifo = path.join(tempDir(), 'pipe.brec');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const r = spawnSync(process.execPath, ['-e', FIFO_CHILD, fifo], { timeout: 30000, encoding: 'utf8' });
  assert.equal(r.signal, null, 'the child blocked on the FIFO');
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.equal(out.playback, `failed to open playback file: ${fifo}`);
  assert.equal(out.recording, false);
  assert.equal(out.status, false);
  const lines = r.stderr.split('\n').filter((l) => l.length > 0);
  assert.deepEqual(lines, [
    `brevoxa driver: cannot open recording ${fifo}: not a regular file`,
    `brevoxa driver: cannot create recording ${fifo}: not a regular file (a FIFO)`,
  ]);
});

test('a path with a NUL byte opens and creates nothing at the shorter path', () => {
  const dir = tempDir();
  const victim = path.join(dir, 'victim.brec');
  sim.writeFixtureRecording(victim, { width: 16, height: 8, events: new Float64Array([10, 1, 1, 1, 20, 2, 2, 0]) });
  const size = fs.statSync(victim).size;
  // The shorter path is a valid recording: the NUL byte is the only reason
  // to refuse (the module's check and the reader's both name the path).
  assert.throws(() => native.openPlayback(`${victim}\0.other`),
    { message: new RegExp(`^(playback file not found|failed to open playback file): ${victim}`) });
  assert.equal(native.getPlaybackStatus().loaded, false);
  assert.equal(native.openPlayback(victim).eventCount, 2);

  native.shutdown();
  sim.resetWorld();
  sim.setSimulatedCameras([]);
  sim.attachScriptedCamera({ serial: 'NUL-1', width: 16, height: 8 });
  native.openCamera('NUL-1');
  for (const target of [`${victim}\0.safe`, `${path.join(dir, 'fresh.brec')}\0x`]) {
    assert.equal(native.startRecording(target), false, JSON.stringify(target));
    assert.equal(native.getStatus().recording, false);
  }
  assert.equal(fs.statSync(victim).size, size);
  assert.deepEqual(fs.readdirSync(dir), ['victim.brec']);
  native.shutdown();
});
