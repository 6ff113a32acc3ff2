#!/usr/bin/env node
// Checks (or with --fix, applies) .clang-format on the C++ sources. The
// formatter is pinned to one major version, Debian's clang-format package,
// so the check gives the same answer on every machine.
// BREVOXA_SKIP_FORMAT=1 skips the check with a notice.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const kMajor = 14;
const binary = process.env.BREVOXA_CLANG_FORMAT || 'clang-format';
const fix = process.argv.includes('--fix');
// Folders of C++ sources; fuzz/corpus holds data.
const folders = ['include', 'src', 'driver', 'addon', 'test', 'bench', 'fuzz'];
const skipped = new Set([path.join(root, 'fuzz', 'corpus')]);

if (process.env.BREVOXA_SKIP_FORMAT === '1' && !fix) {
  console.log('format check skipped (BREVOXA_SKIP_FORMAT=1)');
  process.exit(0);
}

const version = spawnSync(binary, ['--version'], { encoding: 'utf8' });
if (version.error || version.status !== 0) {
  console.error(`cannot run ${binary}: ${version.error ? version.error.message : version.stderr.trim()}`);
  console.error(`install clang-format ${kMajor} (Debian: apt-get install clang-format), or set BREVOXA_SKIP_FORMAT=1`);
  process.exit(1);
}
const match = /version (\d+)\./.exec(version.stdout);
if (!match || Number(match[1]) !== kMajor) {
  console.error(`${binary} is "${version.stdout.trim()}", the check needs major version ${kMajor}: ` +
    'another version formats differently (set BREVOXA_CLANG_FORMAT to a clang-format-14 binary)');
  process.exit(1);
}

function sources(dir, out) {
  if (skipped.has(dir) || !fs.existsSync(dir)) return out;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) sources(full, out);
    else if (/\.(cpp|h)$/.test(entry.name)) out.push(full);
  }
  return out;
}

const files = folders.flatMap((folder) => sources(path.join(root, folder), [])).sort();
const args = fix ? ['-i', '--style=file'] : ['--dry-run', '--Werror', '--style=file'];
let failed = false;
// In slices, so the command line stays short.
for (let i = 0; i < files.length; i += 100) {
  const r = spawnSync(binary, [...args, ...files.slice(i, i + 100)], { cwd: root, stdio: 'inherit' });
  if (r.error || r.status !== 0) failed = true;
}
if (failed) {
  console.error('C++ formatting differs from .clang-format: npm run format applies it');
  process.exit(1);
}
console.log(`${files.length} C++ files ${fix ? 'formatted' : 'match .clang-format'}`);
