#!/usr/bin/env node
// Runs every native benchmark (<build>/bin/bench_*) and then every
// bench/*.bench.js, one at a time so they do not compete for cores.
// Arguments, if any, keep only the benchmarks whose file name contains one.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { root, buildDir } = require('../lib/native-build');
const filters = process.argv.slice(2);
const wanted = (name) => filters.length === 0 || filters.some((f) => name.includes(f));

const binDir = path.join(buildDir, 'bin');
const native = fs.existsSync(binDir)
  ? fs.readdirSync(binDir).filter((f) => f.startsWith('bench_')).sort().map((f) => [path.join(binDir, f), []])
  : [];
const scripts = fs.readdirSync(__dirname).filter((f) => f.endsWith('.bench.js')).sort()
  .map((f) => [process.execPath, [path.join(__dirname, f)]]);

let failed = 0;
for (const [cmd, args] of [...native, ...scripts]) {
  const name = path.basename(args[0] || cmd);
  if (!wanted(name)) continue;
  console.log(`== ${name}`);
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (r.error || r.status !== 0) {
    console.error(`${name} failed: ${r.error ? r.error.message : `exit ${r.status ?? r.signal}`}`);
    failed += 1;
  }
}
process.exit(failed ? 1 : 0);
