#!/usr/bin/env node
// Builds the native code with CMake, in the folder of a preset of
// CMakePresets.json (default: build/; asan, tsan, fuzz: build-NAME/), or in
// $BREVOXA_BUILD_DIR: the targets named by --target NAME (repeatable), else
// the default set (the module, the driver, the C++ tests and the test addon;
// the benchmarks only through their target "benchmarks").
//   node scripts/build.js [--preset NAME] [--force] [--target NAME]...
// Incremental: a tree that is up to date costs one quick CMake check. A folder
// whose configure failed, or that another source tree, generator or preset
// made, is configured again.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { buildDirFor, needsConfigure } = require('./build-dir');

const root = path.resolve(__dirname, '..');
let args;
try {
  args = parseArgs({
    options: {
      preset: { type: 'string', default: 'default' },
      force: { type: 'boolean', default: false },
      target: { type: 'string', multiple: true, default: [] },
    },
  }).values;
} catch (e) {
  console.error(`brevoxa-native: ${e.message} (use --preset NAME, --force, --target NAME)`);
  process.exit(2);
}

const presets = JSON.parse(fs.readFileSync(path.join(root, 'CMakePresets.json'), 'utf8')).configurePresets;
if (!presets.some((p) => p.name === args.preset)) {
  console.error(`brevoxa-native: no preset ${args.preset} (${presets.map((p) => p.name).join(', ')})`);
  process.exit(2);
}
const buildDir = buildDirFor(root, args.preset);

function run(cmd, argv, opts = {}) {
  const r = spawnSync(cmd, argv, { stdio: 'inherit', cwd: root, ...opts });
  if (r.error) {
    console.error(`brevoxa-native: cannot run ${cmd}: ${r.error.message}` +
      (r.error.code === 'ENOENT' ? ` (the build needs a C++17 compiler and CMake 3.24 or newer on PATH)` : ''));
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

const reason = args.force ? 'asked' : needsConfigure(root, buildDir, args.preset);
if (reason) {
  if (reason !== 'no build folder yet' && reason !== 'asked') {
    console.log(`brevoxa-native: configuring ${path.relative(root, buildDir) || buildDir} again: ${reason}`);
  }
  // A cache that cannot be reused goes whole; what the build made stays.
  fs.rmSync(path.join(buildDir, 'CMakeCache.txt'), { force: true });
  fs.rmSync(path.join(buildDir, 'CMakeFiles'), { recursive: true, force: true });
  run('cmake', ['--preset', args.preset, '-S', root, '-B', buildDir]);
  fs.writeFileSync(path.join(buildDir, '.brevoxa-preset'), args.preset);
}
const jobs = process.env.BREVOXA_JOBS ||
  String(Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 16)));
run('cmake', ['--build', buildDir, '-j', jobs, ...(args.target.length ? ['--target', ...args.target] : [])]);
