// Where a build lives and whether its folder can be built as it stands.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

// The folder of a preset: $BREVOXA_BUILD_DIR for the default one, else the
// preset's own (build-NAME).
function buildDirFor(root, preset = 'default') {
  if (preset === 'default') return path.resolve(root, process.env.BREVOXA_BUILD_DIR || 'build');
  return path.resolve(root, `build-${preset}`);
}

function cacheEntries(file) {
  const entries = new Map();
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^([A-Za-z_][A-Za-z0-9_-]*):[A-Z]+=(.*)$/.exec(line);
    if (m) entries.set(m[1], m[2]);
  }
  return entries;
}

// Why the folder must be configured (again), or null when it can be built.
function needsConfigure(root, buildDir, preset = 'default') {
  const cache = path.join(buildDir, 'CMakeCache.txt');
  if (!fs.existsSync(cache)) return 'no build folder yet';
  const entries = cacheEntries(cache);
  const home = entries.get('CMAKE_HOME_DIRECTORY');
  if (!home || path.resolve(home) !== path.resolve(root)) {
    return `its cache belongs to another source tree (${home || 'none'})`;
  }
  const generator = entries.get('CMAKE_GENERATOR') || '';
  const buildFile = /Ninja/.test(generator) ? 'build.ninja' : 'Makefile';
  if (!fs.existsSync(path.join(buildDir, buildFile))) {
    return `it holds no ${buildFile} (an earlier configure failed)`;
  }
  const stamp = path.join(buildDir, '.brevoxa-preset');
  const made = fs.existsSync(stamp) ? fs.readFileSync(stamp, 'utf8').trim() : 'default';
  if (made !== preset) return `preset ${made} made it, ${preset} is asked`;
  return null;
}

module.exports = { buildDirFor, needsConfigure };
