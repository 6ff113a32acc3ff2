'use strict';
// The viewer's command line, read with util.parseArgs as the brevoxa
// command's are. Its messages name the option as given (`--port needs a
// value`), so they read the same from `npm start` and `brevoxa play`.
const path = require('node:path');
const util = require('node:util');

const { RecordingsFolder } = require('./recordings');

const USAGE = `usage: npm start -- [--port N] [--recordings DIR] [--host ADDRESS] [--no-live] [--open NAME]
  --port N          port to listen on (default 8080; the next free one if taken)
  --recordings DIR  folder for recordings (default ./recordings, created if absent)
  --host ADDRESS    address to listen on (default 127.0.0.1)
  --no-live         do not open and start the first camera at start
  --open NAME       open the recording NAME of the recordings folder at start and show it`;

const OPTIONS = {
  port: { type: 'string' },
  recordings: { type: 'string' },
  host: { type: 'string' },
  open: { type: 'string' },
  'no-live': { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
};

// A port as written: decimal digits only, 0 to 65535.
function parsePort(text) {
  const v = /^\d{1,5}$/.test(text) ? Number(text) : NaN;
  if (!(v <= 65535)) throw new Error('--port needs a number from 0 to 65535');
  return v;
}

// Read as tokens so that each fault gets its own message; the last of a
// repeated option counts.
function parseArgs(argv) {
  const { tokens } = util.parseArgs({ args: argv, options: OPTIONS, strict: false, allowPositionals: true, tokens: true });
  const opts = {};
  for (const token of tokens) {
    if (token.kind === 'positional') throw new Error(`unknown option: ${token.value}`);
    if (token.kind === 'option-terminator') throw new Error('unknown option: --');
    const { name, rawName, value } = token;
    const option = Object.prototype.hasOwnProperty.call(OPTIONS, name) ? OPTIONS[name] : null;
    if (!option) throw new Error(`unknown option: ${argv[token.index]}`);
    if (option.type === 'boolean') {
      if (value !== undefined && name !== 'help') throw new Error(`${rawName} takes no value`);
    } else if (value === undefined || value === '') {
      throw new Error(`${rawName} needs a value`);
    }
    switch (name) {
      case 'port': opts.port = parsePort(value); break;
      case 'recordings': opts.recordingsDir = path.resolve(value); break;
      case 'host': opts.host = value; break;
      // A name inside the folder, checked as the page's names are; the
      // folder itself is known only once all options are read.
      case 'open': opts.open = RecordingsFolder.prototype.checkName(value); break;
      case 'no-live': opts.autoStart = false; break;
      default: opts.help = true;
    }
  }
  return opts;
}

module.exports = { parseArgs, parsePort, USAGE };
