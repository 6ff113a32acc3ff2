'use strict';
// A process that ends while its camera streams and records, without
// "shutdown": it exits cleanly and its recording stays readable.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { sim, tempDir } = require('./helpers');

const CHILD = `
const { native, sim } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
const [mode, file] = process.argv.slice(-2);
sim.setSimulatedCameras([{ serial: 'EXIT-1', width: 320, height: 240, eventRate: 2e6 }]);
native.openCamera('EXIT-1');
if (!native.startRecording(file)) throw new Error('recording refused');
const leave = () => {
  if (mode === 'exit') process.exit(0);
  // 'return': nothing keeps the event loop alive, so the process ends.
};
const wait = () => (native.getLatestFrame(3) ? leave() : setTimeout(wait, 10));
wait();
`;

function runChild(mode, file) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', CHILD, mode, file], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`child (${mode}) hung at exit; stderr: ${stderr}`));
    }, 120000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr });
    });
  });
}

for (const mode of ['return', 'exit']) {
  test(`streaming and recording, the process ends by ${mode === 'exit' ? 'process.exit' : 'running out of work'}`, async (t) => {
    const file = path.join(tempDir(t), `${mode}.brec`);
    const { code, signal, stderr } = await runChild(mode, file);
    assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '' });
    const recording = sim.readRecording(file);
    assert.equal(recording.width, 320);
    assert.ok(recording.eventCount > 0, 'events were recorded');
    assert.equal(recording.events.length, recording.eventCount * 4);
  });
}
