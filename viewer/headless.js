'use strict';
// Finds a Chromium for the viewer's browser tests, screenshots and benchmark
// and starts it headless with a fresh profile, talking to nothing but this
// machine.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// A Chromium on this machine: $BREVOXA_CHROMIUM, then chromium on PATH.
function systemChromium() {
  const candidates = [];
  if (process.env.BREVOXA_CHROMIUM) candidates.push(process.env.BREVOXA_CHROMIUM);
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (dir) for (const name of ['chromium', 'chromium-browser']) candidates.push(path.join(dir, name));
  }
  for (const file of candidates) {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      if (fs.statSync(file).isFile()) return file;
    } catch { /* next */ }
  }
  return null;
}

// The Chromium build that the registry package @sparticuz/chromium ships
// compressed (a devDependency), unpacked on first use into the system's
// temporary folder; null where the package is not installed.
function registryChromium() {
  let entry;
  try {
    entry = require.resolve('@sparticuz/chromium', { paths: [path.resolve(__dirname, '..')] });
  } catch {
    return null;
  }
  const r = spawnSync(process.execPath, ['-e',
    `require(${JSON.stringify(entry)}).executablePath().then((p) => process.stdout.write(p))`],
  { encoding: 'utf8', timeout: 120000 });
  const file = r.status === 0 ? r.stdout.trim() : '';
  return file && fs.existsSync(file) ? file : null;
}

let found;
function findChromium() {
  if (found === undefined) found = systemChromium() || registryChromium();
  return found;
}

const NO_CHROMIUM = 'no Chromium found: install the chromium package, or npm install (the devDependency ' +
  '@sparticuz/chromium brings one), or set BREVOXA_CHROMIUM to a Chromium';

const ARGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Every name but our own address fails to resolve.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

// Resolves to { context, close() }; the profile folder is removed on close.
async function launchChromium({ viewport = { width: 1440, height: 900 } } = {}) {
  const executablePath = findChromium();
  if (!executablePath) throw new Error(NO_CHROMIUM);
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brevoxa-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ARGS,
    viewport,
    acceptDownloads: true,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { findChromium, launchChromium, NO_CHROMIUM };
