'use strict';
// Loads the native module and re-exports its functions unchanged.
const path = require('node:path');

const buildDir = path.resolve(__dirname, process.env.BREVOXA_BUILD_DIR || 'build');
const native = require(path.join(buildDir, 'lib', 'brevoxa_native.node'));

module.exports = native;
