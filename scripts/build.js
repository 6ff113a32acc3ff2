#!/usr/bin/env node
// Builds the native code with CMake into build/ (or $BREVOXA_BUILD_DIR):
// the targets named by --target NAME (repeatable), else the default set
// (the module, the driver, the C++ tests and the test addon; the
// benchmarks only through their target "benchmarks").
// Incremental: a tree that is up to date costs one quick CMake check.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.resolve(root, process.env.BREVOXA_BUILD_DIR || 'build');
const force = process.argv.includes('--force');
const targets = [];
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i];
  if (arg === '--target' && i + 1 < process.argv.length) targets.push(process.argv[++i]);
  else if (arg.startsWith('--target=')) targets.push(arg.slice('--target='.length));
  else if (arg !== '--force') {
    console.error(`brevoxa-native: unknown argument ${arg} (use --force, --target NAME)`);
    process.exit(2);
  }
}

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root, ...opts });
  if (r.error) {
    console.error(`brevoxa-native: cannot run ${cmd}: ${r.error.message}`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status ?? 1);
}

// Installed as a dependency, the headers may sit in a node_modules above.
function hasHeaders() {
  try {
    require.resolve('node-api-headers', { paths: [root] });
    return true;
  } catch {
    return false;
  }
}

if (!hasHeaders()) {
  console.log('brevoxa-native: installing npm dependencies first');
  run('npm', ['install', '--ignore-scripts', '--no-audit', '--no-fund']);
}

const cache = path.join(buildDir, 'CMakeCache.txt');
if (force || !fs.existsSync(cache)) {
  const extra = (process.env.BREVOXA_CMAKE_ARGS || '').split(/\s+/).filter(Boolean);
  run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', ...extra]);
}
const jobs = process.env.BREVOXA_JOBS ||
  String(Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 16)));
run('cmake', ['--build', buildDir, '-j', jobs, ...(targets.length ? ['--target', ...targets] : [])]);
