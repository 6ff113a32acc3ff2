'use strict';
// Shared test helpers: the module, the simulator control addon, temporary
// folders and polling with generous margins.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(root, process.env.BREVOXA_BUILD_DIR || 'build');
const native = require(root);
const sim = require(path.join(buildDir, 'lib', 'brevoxa_sim.node'));

// A fresh folder under the system's temporary one. Given a test context (or
// the module's `test`, for a folder the whole file shares), it is removed
// with everything in it when that test (or the file) ends.
function tempDir(t, prefix = 'brevoxa-test-') {
  if (typeof t === 'string') [t, prefix] = [null, t];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  if (t) t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Polls until fn() returns a truthy value or the time runs out (then throws).
async function waitFor(fn, { timeoutMs = 10000, intervalMs = 10, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The suites' small recording in our format: 200 ms of events from T0 (a
// Unix time in us, as real recordings have), a column sweeping a width x
// height sensor, both polarities; pulses, if given, as the writers take
// them. Returns the events written.
const SWEEP_T0 = 1645793388095964;
function writeSweep(file, { width = 64, height = 48, n = 40000, triggers } = {}) {
  const t = new Float64Array(n);
  const x = new Uint16Array(n);
  const y = new Uint16Array(n);
  const p = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    t[i] = SWEEP_T0 + i * 5;
    x[i] = Math.floor(i / 600) % width;
    y[i] = i % height;
    p[i] = (i / 1000) & 1;
  }
  const w = require('../../lib/recordings').createRecording(file, { width, height, format: 'brevoxa' });
  w.append(triggers ? { t, x, y, p, triggers } : { t, x, y, p });
  w.close();
  return { t, x, y, p };
}

module.exports = { root, buildDir, native, sim, tempDir, waitFor, sleep, writeSweep, SWEEP_T0 };
