#!/usr/bin/env node
'use strict';
// The viewer: a local web page for the live camera, recording, parameters
// and playback. Node's http serves the page and the downloads
// (downloads.js), one WebSocket per tab (sockets.js) carries commands
// (commands.js, JSON) and frames (binary, frames.js); the state they share
// is a Viewer (viewer.js). Two worker threads do the long work: opening a
// recording for playback (module-worker.js) and reading and exporting
// files (tools-worker.js).
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { Viewer } = require('./viewer');
const { ModuleWorker } = require('./module-worker');
const { ToolsWorker } = require('./tools-worker');
const { serveRecording } = require('./downloads');
const { socketServer, allowedHosts, isLoopback } = require('./sockets');
const { parseArgs, USAGE } = require('./options');
const { condenseTimeline } = require('./timeline');
const { hasFfmpeg } = require('../lib/export');

const PUBLIC_DIR = path.join(__dirname, 'public');
const COLORS_SOURCE = path.join(__dirname, '..', 'lib', 'frame-colors.js');
const STATUS_INTERVAL_MS = 250;
const FOLDER_INTERVAL_MS = 1000;

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// The page and the colour helper, read once. The helper is CommonJS; the
// page imports it as an ES module through a small wrapper.
function loadAssets() {
  const assets = new Map();
  const walk = (dir, prefix) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full, `${prefix}${entry.name}/`);
      else if (MIME[path.extname(entry.name)]) {
        assets.set(`/${prefix}${entry.name}`, { type: MIME[path.extname(entry.name)], body: fs.readFileSync(full) });
      }
    }
  };
  walk(PUBLIC_DIR, '');
  assets.set('/', assets.get('/index.html'));
  const colors = fs.readFileSync(COLORS_SOURCE, 'utf8');
  assets.set('/lib/frame-colors.js', {
    type: MIME['.js'],
    body: Buffer.from(
      `const module = { exports: {} };\n(function (module, exports) {\n${colors}\n})(module, module.exports);\n` +
      'export const { colorMaps, defaultColorMap, colorTable, decayColorTable, polarityToRgba, greyToSensor, greyTable } = module.exports;\n'),
  });
  return assets;
}

// The page, its assets and the downloads, for known Host headers only.
function requestHandler({ hosts, assets, folder }) {
  return (req, res) => {
    if (!hosts().has(String(req.headers.host || '').toLowerCase())) {
      res.writeHead(421, { 'content-type': 'text/plain' }).end('unknown host\n');
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { allow: 'GET, HEAD', 'content-type': 'text/plain' }).end('method not allowed\n');
      return;
    }
    const pathname = new URL(req.url, 'http://x').pathname;
    if (pathname.startsWith('/recordings/')) {
      serveRecording(folder, pathname.slice('/recordings/'.length), req, res);
      return;
    }
    const asset = assets.get(pathname);
    if (!asset) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
      return;
    }
    res.writeHead(200, {
      'content-type': asset.type,
      'content-length': asset.body.length,
      'cache-control': 'no-store',
      'x-content-type-options': 'nosniff',
      'content-security-policy': "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'",
    });
    res.end(req.method === 'HEAD' ? undefined : asset.body);
  };
}

// Listens on port, or on the next free one when it is taken (not for 0,
// which picks one); resolves to the port listened on.
async function listen(server, port, host) {
  const firstPort = port;
  for (let attempt = 0; ; attempt++) {
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          resolve();
        });
      });
      return server.address().port;
    } catch (err) {
      if (err.code !== 'EADDRINUSE' || firstPort === 0 || attempt >= 50) throw err;
      port++;
    }
  }
}

