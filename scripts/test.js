#!/usr/bin/env node
// The whole test run: the format check of the C++ sources and the lint of
// the JavaScript, then the C++ suites through ctest, then the JavaScript
// suites through node's test runner. Each prints its own summary; a failed
// step fails the run, and the steps after it still run.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { root, buildDir } = require('../lib/native-build');
const cores = os.availableParallelism?.() ?? os.cpus().length;
const failedSteps = [];

function run(step, cmd, args) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (r.error) console.error(`cannot run ${cmd}: ${r.error.message}`);
  if (r.error || r.status !== 0) failedSteps.push(step);
}

console.log('== C++ format (clang-format)');
run('format', process.execPath, [path.join(__dirname, 'check-format.js')]);

console.log('== JavaScript lint (eslint)');
let eslintDir = null;
try {
  eslintDir = path.dirname(require.resolve('eslint/package.json', { paths: [root] }));
} catch {
  console.error('eslint is not installed: npm install (it is a devDependency)');
  failedSteps.push('lint');
}
if (eslintDir) run('lint', process.execPath, [path.join(eslintDir, 'bin', 'eslint.js'), '.']);

console.log('== C++ suites (ctest)');
run('C++ suites', 'ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', String(Math.min(cores, 8))]);

// The browser suites run in parallel: the Chromium (and a registry build's
// unpacking) is found once, here, and handed to them.
const { findChromium, NO_CHROMIUM } = require('../viewer/headless');
const chromium = findChromium();
if (chromium) process.env.BREVOXA_CHROMIUM = chromium;
else console.log(`browser suites skipped: ${NO_CHROMIUM}`);

console.log('== JavaScript suites (node --test)');
const testDir = path.join(root, 'test', 'js');
const files = fs.readdirSync(testDir).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join(testDir, f));
// Suites drive simulated cameras in real time: on a small machine running
// too many at once only makes them wait for each other.
const concurrency = String(Math.max(1, Math.min(cores - 1, 4)));
run('JavaScript suites', process.execPath, ['--test', `--test-concurrency=${concurrency}`, '--test-timeout=300000', ...files]);

if (failedSteps.length) console.error(`failed: ${failedSteps.join(', ')}`);
process.exit(failedSteps.length ? 1 : 0);
