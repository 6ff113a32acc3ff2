#!/usr/bin/env node
// Runs every native benchmark (<build>/bin/bench_*) and then every
// bench/*.bench.js, one at a time so they do not compete for cores.
// Arguments, if any, keep only the benchmarks whose file name contains one.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { root, buildDir } = require('../lib/native-build');
const filters = process.argv.slice(2);
const wanted = (name) => filters.length === 0 || filters.some((f) => name.includes(f));

const binDir = path.join(buildDir, 'bin');
// The live ceiling a second time beside as many busy processes as there
// are cores: more cores must not deliver less on a loaded machine.
const native = fs.existsSync(binDir)
  ? fs.readdirSync(binDir).filter((f) => f.startsWith('bench_')).sort().flatMap((f) => {
    const file = path.join(binDir, f);
    return f === 'bench_live_ceiling'
      ? [[file, []], [file, ['--load', String(os.availableParallelism())]]]
      : [[file, []]];
  })
  : [];
const scripts = fs.readdirSync(__dirname).filter((f) => f.endsWith('.bench.js')).sort()
  .map((f) => [process.execPath, [path.join(__dirname, f)]]);

let failed = 0;
for (const [cmd, args] of [...native, ...scripts]) {
  const name = path.basename(args[0] && !args[0].startsWith('--') ? args[0] : cmd);
  if (!wanted(name)) continue;
  console.log(`== ${name}${args[0] === '--load' ? ` ${args.join(' ')}` : ''}`);
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (r.error || r.status !== 0) {
    console.error(`${name} failed: ${r.error ? r.error.message : `exit ${r.status ?? r.signal}`}`);
    failed += 1;
  }
}
process.exit(failed ? 1 : 0);
