#!/usr/bin/env node
'use strict';
// The viewer: a local web page for the live camera, recording, parameters
// and playback. Node's http serves the page, one WebSocket per tab carries
// commands (JSON) and frames (binary, see frames.js).
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { WebSocketServer } = require('ws');

const { FramePump } = require('./frames');
const { RecordingsFolder, defaultRecordingName } = require('./recordings');

const PUBLIC_DIR = path.join(__dirname, 'public');
const COLORS_SOURCE = path.join(__dirname, '..', 'lib', 'frame-colors.js');
const STATUS_INTERVAL_MS = 250;
const RATE_HISTORY_MS = 60000;
const MAX_MESSAGE_BYTES = 64 * 1024;
// A tab whose socket holds this much unsent data is not sent status either.
const STALLED_BYTES = 1 << 20;

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127(\.\d{1,3}){3}$/.test(host);
}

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
      'export const { colorMaps, defaultColorMap, colorTable, polarityToRgba } = module.exports;\n'),
  });
  return assets;
}

// Timeline entries condensed for the page: bins as two parallel arrays,
// trigger pulses apart.
function condenseTimeline(entries) {
  const bins = { t: [], c: [] };
  const triggers = [];
  for (const e of entries) {
    if (e.hasTrigger) triggers.push({ t: e.timestampUs, id: e.triggerId });
    else {
      bins.t.push(e.timestampUs);
      bins.c.push(e.eventCount);
    }
  }
  return { bins, triggers };
}

function need(cond, message) {
  if (!cond) throw new Error(message);
}
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

class Viewer {
  constructor(native, { recordingsDir, log = console }) {
    this.native = native;
    this.folder = new RecordingsFolder(recordingsDir);
    this.log = log;
    this.camera = null;         // description of the camera the viewer opened
    this.recording = null;      // { name, path, startedAt }
    this.playback = null;       // { name, info, timeline }
    this.rateHistory = [];      // [time ms, Mev/s]
    this.sockets = new Set();
    this.pump = new FramePump(native, {
      onError: (err) => this.log.warn(`brevoxa viewer: frame query failed: ${err.message}`),
    });
    this.commands = this.commandTable();
  }

  // ------------------------------------------------------------ commands
  commandTable() {
    const n = this.native;
    return {
      listCameras: () => n.listCameras(),
      openCamera: ({ serial }) => {
        need(typeof serial === 'string' && serial !== '', 'openCamera needs a serial');
        this.camera = null;
        try {
          this.camera = n.openCamera(serial);
        } finally {
          this.pump.reset('live');
          this.afterRecordingEnd();
          this.afterCameraChange();
        }
        return this.camera;
      },
      closeCamera: () => {
        n.closeCamera();
        this.camera = null;
        this.pump.reset('live');
        this.afterRecordingEnd();
        this.afterCameraChange();
        return true;
      },
      startLive: () => {
        const streaming = n.startLive();
        this.pump.reset('live');
        return streaming;
      },
      stopLive: () => {
        try {
          return n.stopLive();
        } finally {
          this.pump.reset('live');
          this.afterRecordingEnd();
        }
      },
      startRecording: ({ name }) => {
        need(!this.recording, `already recording to ${this.recording && this.recording.name}`);
        const target = this.folder.fresh(name === undefined || name === '' ? defaultRecordingName() : name);
        const wasStreaming = this.safe(() => n.getStatus().streaming, false);
        const started = n.startRecording(target.path);
        if (!wasStreaming) this.pump.reset('live');
        need(started, `the camera refused to record to ${target.name}`);
        this.recording = { name: target.name, path: target.path, startedAt: Date.now() };
        this.broadcast({ type: 'recording', recording: this.recordingState() });
        return { name: target.name };
      },
      stopRecording: () => {
        n.stopRecording();
        this.afterRecordingEnd();
        return true;
      },
      listParams: () => n.listParams(),
      setParam: ({ name, value }) => {
        need(typeof name === 'string' && name !== '', 'setParam needs a parameter name');
        need(isNum(value) || typeof value === 'boolean' || typeof value === 'string',
          'setParam needs a number, boolean or string value');
        const accepted = n.setParam(name, value);
        const params = n.listParams();
        this.broadcast({ type: 'params', params });
        return { accepted, params };
      },
      listRecordings: () => this.folder.list(),
      openPlayback: ({ name }) => {
        const file = this.folder.existing(name);
        let info;
        try {
          info = n.openPlayback(file);
        } catch (err) {
          this.playback = null;
          this.pump.reset('playback');
          this.broadcast({ type: 'playback', playback: null });
          throw err;
        }
        this.pump.reset('playback');
        const { eventFilePath, ...rest } = info; // the page sees names, never paths
        void eventFilePath;
        this.playback = { name: path.basename(file), info: rest, timeline: condenseTimeline(n.getPlaybackTimeline()) };
        this.broadcast({ type: 'playback', playback: this.playback });
        return this.playback;
      },
      setPlaybackState: ({ state, positionUs }) => {
        need(['play', 'pause', 'stop'].includes(state), 'state must be "play", "pause" or "stop"');
        if (positionUs !== undefined) need(isNum(positionUs) && positionUs >= 0, 'positionUs must be a time in microseconds');
        return positionUs === undefined ? n.setPlaybackState(state) : n.setPlaybackState(state, positionUs);
      },
      // Moves the cursor without changing play/pause; a recording at rest
      // stays at the new position rather than going back to its start.
      seekPlayback: ({ positionUs }) => {
        need(isNum(positionUs) && positionUs >= 0, 'positionUs must be a time in microseconds');
        const playing = n.getPlaybackStatus().playing;
        return n.setPlaybackState(playing ? 'play' : 'pause', positionUs);
      },
      stepPlaybackFrame: ({ direction }) => {
        need(isNum(direction), 'direction must be a number');
        return n.stepPlaybackFrame(direction);
      },
      setPlaybackSpeed: ({ speed }) => {
        need(isNum(speed) && speed > 0, 'speed must be a positive number');
        return n.setPlaybackSpeed(speed);
      },
      setPlaybackAccumulation: ({ windowUs }) => {
        need(isNum(windowUs) && windowUs > 0, 'windowUs must be a positive number of microseconds');
        return n.setPlaybackAccumulation(windowUs);
      },
      // Releases the camera and the recording, as the module does at exit.
      shutdown: () => {
        n.shutdown();
        this.camera = null;
        this.playback = null;
        this.pump.reset('live');
        this.pump.reset('playback');
        this.afterRecordingEnd();
        this.afterCameraChange();
        this.broadcast({ type: 'playback', playback: null });
        return true;
      },
    };
  }

