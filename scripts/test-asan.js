#!/usr/bin/env node
// The sanitizer run (npm run test:asan): builds everything with
// AddressSanitizer and UndefinedBehaviorSanitizer (the asan preset, in
// build-asan), replays the fuzz corpora (the ctest tests whose
// name holds fuzz_corpus) and runs the JavaScript suites with the ASan
// runtime preloaded into node. The browser test's Chromium is started
// through a wrapper that drops the preload.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { buildDirFor } = require('./build-dir');

const root = path.resolve(__dirname, '..');
const buildDir = buildDirFor(root, 'asan');
const cores = os.availableParallelism?.() ?? os.cpus().length;
const failedSteps = [];

function run(step, cmd, args, env = process.env) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, env });
  if (r.error) console.error(`cannot run ${cmd}: ${r.error.message}`);
  if (r.error || r.status !== 0) failedSteps.push(step);
  return !r.error && r.status === 0;
}

function cacheValue(name) {
  const cache = path.join(buildDir, 'CMakeCache.txt');
  if (!fs.existsSync(cache)) return null;
  const line = fs.readFileSync(cache, 'utf8').split('\n').find((l) => l.startsWith(`${name}:`));
  return line ? line.slice(line.indexOf('=') + 1) : null;
}

console.log(`== sanitizer build (${path.relative(root, buildDir)})`);
if (!run('build', process.execPath, [path.join(__dirname, 'build.js'), '--preset', 'asan'])) {
  console.error('failed: build');
  process.exit(1);
}

console.log('== fuzz corpus replay under ASan+UBSan (ctest -R fuzz_corpus)');
run('fuzz corpus replay', 'ctest',
  ['--test-dir', buildDir, '-R', 'fuzz_corpus', '--no-tests=error', '--output-on-failure', '-j', String(Math.min(cores, 4))]);

// The runtime of the compiler that built the tree, preloaded so that node
// (not instrumented) loads it before the sanitized addons.
const compiler = cacheValue('CMAKE_CXX_COMPILER') || 'g++';
const probe = spawnSync(compiler, ['-print-file-name=libasan.so'], { encoding: 'utf8' });
const libasan = probe.status === 0 ? probe.stdout.trim() : '';
if (!libasan || !path.isAbsolute(libasan) || !fs.existsSync(libasan)) {
  console.error(`cannot find libasan.so of ${compiler}`);
  failedSteps.push('JavaScript suites');
} else {
  const { findChromium } = require('../viewer/headless');
  const chromium = findChromium();
  const env = {
    ...process.env,
    BREVOXA_BUILD_DIR: buildDir,
    LD_PRELOAD: libasan,
    // Node's own allocations at exit are not ours to report.
    ASAN_OPTIONS: ['detect_leaks=0', process.env.ASAN_OPTIONS].filter(Boolean).join(':'),
    UBSAN_OPTIONS: ['print_stacktrace=1', 'halt_on_error=1', process.env.UBSAN_OPTIONS].filter(Boolean).join(':'),
  };
  if (chromium) {
    const wrapper = path.join(buildDir, 'chromium-without-preload');
    fs.writeFileSync(wrapper, `#!/bin/sh\nunset LD_PRELOAD\nexec ${JSON.stringify(chromium)} "$@"\n`, { mode: 0o755 });
    env.BREVOXA_CHROMIUM = wrapper;
  }
  console.log(`== JavaScript suites under ASan+UBSan (LD_PRELOAD=${libasan})`);
  const testDir = path.join(root, 'test', 'js');
  const files = fs.readdirSync(testDir).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join(testDir, f));
  // Sanitized code runs a few times slower: fewer suites at once.
  const concurrency = String(Math.max(1, Math.min(cores - 1, 3)));
  run('JavaScript suites', process.execPath,
    ['--test', `--test-concurrency=${concurrency}`, '--test-timeout=600000', ...files], env);
}

if (failedSteps.length) console.error(`failed: ${failedSteps.join(', ')}`);
process.exit(failedSteps.length ? 1 : 0);
