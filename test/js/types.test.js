'use strict';
// index.d.ts is hand-written: a small usage file must compile against it.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

test('index.d.ts accepts the documented usage and rejects misuse', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const r = spawnSync(process.execPath, [tsc, '-p', path.join(root, 'test', 'types')], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

test('the typed functions are exactly the exported ones', () => {
  const fs = require('node:fs');
  const declared = [...fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8').matchAll(/^export function (\w+)/gm)].map((m) => m[1]);
  const exported = Object.keys(require(root));
  assert.deepStrictEqual([...declared].sort(), [...exported].sort());
});