  safe(fn, fallback) {
    try {
      return fn();
    } catch {
      return fallback;
    }
  }

  afterCameraChange() {
    this.broadcast({ type: 'camera', camera: this.camera, params: this.safe(() => this.native.listParams(), []) });
  }

  afterRecordingEnd() {
    if (!this.recording) return;
    this.recording = null;
    this.broadcast({ type: 'recording', recording: null });
    this.broadcast({ type: 'recordings', recordings: this.folder.list() });
  }

  recordingState() {
    if (!this.recording) return null;
    const st = fs.statSync(this.recording.path, { throwIfNoEntry: false });
    return { name: this.recording.name, elapsedMs: Date.now() - this.recording.startedAt, sizeBytes: st ? st.size : 0 };
  }

  // ------------------------------------------------------------ sockets
  attach(ws) {
    const client = this.pump.add(ws);
    this.sockets.add(ws);
    ws.on('message', (data, isBinary) => this.onMessage(ws, client, data, isBinary));
    ws.on('close', () => {
      this.pump.remove(client);
      this.sockets.delete(ws);
    });
    ws.on('error', () => {});
    this.send(ws, {
      type: 'hello',
      cameras: this.safe(() => this.native.listCameras(), []),
      camera: this.camera,
      params: this.safe(() => this.native.listParams(), []),
      recordings: this.folder.list(),
      recording: this.recordingState(),
      playback: this.playback,
      rateHistory: this.rateHistory,
      status: this.status(),
      suggestedName: defaultRecordingName(),
    });
  }

  onMessage(ws, client, data, isBinary) {
    let msg;
    try {
      need(!isBinary, 'binary messages are not understood');
      msg = JSON.parse(data.toString('utf8'));
    } catch (err) {
      this.send(ws, { type: 'error', error: err instanceof SyntaxError ? 'malformed message: not JSON' : err.message });
      return;
    }
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') {
      this.send(ws, { type: 'error', error: 'malformed message: expected an object with a "type"' });
      return;
    }
    const id = typeof msg.id === 'number' || typeof msg.id === 'string' ? msg.id : null;
    if (msg.type === 'watch') {
      const kind = msg.kind === 'live' || msg.kind === 'playback' ? msg.kind : null;
      this.pump.watch(client, kind);
      this.send(ws, { type: 'reply', id, ok: true, result: kind });
      return;
    }
    const handler = Object.prototype.hasOwnProperty.call(this.commands, msg.type) ? this.commands[msg.type] : null;
    if (!handler) {
      this.send(ws, { type: 'reply', id, ok: false, error: `unknown message type: ${String(msg.type).slice(0, 60)}` });
      return;
    }
    try {
      const result = handler(msg);
      this.send(ws, { type: 'reply', id, ok: true, result: result === undefined ? null : result });
    } catch (err) {
      this.send(ws, { type: 'reply', id, ok: false, error: err && err.message ? err.message : String(err) });
    }
  }

  send(ws, obj) {
    if (ws.readyState === 1) ws.send(JSON.stringify(obj));
  }

  broadcast(obj) {
    const text = JSON.stringify(obj);
    for (const ws of this.sockets) if (ws.readyState === 1) ws.send(text);
  }

  status() {
    const live = this.safe(() => this.native.getStatus(), null);
    const playback = this.safe(() => this.native.getPlaybackStatus(), null);
    return { type: 'status', time: Date.now(), live, playback, recording: this.recordingState() };
  }

  statusTick() {
    const status = this.status();
    if (status.live) {
      this.rateHistory.push([status.time, status.live.eventsMeps]);
      while (this.rateHistory.length && this.rateHistory[0][0] < status.time - RATE_HISTORY_MS) this.rateHistory.shift();
      // A recording may end without a stopRecording from us (stopLive, a
      // camera closed by another tab).
      if (this.recording && !status.live.recording) this.afterRecordingEnd();
    }
    if (this.sockets.size === 0) return;
    const text = JSON.stringify(status);
    for (const ws of this.sockets) if (ws.readyState === 1 && ws.bufferedAmount < STALLED_BYTES) ws.send(text);
  }

  // Opens the first attached camera and starts it, so the page shows the
  // scene at once.
  autoStart() {
    const cameras = this.native.listCameras();
    if (!cameras.length) return null;
    this.camera = this.native.openCamera(cameras[0].serial);
    this.native.startLive();
    this.pump.reset('live');
    return this.camera;
  }
}

