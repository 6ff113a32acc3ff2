'use strict';
// The set-up of a fresh machine: a build folder that a failed or foreign
// configure left behind is configured again, and the pinned sources of the
// third-party libraries agree with package-lock.json.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { needsConfigure } = require('../../scripts/build-dir');

const root = path.resolve(__dirname, '..', '..');

function folder(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevoxa-build-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

const cache = (home, generator = 'Unix Makefiles') =>
  `CMAKE_HOME_DIRECTORY:INTERNAL=${home}\nCMAKE_GENERATOR:INTERNAL=${generator}\n`;

test('a build folder is configured again when it cannot be built as it stands', async (t) => {
  const cases = [
    { what: 'no cache', files: {}, preset: 'default', reason: /no build folder/ },
    { what: 'a failed configure', files: { 'CMakeCache.txt': cache(root) }, preset: 'default', reason: /no Makefile/ },
    { what: 'a failed Ninja configure', files: { 'CMakeCache.txt': cache(root, 'Ninja'), Makefile: '' },
      preset: 'default', reason: /no build\.ninja/ },
    { what: 'another source tree', files: { 'CMakeCache.txt': cache('/elsewhere'), Makefile: '' },
      preset: 'default', reason: /another source tree/ },
    { what: 'another preset', files: { 'CMakeCache.txt': cache(root), Makefile: '', '.brevoxa-preset': 'asan' },
      preset: 'default', reason: /preset asan/ },
    { what: 'a usable folder', files: { 'CMakeCache.txt': cache(root), Makefile: '' }, preset: 'default', reason: null },
  ];
  for (const c of cases) {
    await t.test(c.what, (t) => {
      const reason = needsConfigure(root, folder(t, c.files), c.preset);
      if (c.reason) assert.match(reason, c.reason);
      else assert.equal(reason, null);
    });
  }
});

test('the build recovers from a folder that a failed configure left', (t) => {
  const dir = folder(t, { 'CMakeCache.txt': cache(root) });
  const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js'), '--target', 'help'], {
    cwd: root, encoding: 'utf8', env: { ...process.env, BREVOXA_BUILD_DIR: dir },
  });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /configuring .* again: it holds no Makefile/);
  assert.ok(fs.existsSync(path.join(dir, 'Makefile')));
});

test('the pinned sources of LZ4, zstd and FlatBuffers are the ones package-lock.json pins', () => {
  const sources = require('../../deps/sources.json');
  const lock = JSON.parse(fs.readFileSync(path.join(root, 'package-lock.json'), 'utf8'));
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  for (const [name, source] of Object.entries(sources)) {
    const entry = lock.packages[`node_modules/${source.package}`];
    assert.ok(entry, `${name}: ${source.package} is not in package-lock.json`);
    assert.equal(entry.version, source.version, name);
    assert.equal(entry.integrity, source.integrity, name);
    assert.equal(pkg.devDependencies[source.package], source.version, `${name}: pinned exactly in package.json`);
    assert.ok(fs.existsSync(path.join(root, 'deps', name, 'LICENSE')), `${name}: its licence ships in deps/`);
  }
});

test('a module that is not built says what to run', (t) => {
  const dir = folder(t, {});
  for (const entry of [root, path.join(root, 'lib', 'recordings.js')]) {
    const r = spawnSync(process.execPath, ['-e', `try { require(${JSON.stringify(entry)}) } catch (e) { console.log(e.code, e.message) }`], {
      encoding: 'utf8', env: { ...process.env, BREVOXA_BUILD_DIR: dir },
    });
    assert.match(r.stdout, /^BREVOXA_NOT_BUILT brevoxa-native is not built: .* is missing\. Run `npm install`/, entry);
  }
});
