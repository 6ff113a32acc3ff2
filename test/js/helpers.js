'use strict';
// Shared test helpers: the module, the simulator control addon, temporary
// folders and polling with generous margins.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { root, buildDir, loadAddon } = require('../../lib/native-build');
const native = require(root);
const sim = loadAddon('brevoxa_sim');

// A fresh folder; given the test context `t` (tempDir(t)), it is removed
// when the test ends, whatever the outcome.
function tempDir(t, prefix = 'brevoxa-test-') {
  if (typeof t === 'string') [t, prefix] = [undefined, t];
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

module.exports = { root, buildDir, native, sim, tempDir, waitFor, sleep };