function allowedHosts(host, port) {
  const names = new Set(['127.0.0.1', 'localhost', '[::1]']);
  if (!isLoopback(host)) {
    names.add(os.hostname());
    for (const list of Object.values(os.networkInterfaces())) {
      for (const a of list || []) names.add(a.family === 'IPv6' || a.family === 6 ? `[${a.address}]` : a.address);
    }
    if (host !== '0.0.0.0' && host !== '::') names.add(host.includes(':') ? `[${host}]` : host);
  }
  return new Set([...names].map((h) => `${h}:${port}`.toLowerCase()));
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
} = {}) {
  const assets = loadAssets();
  const viewer = new Viewer(native, { recordingsDir, log });
  let hosts = new Set();

  const server = http.createServer((req, res) => {
    if (!hosts.has(String(req.headers.host || '').toLowerCase())) {
      res.writeHead(421, { 'content-type': 'text/plain' }).end('unknown host\n');
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { allow: 'GET, HEAD', 'content-type': 'text/plain' }).end('method not allowed\n');
      return;
    }
    const asset = assets.get(new URL(req.url, 'http://x').pathname);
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
  });

  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES, perMessageDeflate: false });
  server.on('upgrade', (req, socket, head) => {
    const hostHeader = String(req.headers.host || '').toLowerCase();
    const origin = String(req.headers.origin || '').toLowerCase();
    // Only the page's own origin: the Host the page was served under, which
    // must itself be one of ours (a renamed host is a rebinding attempt).
    if (!hosts.has(hostHeader) || origin !== `http://${hostHeader}` || new URL(req.url, 'http://x').pathname !== '/ws') {
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => viewer.attach(ws));
  });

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
      break;
    } catch (err) {
      if (err.code !== 'EADDRINUSE' || firstPort === 0 || attempt >= 50) throw err;
      port++;
    }
  }
  const actualPort = server.address().port;
  hosts = allowedHosts(host, actualPort);
  if (!isLoopback(host)) hosts.add(`${host}:${actualPort}`.toLowerCase());

  if (autoStart) {
    try {
      viewer.autoStart();
    } catch (err) {
      log.warn(`brevoxa viewer: could not start the first camera: ${err.message}`);
    }
  }
  viewer.pump.start();
  const statusTimer = setInterval(() => viewer.statusTick(), STATUS_INTERVAL_MS);

  const shownHost = host === '0.0.0.0' || host === '::' ? '127.0.0.1' : host.includes(':') ? `[${host}]` : host;
  return {
    url: `http://${shownHost}:${actualPort}/`,
    port: actualPort,
    movedFrom: actualPort !== firstPort && firstPort !== 0 ? firstPort : null,
    viewer,
    wss,
    async close() {
      clearInterval(statusTimer);
      viewer.pump.stop();
      for (const ws of wss.clients) ws.terminate();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

const USAGE = `usage: npm start -- [--port N] [--recordings DIR] [--host ADDRESS] [--no-live]
  --port N          port to listen on (default 8080; the next free one if taken)
  --recordings DIR  folder for recordings (default ./recordings, created if absent)
  --host ADDRESS    address to listen on (default 127.0.0.1)
  --no-live         do not open and start the first camera at start`;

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
        const v = Number(takeValue());
        if (!Number.isInteger(v) || v < 0 || v > 65535) throw new Error('--port needs a number from 0 to 65535');
        opts.port = v;
        break;
      }
      case '--recordings': opts.recordingsDir = path.resolve(takeValue()); break;
      case '--host': opts.host = takeValue(); break;
      case '--no-live': opts.autoStart = false; break;
      case '--help': case '-h': opts.help = true; break;
      default: throw new Error(`unknown option: ${argv[i]}`);
    }
  }
  return opts;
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

module.exports = { startViewer, parseArgs, condenseTimeline };