// Starts the viewer; resolves to { url, port, close() }. `port` 0 picks a
// free port; a taken port moves on to the next one.
async function startViewer({
  native = require('..'),
  port = 8080,
  host = '127.0.0.1',
  recordingsDir = path.resolve('recordings'),
  autoStart = true,
  log = console,
  modulePath = path.join(__dirname, '..'),
  maxSocketBytes,
  overBoundCloseMs,
  open = null,
  ffmpeg = hasFfmpeg(),
} = {}) {
  const assets = loadAssets();
  const tools = new ToolsWorker({ log });
  const worker = new ModuleWorker({ modulePath, log });
  try {
    await worker.ready;
  } catch (err) {
    await worker.close().catch(() => {});
    await tools.close().catch(() => {});
    throw new Error(`the module worker did not start: ${err.message}`);
  }
  const viewer = new Viewer(native, { recordingsDir, log, worker, tools, ffmpeg, maxSocketBytes, overBoundCloseMs });
  let hosts = new Set();
  const server = http.createServer(requestHandler({ hosts: () => hosts, assets, folder: viewer.folder }));
  const wss = socketServer(server, { hosts: () => hosts, onSocket: (ws) => viewer.attach(ws) });
  const actualPort = await listen(server, port, host);
  hosts = allowedHosts(host, actualPort);

  if (autoStart) {
    try {
      viewer.autoStart();
    } catch (err) {
      log.warn(`brevoxa viewer: could not start the first camera: ${err.message}`);
    }
  }
  viewer.pump.start();
  if (open !== null) {
    // The page opens in playback with this recording; one that does not
    // open ends the start with the reason.
    try {
      await viewer.openPlayback(open, null);
      viewer.startMode = 'playback';
    } catch (err) {
      viewer.pump.stop();
      await new Promise((resolve) => server.close(resolve));
      await worker.close();
      await tools.close();
      throw err;
    }
  }
  const statusTimer = setInterval(() => viewer.statusTick(), STATUS_INTERVAL_MS);
  const folderTimer = setInterval(() => viewer.folderTick(), FOLDER_INTERVAL_MS);

  const shownHost = host === '0.0.0.0' || host === '::' ? '127.0.0.1' : host.includes(':') ? `[${host}]` : host;
  return {
    url: `http://${shownHost}:${actualPort}/`,
    port: actualPort,
    movedFrom: actualPort !== port && port !== 0 ? port : null,
    viewer,
    wss,
    async close() {
      clearInterval(statusTimer);
      clearInterval(folderTimer);
      viewer.pump.stop();
      for (const ws of wss.clients) ws.terminate();
      await new Promise((resolve) => server.close(resolve));
      // The worker's end tears the module down (camera, recording, playback)
      // as the server's own exit would. An export still running leaves only
      // its hidden temporary output.
      await worker.close();
      await tools.close();
    },
  };
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    console.error(`brevoxa viewer: ${err.message}\n${USAGE}`);
    process.exit(2);
  }
  if (opts.help) {
    console.log(USAGE);
    return;
  }
  if (opts.host && !isLoopback(opts.host)) {
    console.warn(`brevoxa viewer: warning: listening on ${opts.host}; anyone who can reach it can drive the camera ` +
      'and read the recordings folder');
  }
  const native = require('..');
  const app = await startViewer({ ...opts, native });
  if (app.movedFrom) console.log(`brevoxa viewer: port ${app.movedFrom} is taken, using ${app.port}`);
  console.log(`brevoxa viewer: recordings in ${app.viewer.folder.dir}`);
  console.log(`brevoxa viewer: open ${app.url}`);
  const stop = () => {
    // A close that waits on a peer that never answers does not keep the
    // server from ending.
    setTimeout(() => {
      console.error('brevoxa viewer: closing took too long; exiting');
      process.exit(1);
    }, 5000).unref();
    app.close().finally(() => {
      try { native.shutdown(); } catch { /* the module may be half-built */ }
      process.exit(0);
    });
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (require.main === module) {
  main().catch((err) => {
    console.error(`brevoxa viewer: ${err.message}`);
    process.exit(1);
  });
}

module.exports = { startViewer, parseArgs, condenseTimeline, Viewer };
