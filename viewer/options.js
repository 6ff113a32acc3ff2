'use strict';
// The viewer's command line.
const path = require('node:path');

const { RecordingsFolder } = require('./recordings');

const USAGE = `usage: npm start -- [--port N] [--recordings DIR] [--host ADDRESS] [--no-live] [--open NAME]
  --port N          port to listen on (default 8080; the next free one if taken)
  --recordings DIR  folder for recordings (default ./recordings, created if absent)
  --host ADDRESS    address to listen on (default 127.0.0.1)
  --no-live         do not open and start the first camera at start
  --open NAME       open the recording NAME of the recordings folder at start and show it`;

// A port as written: decimal digits only, 0 to 65535.
function parsePort(text) {
  const v = /^\d{1,5}$/.test(text) ? Number(text) : NaN;
  if (!(v <= 65535)) throw new Error('--port needs a number from 0 to 65535');
  return v;
}

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    let [key, value] = argv[i].split(/=(.*)/s, 2);
    const takeValue = () => {
      if (value === undefined) value = argv[++i];
      if (value === undefined || value === '') throw new Error(`${key} needs a value`);
      return value;
    };
    switch (key) {
      case '--port': {
        opts.port = parsePort(takeValue());
        break;
      }
      case '--recordings': opts.recordingsDir = path.resolve(takeValue()); break;
      case '--host': opts.host = takeValue(); break;
      // A name inside the folder, checked as the page's names are; the
      // folder itself is known only once all options are read.
      case '--open': opts.open = RecordingsFolder.prototype.checkName(takeValue()); break;
      case '--no-live':
        if (value !== undefined) throw new Error('--no-live takes no value');
        opts.autoStart = false;
        break;
      case '--help': case '-h': opts.help = true; break;
      default: throw new Error(`unknown option: ${argv[i]}`);
    }
  }
  return opts;
}

module.exports = { parseArgs, parsePort, USAGE };
