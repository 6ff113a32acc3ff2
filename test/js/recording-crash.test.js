'use strict';
// A process recording from the simulated camera is killed with SIGKILL: the
// file it leaves has no footer, yet opens with the events written before the
// kill, in time order and within the sensor.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { sim, tempDir, waitFor } = require('./helpers');

const CHILD = `
const { native } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
const file = process.argv[process.argv.length - 1];
native.openCamera(native.listCameras()[0].serial);
if (!native.startRecording(file)) throw new Error('recording refused');
process.stdout.write('recording\\n');
setInterval(() => {}, 1000);
`;

test('a recording killed with SIGKILL opens with the blocks written before the kill', async (t) => {
  const file = path.join(tempDir(t), 'killed.bvx');
  const child = spawn(process.execPath, ['-e', CHILD, file], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    await waitFor(() => stdout.includes('recording') || child.exitCode !== null, { timeoutMs: 60000, what: 'the child to record' });
    assert.ok(stdout.includes('recording'), `child failed: ${stderr}`);
    // A few blocks on disk (each is at most 32768 events).
    await waitFor(() => fs.existsSync(file) && fs.statSync(file).size > 300000, { timeoutMs: 60000, what: 'blocks on disk' });
  } finally {
    child.kill('SIGKILL');
  }
  assert.equal((await exited).signal, 'SIGKILL');

  const sizeAtKill = fs.statSync(file).size;
  const rec = sim.readRecording(file);
  assert.equal(rec.width, 1280);
  assert.equal(rec.height, 720);
  assert.ok(rec.eventCount >= 32768, `only ${rec.eventCount} events from ${sizeAtKill} bytes`);
  assert.equal(rec.events.length, rec.eventCount * 4);
  let previous = 0;
  for (let i = 0; i < rec.events.length; i += 4) {
    const [t, x, y] = [rec.events[i], rec.events[i + 1], rec.events[i + 2]];
    assert.ok(t >= previous && x < 1280 && y < 720, `event ${i / 4} out of order or off the sensor`);
    previous = t;
  }
  assert.equal(rec.startTimestampUs, rec.events[0]);
  assert.equal(rec.endTimestampUs, previous);
});
