'use strict';
// Loads the native module and re-exports its functions unchanged.
const { loadAddon } = require('./lib/native-build');

module.exports = loadAddon('brevoxa_native');
