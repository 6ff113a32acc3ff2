#!/usr/bin/env node
// The whole test run: the C++ suites through ctest, then the JavaScript
// suites through node's test runner. Each prints its own summary.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.resolve(root, process.env.BREVOXA_BUILD_DIR || 'build');
const cores = os.availableParallelism?.() ?? os.cpus().length;
let failed = false;

function run(cmd, args) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (r.error) {
    console.error(`cannot run ${cmd}: ${r.error.message}`);
    failed = true;
  } else if (r.status !== 0) {
    failed = true;
  }
}

console.log('== C++ suites (ctest)');
run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', String(Math.min(cores, 8))]);

console.log('== JavaScript suites (node --test)');
const testDir = path.join(root, 'test', 'js');
const files = fs.readdirSync(testDir).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join(testDir, f));
// Suites drive simulated cameras in real time: on a small machine running
// too many at once only makes them wait for each other.
const concurrency = String(Math.max(1, Math.min(cores - 1, 4)));
run(process.execPath, ['--test', `--test-concurrency=${concurrency}`, '--test-timeout=300000', ...files]);

process.exit(failed ? 1 : 0);
