'use strict';
// The ffmpeg program that video export runs: $BREVOXA_FFMPEG, else the one on
// PATH (Debian's package "ffmpeg"), else the static build that the registry
// package @ffmpeg-installer/linux-x64 ships, where it is installed.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const FFMPEG_MISSING = 'video export needs the ffmpeg program: install it (Debian: apt-get install ffmpeg), ' +
  'or add the static build from the npm registry (npm install @ffmpeg-installer/linux-x64), ' +
  'or set BREVOXA_FFMPEG to its path; a PNG sequence needs none';

function runs(file) {
  const r = spawnSync(file, ['-version'], { stdio: 'ignore' });
  return !r.error && r.status === 0;
}

let found;
// The path (or name on PATH) of a working ffmpeg, or null.
function findFfmpeg() {
  if (found !== undefined) return found;
  const candidates = [];
  if (process.env.BREVOXA_FFMPEG) candidates.push(process.env.BREVOXA_FFMPEG);
  candidates.push('ffmpeg');
  try {
    const pkg = require.resolve('@ffmpeg-installer/linux-x64/package.json', { paths: [path.resolve(__dirname, '..')] });
    candidates.push(path.join(path.dirname(pkg), 'ffmpeg'));
  } catch { /* not installed */ }
  found = candidates.find(runs) ?? null;
  return found;
}

module.exports = { findFfmpeg, FFMPEG_MISSING };
