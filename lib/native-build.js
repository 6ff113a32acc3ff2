'use strict';
// Where the native build lives (build/, or $BREVOXA_BUILD_DIR from the
// package's root) and how its addons load: an addon that is not built yet
// is explained (what to run) instead of a bare MODULE_NOT_FOUND.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.resolve(root, process.env.BREVOXA_BUILD_DIR || 'build');

function loadAddon(name) {
  const file = path.join(buildDir, 'lib', `${name}.node`);
  if (!fs.existsSync(file)) {
    const error = new Error(`brevoxa-native is not built: ${file} is missing. Run \`npm install\` ` +
      `(or \`npm run build\`) in ${root}; it needs CMake 3.24 or later and a C++17 compiler` +
      (process.env.BREVOXA_BUILD_DIR ? ` (BREVOXA_BUILD_DIR is ${process.env.BREVOXA_BUILD_DIR})` : ''));
    error.code = 'BREVOXA_NOT_BUILT';
    throw error;
  }
  return require(file);
}

module.exports = { root, buildDir, loadAddon };
