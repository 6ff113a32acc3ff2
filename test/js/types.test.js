'use strict';
// index.d.ts is hand-written: a small usage file must compile against it.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { tempDir } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const tsc = require.resolve('typescript/bin/tsc');

function typeCheck(project) {
  const r = spawnSync(process.execPath, [tsc, '-p', project], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
}

test('index.d.ts accepts the documented usage and rejects misuse', () => {
  typeCheck(path.join(root, 'test', 'types'));
});

// A dependent project imports the package by name. "node" (node10) reads
// package.json's typesVersions, node16 its exports: both must find every
// entry point (TypeScript's resolution docs, "moduleResolution").
test('the package\'s entry points type-check by name under moduleResolution node and node16', (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'brevoxa-native'), 'dir');
  fs.copyFileSync(path.join(root, 'test', 'types', 'consumer', 'consumer.ts'), path.join(dir, 'consumer.ts'));
  for (const [moduleResolution, module] of [['node', 'commonjs'], ['node16', 'node16']]) {
    const config = { compilerOptions: { strict: true, noEmit: true, module, moduleResolution, target: 'es2020', types: [] }, files: ['consumer.ts'] };
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify(config));
    typeCheck(dir);
  }
});

test('the typed functions are exactly the exported ones', () => {
  const declared = [...fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8').matchAll(/^export function (\w+)/gm)].map((m) => m[1]);
  const exported = Object.keys(require(root));
  assert.deepStrictEqual([...declared].sort(), [...exported].sort());
});
