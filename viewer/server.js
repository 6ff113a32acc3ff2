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
const { ModuleWorker } = require('./module-worker');
const { ToolsWorker } = require('./tools-worker');
const { RecordingsFolder, defaultRecordingName, FRAMES_SUFFIX } = require('./recordings');
const { hasFfmpeg, FFMPEG_MISSING } = require('../lib/export');
const { colorMaps } = require('../lib/frame-colors');
const { condenseTimeline } = require('./timeline');

const PUBLIC_DIR = path.join(__dirname, 'public');
const COLORS_SOURCE = path.join(__dirname, '..', 'lib', 'frame-colors.js');
const STATUS_INTERVAL_MS = 250;
const FOLDER_INTERVAL_MS = 1000;
const RATE_HISTORY_MS = 60000;
const MAX_MESSAGE_BYTES = 64 * 1024;
// Every message to a tab (replies, events, status, frames) counts against
// its socket's unsent bytes. Past SOCKET_BOUND_BYTES it gets nothing more and
// its requests are no longer read; still past it after OVER_BOUND_CLOSE_MS,
// it is closed. A message always goes to an empty socket, so one frame of a
// large sensor still gets through.
const SOCKET_BOUND_BYTES = 4 << 20;
const OVER_BOUND_CLOSE_MS = 5000;
// Status is sent again and again; a tab that holds this much unsent data
// does not get it (it gets the next one once it has drained).
const STALLED_BYTES = 256 << 10;
// A file whose size changed this recently counts as still being written.
const GROWING_MS = 2000;
// Commands that use the playback area; while an open runs in the worker
// (holding the playback lock for its whole scan) they are refused.
const PLAYBACK_COMMANDS = new Set([
  'setPlaybackState', 'seekPlayback', 'stepPlaybackFrame', 'setPlaybackSpeed', 'setPlaybackAccumulation',
]);

// What a marked range exports to: frames (a folder of PNGs or a video) or
// events (a recording of another format), by the name's ending.
const EXPORT_KINDS = {
  png: { kind: 'frames', ending: FRAMES_SUFFIX },
  mp4: { kind: 'frames', ending: '.mp4', video: true },
  webm: { kind: 'frames', ending: '.webm', video: true },
  aedat4: { kind: 'events', ending: '.aedat4', format: 'aedat4' },
  csv: { kind: 'events', ending: '.csv', format: 'csv' },
};
const EXPORT_PERIOD_US = 33333;
const EXPORT_PROGRESS_MS = 200;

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

function need(cond, message) {
  if (!cond) throw new Error(message);
}
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

class Viewer {
  constructor(native, {
    recordingsDir, log = console, worker = null, tools = null, ffmpeg = false,
    maxSocketBytes = SOCKET_BOUND_BYTES, overBoundCloseMs = OVER_BOUND_CLOSE_MS,
  }) {
    this.native = native;
    this.folder = new RecordingsFolder(recordingsDir);
    this.log = log;
    // Long module calls go to the worker; without one (tests of the policy
    // with a stand-in module) they run here.
    this.worker = worker;
    // File work (what a recording holds, exports) goes to the tools worker;
    // without one the list shows only what opens found.
    this.tools = tools;
    this.ffmpeg = ffmpeg;
    this.probing = new Set();   // names whose contents the tools worker is reading
    this.exporting = null;      // { name, kind, fraction, startedAt } while an export runs
    this.maxSocketBytes = maxSocketBytes;
    this.overBoundCloseMs = overBoundCloseMs;
    this.camera = null;         // description of the camera the viewer opened
    this.recording = null;      // { name, path, startedAt, owner }
    this.playback = null;       // { name, info, timeline }
    this.opening = null;        // { name, sizeBytes, startedAt } while an open runs in the worker
    this.startMode = 'live';    // the mode a new page starts in ('playback' after --open)
    this.failed = new Map();    // name -> { size, mtimeMs, reason }: files that did not open
    this.seenSizes = new Map(); // name -> { size, changedAt }
    this.meta = new Map();      // name -> { size, mtimeMs, info }: what an open found, while the file is unchanged
    this.speedSamples = [];     // [wall ms, cursor µs] while playing
    this.rateHistory = [];      // [time ms, Mev/s]
    this.sockets = new Map();   // ws -> { ws, client, overSince, paused }
    this.pump = new FramePump(native, {
      onError: (err) => this.log.warn(`brevoxa viewer: frame query failed: ${err.message}`),
      send: (ws, msg) => this.trySend(this.sockets.get(ws), msg, true),
      skip: (kind) => kind === 'playback' && !!this.opening,
    });
    this.commands = this.commandTable();
  }

  // ------------------------------------------------------------ commands
  // Each handler gets the message and the sending tab; it returns a result
  // or a promise of one.
  commandTable() {
    const n = this.native;
    return {
      listCameras: () => n.listCameras(),
      openCamera: ({ serial }, from) => {
        need(typeof serial === 'string' && serial !== '', 'openCamera needs a serial');
        const wasStreaming = this.safe(() => n.getStatus().streaming, false);
        this.camera = null;
        try {
          this.camera = n.openCamera(serial);
        } finally {
          this.pump.reset('live');
          this.endedByOther(from, wasStreaming ? `camera ${serial} was opened by another tab; the stream that ran ended` : null);
          this.afterRecordingEnd();
          this.afterCameraChange();
        }
        return this.camera;
      },
      closeCamera: (msg, from) => {
        const had = this.camera;
        n.closeCamera();
        this.camera = null;
        this.pump.reset('live');
        this.endedByOther(from, had ? `the camera was closed by another tab` : null);
        this.afterRecordingEnd();
        this.afterCameraChange();
        return true;
      },
      startLive: () => {
        const streaming = n.startLive();
        this.pump.reset('live');
        return streaming;
      },
      stopLive: (msg, from) => {
        const wasStreaming = this.safe(() => n.getStatus().streaming, false);
        try {
          return n.stopLive();
        } finally {
          this.pump.reset('live');
          this.endedByOther(from, wasStreaming ? 'the live stream was stopped by another tab' : null);
          this.afterRecordingEnd();
        }
      },
      startRecording: ({ name }, from) => {
        need(!this.recording, `already recording to ${this.recording && this.recording.name}`);
        const target = this.folder.fresh(name === undefined || name === '' ? this.uniqueDefaultName() : name);
        const wasStreaming = this.safe(() => n.getStatus().streaming, false);
        const started = n.startRecording(target.path);
        if (!wasStreaming) this.pump.reset('live');
        need(started, `the camera refused to record to ${target.name}`);
        this.recording = { name: target.name, path: target.path, startedAt: Date.now(), owner: from };
        this.broadcast({ type: 'recording', recording: this.recordingState(), suggestedName: this.uniqueDefaultName() });
        return { name: target.name };
      },
      stopRecording: (msg, from) => {
        n.stopRecording();
        this.afterRecordingEnd(from);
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
      // The region of interest in one go, in an order that every step keeps
      // inside the sensor: to the corner, then the size, then the place.
      setRegion: ({ x, y, width, height }) => {
        const int = (v) => Number.isInteger(v) && v >= 0;
        need(int(x) && int(y) && int(width) && int(height) && width > 0 && height > 0,
          'setRegion needs whole numbers x, y, width and height');
        const steps = [['roi.x', 0], ['roi.y', 0], ['roi.width', width], ['roi.height', height], ['roi.x', x], ['roi.y', y],
          ['roi.enabled', true]];
        let accepted = true;
        for (const [name, value] of steps) accepted = n.setParam(name, value) && accepted;
        const params = n.listParams();
        this.broadcast({ type: 'params', params });
        return { accepted, params };
      },
      clearRegion: () => {
        const accepted = n.setParam('roi.enabled', false);
        const params = n.listParams();
        this.broadcast({ type: 'params', params });
        return { accepted, params };
      },
      listRecordings: () => this.listRecordings(),
      deleteRecording: ({ name }) => {
        const clean = this.folder.checkName(name);
        need(!(this.recording && this.recording.name === clean), `${clean} is being recorded; stop the recording first`);
        need(!(this.opening && this.opening.name === clean), `${clean} is being opened`);
        need(!(this.playback && this.playback.name === clean), `${clean} is open for playback; open another recording first`);
        this.folder.remove(clean);
        this.meta.delete(clean);
        this.failed.delete(clean);
        this.broadcast({ type: 'recordings', recordings: this.listRecordings() });
        return { name: clean };
      },
      openPlayback: ({ name }, from) => this.openPlayback(name, from),
      listExports: () => this.folder.listExports(),
      exportRange: (msg) => this.exportRange(msg),
      setPlaybackState: ({ state, positionUs }) => {
        need(['play', 'pause', 'stop'].includes(state), 'state must be "play", "pause" or "stop"');
        if (positionUs !== undefined) need(isNum(positionUs) && positionUs >= 0, 'positionUs must be a time in microseconds');
        this.speedSamples = [];
        return positionUs === undefined ? n.setPlaybackState(state) : n.setPlaybackState(state, positionUs);
      },
      // Moves the cursor without changing play/pause; a recording at rest
      // stays at the new position rather than going back to its start.
      seekPlayback: ({ positionUs }) => {
        need(isNum(positionUs) && positionUs >= 0, 'positionUs must be a time in microseconds');
        const playing = n.getPlaybackStatus().playing;
        this.speedSamples = [];
        return n.setPlaybackState(playing ? 'play' : 'pause', positionUs);
      },
      stepPlaybackFrame: ({ direction }) => {
        need(isNum(direction), 'direction must be a number');
        return n.stepPlaybackFrame(direction);
      },
      setPlaybackSpeed: ({ speed }) => {
        need(isNum(speed) && speed > 0, 'speed must be a positive number');
        this.speedSamples = [];
        return n.setPlaybackSpeed(speed);
      },
      // At rest the frame is drawn again with the new window, starting where
      // the shown one started (the page's playhead), so the picture (and
      // Save PNG) match the control and a window changed there and back
      // leaves the playhead where it was. The shown frame ends at its stamp
      // and spans what was read for it, cut at the recording's end.
      setPlaybackAccumulation: ({ windowUs }) => {
        need(isNum(windowUs) && windowUs > 0, 'windowUs must be a positive number of microseconds');
        const s = n.getPlaybackStatus();
        const done = n.setPlaybackAccumulation(windowUs);
        if (s.loaded && !s.playing) {
          n.setPlaybackState('pause', Math.max(s.startTimestampUs, s.currentTimestampUs - s.effectiveAccumulationUs));
        }
        return done;
      },
      // Releases the camera and the recording, as the module does at exit.
      shutdown: async (msg, from) => {
        const had = this.camera || this.playback || this.recording;
        if (this.worker) await this.worker.call('shutdown');
        else n.shutdown();
        this.camera = null;
        this.playback = null;
        this.pump.reset('live');
        this.pump.reset('playback');
        this.endedByOther(from, had ? 'another tab released the camera and the recording' : null);
        this.afterRecordingEnd();
        this.afterCameraChange();
        this.broadcast({ type: 'playback', playback: null });
        return true;
      },
    };
  }

  // Opens a recording in the worker; live frames and status go on meanwhile.
  async openPlayback(name, from) {
    need(!this.opening, `still opening ${this.opening && this.opening.name}; wait until it is open`);
    const file = this.folder.existing(name);
    const clean = path.basename(name);
    const st = fs.statSync(file);
    this.opening = { name: clean, sizeBytes: st.size, startedAt: Date.now() };
    this.broadcast({ type: 'opening', opening: this.opening });
    let opened;
    try {
      opened = this.worker
        ? await this.worker.call('openPlayback', file)
        : { info: this.native.openPlayback(file), timeline: condenseTimeline(this.native.getPlaybackTimeline()) };
    } catch (err) {
      // The module's message names no reason: the format library's, as the
      // list and the toolkit give it.
      const reason = (await this.refusalReason(file)) ?? this.withoutPaths(err.message, file);
      this.failed.set(clean, { size: st.size, mtimeMs: st.mtimeMs, reason });
      this.playback = null;
      this.broadcast({ type: 'playback', playback: null });
      this.broadcast({ type: 'recordings', recordings: this.listRecordings() });
      throw new Error(`${clean} did not open: ${reason}`);
    } finally {
      this.opening = null;
      this.speedSamples = [];
      this.pump.reset('playback');
      this.broadcast({ type: 'opening', opening: null });
    }
    this.failed.delete(clean);
    const { eventFilePath, ...rest } = opened.info; // the page sees names, never paths
    const known = this.meta.get(clean);
    const notes = known && known.size === st.size && known.mtimeMs === st.mtimeMs ? known.notes : undefined;
    this.meta.set(clean, { size: st.size, mtimeMs: st.mtimeMs, notes, info: {
      durationUs: rest.endTimestampUs - rest.startTimestampUs, eventCount: rest.eventCount, width: rest.width, height: rest.height,
    } });
    void eventFilePath;
    const replaced = this.playback && this.playback.name;
    this.playback = { name: clean, info: rest, timeline: opened.timeline, notes: notes || [] };
    if (!notes) this.learnNotes(clean, file, st);
    if (replaced) this.endedByOther(from, `another tab opened ${clean} in place of ${replaced}`);
    this.broadcast({ type: 'playback', playback: this.playback });
    this.broadcast({ type: 'recordings', recordings: this.listRecordings() });
    // The page's controls go by status: it gets one for the new recording
    // at once rather than at the next tick.
    this.broadcast(this.status());
    return this.playback;
  }

  // Exports [fromUs, toUs) of the open recording in the tools worker; the
  // reply names the output at once, progress and the end come as 'export'
  // messages to every tab.
  exportRange({ kind, fromUs, toUs, windowUs, colorMap }) {
    need(this.tools, 'exports are not available in this server');
    const spec = Object.prototype.hasOwnProperty.call(EXPORT_KINDS, kind) ? EXPORT_KINDS[kind] : null;
    need(spec, `kind must be one of ${Object.keys(EXPORT_KINDS).join(', ')}`);
    need(!this.exporting, `still exporting ${this.exporting && this.exporting.name}; wait until it is done`);
    need(this.playback && !this.opening, 'open a recording first');
    need(Number.isInteger(fromUs) && Number.isInteger(toUs) && fromUs >= 0 && toUs > fromUs,
      'fromUs and toUs must be whole microseconds with fromUs before toUs');
    if (windowUs !== undefined) need(Number.isInteger(windowUs) && windowUs > 0 && windowUs <= 5e6, 'windowUs must be 1 to 5000000 microseconds');
    if (colorMap !== undefined) need(typeof colorMap === 'string' && Object.prototype.hasOwnProperty.call(colorMaps, colorMap), 'unknown colour map');
    if (spec.video) need(this.ffmpeg, FFMPEG_MISSING);
    const { name, info } = this.playback;
    const startUs = info.startTimestampUs;
    const from = Math.max(fromUs, startUs);
    const to = Math.min(toUs, info.endTimestampUs + 1);
    need(to > from, 'the range lies outside the recording');
    const input = this.folder.existing(name);
    const target = this.exportName(name, from - startUs, to - startUs, spec.ending);
    const job = {
      kind: spec.kind, format: spec.format, input, fromUs: from, toUs: to,
      target: kind === 'png' ? path.join(target.path, '%06d.png') : target.path,
      periodUs: EXPORT_PERIOD_US, windowUs: windowUs || EXPORT_PERIOD_US, colorMap,
    };
    const state = { name: target.name, kind, from: name, fraction: 0, startedAt: Date.now(), state: 'running' };
    this.exporting = state;
    this.broadcast({ type: 'export', export: state });
    let sentAt = 0;
    this.tools.call('export', [job], (p) => {
      state.fraction = Math.min(1, Math.max(0, p.fraction || 0));
      const now = Date.now();
      if (now - sentAt >= EXPORT_PROGRESS_MS) {
        sentAt = now;
        this.broadcast({ type: 'export', export: state });
      }
    }).then((result) => {
      Object.assign(state, { state: 'done', fraction: 1, result });
    }, (err) => {
      Object.assign(state, { state: 'failed', error: this.withoutPaths(this.withoutPaths(err.message, target.path), input) });
    }).finally(() => {
      this.exporting = null;
      state.endedAt = Date.now();
      this.broadcast({ type: 'export', export: state });
      this.broadcast({ type: 'recordings', recordings: this.listRecordings() });
      this.broadcast({ type: 'exports', exports: this.safe(() => this.folder.listExports(), []) });
    });
    return { name: target.name };
  }

  // rec_1.250s-3.000s.mp4 from rec.brec; never an existing name.
  exportName(source, fromOffsetUs, toOffsetUs, ending) {
    const stem = source.replace(/\.[^.]*$/, '').replace(/[^A-Za-z0-9._ -]/g, '_').slice(0, 120) || 'export';
    const base = `${stem}_${(fromOffsetUs / 1e6).toFixed(3)}s-${(toOffsetUs / 1e6).toFixed(3)}s`;
    for (let i = 1; ; i++) {
      const name = `${base}${i === 1 ? '' : `-${i}`}${ending}`;
      if (!fs.existsSync(path.join(this.folder.dir, name))) return this.folder.freshOutput(name);
    }
  }

  // Why a file does not open, as the format library says it: read with the
  // recordings API in the tools worker (in this thread without one). Null
  // when the library opens it.
  async refusalReason(file) {
    try {
      if (this.tools) await this.tools.call('info', [file]);
      else require('../lib/recordings').openRecording(file).close();
      return null;
    } catch (err) {
      return this.reasonAlone(err, file);
    }
  }

  // The library's reason without its prefix: the list and the toast name
  // the file already.
  reasonAlone(err, file) {
    return this.withoutPaths(err.message, file).replace(`cannot open recording ${path.basename(file)}: `, '');
  }

  // What the format library found at open of the recording just opened (the
  // module reports none), for its card; sent when known.
  learnNotes(name, file, st) {
    if (!this.tools) return;
    this.tools.call('info', [file]).then((info) => {
      const meta = this.meta.get(name);
      if (meta && meta.size === st.size && meta.mtimeMs === st.mtimeMs) meta.notes = info.notes;
      if (!this.playback || this.playback.name !== name) return;
      this.playback.notes = info.notes;
      this.broadcast({ type: 'playback-notes', name, notes: info.notes });
    }, () => {});
  }

  // Reads in the tools worker what a file holds, once per size and
  // modification time; the list is sent again when it is known.
  probe(r) {
    if (!this.tools || this.probing.has(r.name)) return;
    let file;
    try {
      file = this.folder.existing(r.name);
    } catch {
      return;
    }
    this.probing.add(r.name);
    const key = { size: r.size, mtimeMs: r.mtimeMs };
    this.tools.call('info', [file]).then((info) => {
      this.meta.set(r.name, { ...key, notes: info.notes, info: { durationUs: info.durationUs, eventCount: info.eventCount, width: info.width, height: info.height } });
    }, (err) => {
      this.failed.set(r.name, { ...key, reason: this.reasonAlone(err, file) });
    }).finally(() => {
      this.probing.delete(r.name);
      this.broadcast({ type: 'recordings', recordings: this.safe(() => this.listRecordings(), []) });
    });
  }

  // A module message with the server's paths replaced by the names the page
  // knows.
  withoutPaths(message, file) {
    let out = String(message);
    for (const p of [file, this.folder.dir]) if (p) out = out.split(p + path.sep).join('').split(p).join(path.basename(p));
    return out;
  }

  safe(fn, fallback) {
    try {
      return fn();
    } catch {
      return fallback;
    }
  }

  // The folder's recordings with what the page marks: files that did not
  // open (until they change) and recordings still being written.
  listRecordings(now = Date.now()) {
    const list = this.folder.list();
    const names = new Set();
    for (const r of list) {
      names.add(r.name);
      const seen = this.seenSizes.get(r.name);
      if (!seen || seen.size !== r.size) this.seenSizes.set(r.name, { size: r.size, changedAt: seen ? now : 0 });
      const failed = this.failed.get(r.name);
      if (failed && (failed.size !== r.size || failed.mtimeMs !== r.mtimeMs)) this.failed.delete(r.name);
      else if (failed) r.failed = failed.reason;
      const meta = this.meta.get(r.name);
      if (meta && meta.size === r.size && meta.mtimeMs === r.mtimeMs) r.info = meta.info;
      const changedAt = this.seenSizes.get(r.name).changedAt;
      if ((this.recording && this.recording.name === r.name) || (changedAt && now - changedAt < GROWING_MS)) r.writing = true;
      else if (!r.info && !r.failed) {
        this.probe(r);
        if (this.probing.has(r.name)) r.reading = true;
      }
    }
    for (const name of this.seenSizes.keys()) if (!names.has(name)) this.seenSizes.delete(name);
    return list;
  }

  // Unique to the second, and never a name that exists.
  uniqueDefaultName(date = new Date()) {
    const base = defaultRecordingName(date).replace(/\.brec$/, '');
    for (let i = 1; ; i++) {
      const name = i === 1 ? `${base}.brec` : `${base}-${i}.brec`;
      if (!fs.existsSync(path.join(this.folder.dir, name))) return name;
    }
  }

  afterCameraChange() {
    this.broadcast({ type: 'camera', camera: this.camera, params: this.safe(() => this.native.listParams(), []) });
  }

  // `by` is the tab that ended the recording, if one did.
  afterRecordingEnd(by = null) {
    if (!this.recording) return;
    const { name, owner } = this.recording;
    this.recording = null;
    if (by && owner && owner !== by) this.notice(owner, `recording ${name} ended by another tab`);
    // The name offered so far is now taken: each page gets the next one.
    this.broadcast({ type: 'recording', recording: null, suggestedName: this.uniqueDefaultName() });
    this.broadcast({ type: 'recordings', recordings: this.listRecordings() });
  }

  // Tells every tab but `from` that their work was ended by it.
  endedByOther(from, text) {
    if (!text || !from) return;
    for (const ws of this.sockets.keys()) if (ws !== from) this.notice(ws, text);
  }

  notice(ws, text) {
    this.send(ws, { type: 'notice', text });
  }

  recordingState() {
    if (!this.recording) return null;
    const st = fs.statSync(this.recording.path, { throwIfNoEntry: false });
    return { name: this.recording.name, elapsedMs: Date.now() - this.recording.startedAt, sizeBytes: st ? st.size : 0 };
  }

  // ------------------------------------------------------------ sockets
  attach(ws) {
    const client = this.pump.add(ws);
    const sock = { ws, client, overSince: 0, paused: false };
    this.sockets.set(ws, sock);
    ws.on('message', (data, isBinary) => this.onMessage(ws, client, data, isBinary));
    ws.on('close', () => {
      this.pump.remove(client);
      this.sockets.delete(ws);
      if (this.recording && this.recording.owner === ws) this.recording.owner = null;
    });
    ws.on('error', () => {});
    this.send(ws, {
      type: 'hello',
      cameras: this.safe(() => this.native.listCameras(), []),
      camera: this.camera,
      params: this.safe(() => this.native.listParams(), []),
      recordings: this.listRecordings(),
      recording: this.recordingState(),
      playback: this.playback,
      opening: this.opening,
      rateHistory: this.rateHistory,
      status: this.status(),
      suggestedName: this.uniqueDefaultName(),
      startMode: this.startMode,
      exports: this.safe(() => this.folder.listExports(), []),
      exporting: this.exporting,
      ffmpeg: this.ffmpeg,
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
    const fail = (err) => this.send(ws, { type: 'reply', id, ok: false, error: err && err.message ? err.message : String(err) });
    try {
      if (this.opening && PLAYBACK_COMMANDS.has(msg.type)) {
        throw new Error(`still opening ${this.opening.name}; wait until it is open`);
      }
      const result = handler(msg, ws);
      if (result && typeof result.then === 'function') {
        result.then((r) => this.send(ws, { type: 'reply', id, ok: true, result: r === undefined ? null : r }), fail);
      } else {
        this.send(ws, { type: 'reply', id, ok: true, result: result === undefined ? null : result });
      }
    } catch (err) {
      fail(err);
    }
  }

  // Sends one message unless the socket is over its bound; returns whether
  // it went. A socket over its bound is no longer read (its requests wait in
  // the kernel) until it drains, and sweep() closes it if it does not.
  trySend(sock, data, binary = false, now = Date.now()) {
    if (!sock) return false;
    const { ws } = sock;
    if (ws.readyState !== 1) return false;
    // Once over, nothing more (not even a small message that would still
    // fit) until sweep() finds it drained.
    if (sock.overSince) return false;
    const buffered = ws.bufferedAmount;
    if (buffered > 0 && buffered + data.length > this.maxSocketBytes) {
      this.overBound(sock, now);
      return false;
    }
    ws.send(data, { binary });
    if (ws.bufferedAmount > this.maxSocketBytes) this.overBound(sock, now);
    return true;
  }

  overBound(sock, now) {
    if (!sock.overSince) sock.overSince = now;
    if (!sock.paused) {
      sock.paused = true;
      sock.ws.pause();
    }
  }

  // Sockets back under half their bound are read again; those over it for
  // too long are closed.
  sweep(now = Date.now()) {
    for (const sock of this.sockets.values()) {
      if (!sock.overSince) continue;
      const { ws } = sock;
      if (ws.bufferedAmount <= this.maxSocketBytes / 2) {
        sock.overSince = 0;
        sock.paused = false;
        ws.resume();
      } else if (now - sock.overSince >= this.overBoundCloseMs) {
        this.log.warn(`brevoxa viewer: closing a tab that does not read (${ws.bufferedAmount} bytes unsent)`);
        this.sockets.delete(ws);
        this.pump.remove(sock.client);
        ws.terminate();
      }
    }
  }

  send(ws, obj) {
    return this.trySend(this.sockets.get(ws), JSON.stringify(obj));
  }

  broadcast(obj) {
    const text = JSON.stringify(obj);
    for (const sock of this.sockets.values()) this.trySend(sock, text);
  }

  // While an open runs, the playback area is locked by the worker's scan:
  // its status is not asked for (the call would wait for the whole scan).
  status(now = Date.now()) {
    const live = this.safe(() => this.native.getStatus(), null);
    const playback = this.opening ? null : this.safe(() => this.native.getPlaybackStatus(), null);
    let measuredSpeed = null;
    if (playback && playback.playing) {
      this.speedSamples.push([now, playback.currentTimestampUs]);
      while (this.speedSamples.length > 2 && this.speedSamples[0][0] < now - 2000) this.speedSamples.shift();
      const [t0, c0] = this.speedSamples[0];
      if (now - t0 >= 400 && playback.currentTimestampUs >= c0) measuredSpeed = (playback.currentTimestampUs - c0) / ((now - t0) * 1000);
    } else {
      this.speedSamples = [];
    }
    return { type: 'status', time: now, live, playback, measuredSpeed, opening: this.opening, recording: this.recordingState() };
  }

  statusTick(now = Date.now()) {
    this.sweep(now);
    const status = this.status(now);
    if (status.live) {
      this.rateHistory.push([status.time, status.live.eventsMeps]);
      while (this.rateHistory.length && this.rateHistory[0][0] < status.time - RATE_HISTORY_MS) this.rateHistory.shift();
      // A recording may end without a stopRecording from us (stopLive, a
      // camera closed by another program).
      if (this.recording && !status.live.recording) this.afterRecordingEnd();
    }
    if (this.sockets.size === 0) return;
    const text = JSON.stringify(status);
    for (const sock of this.sockets.values()) {
      if (sock.ws.bufferedAmount < STALLED_BYTES) this.trySend(sock, text, false, now);
    }
  }

  // Files that grow (a recording of another program, a copy) are marked
  // while they grow: the list is sent again when it changes, and so is the
  // list of exported frames and videos (a video copied in shows up).
  folderTick(now = Date.now()) {
    if (this.sockets.size === 0) return;
    const text = JSON.stringify(this.safe(() => this.listRecordings(now), []));
    if (text !== this.lastListText) {
      this.lastListText = text;
      this.broadcast({ type: 'recordings', recordings: JSON.parse(text) });
    }
    const exports = JSON.stringify(this.safe(() => this.folder.listExports(), []));
    if (exports !== this.lastExportsText) {
      this.lastExportsText = exports;
      this.broadcast({ type: 'exports', exports: JSON.parse(exports) });
    }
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

// A folder of exported frames as one uncompressed tar archive (NAME.tar,
// the frames under NAME/), written as it is sent.
function tarHeader(name, size, mtimeMs) {
  const h = Buffer.alloc(512);
  const field = (text, at, len) => h.write(text, at, len, 'latin1');
  const octal = (n, len) => n.toString(8).padStart(len - 1, '0');
  field(name, 0, 100);
  field('0000644\0', 100, 8);
  field('0000000\0', 108, 8);
  field('0000000\0', 116, 8);
  field(`${octal(size, 12)}\0`, 124, 12);
  field(`${octal(Math.floor(mtimeMs / 1000), 12)}\0`, 136, 12);
  field('        ', 148, 8);
  field('0', 156, 1);
  field('ustar\0' + '00', 257, 8);
  let sum = 0;
  for (const b of h) sum += b;
  field(`${octal(sum, 7)}\0 `, 148, 8);
  return h;
}

function tarSize(frames) {
  return frames.reduce((a, f) => a + 512 + Math.ceil(f.size / 512) * 512, 0) + 1024;
}

function serveFrames(entry, req, res) {
  const prefix = Buffer.byteLength(entry.name) < 90 ? `${entry.name}/` : '';
  res.writeHead(200, {
    'content-type': 'application/x-tar',
    'content-length': tarSize(entry.frames),
    'content-disposition': `attachment; filename*=UTF-8''${encodeURIComponent(`${entry.name}.tar`)}`,
    'cache-control': 'no-store',
    'x-content-type-options': 'nosniff',
  });
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  (async () => {
    for (const f of entry.frames) {
      const data = await fs.promises.readFile(path.join(entry.path, f.name));
      // The listed size goes into the header: a frame changed since is cut
      // or padded to it, so the length sent stays the one announced.
      const body = Buffer.alloc(Math.ceil(f.size / 512) * 512);
      data.copy(body, 0, 0, Math.min(data.length, f.size));
      if (!res.write(tarHeader(`${prefix}${f.name}`.slice(0, 99), f.size, Date.now())) || !res.write(body)) {
        await new Promise((resolve) => res.once('drain', resolve));
      }
    }
    res.end(Buffer.alloc(1024));
  })().catch(() => res.destroy());
}

// A recording as a download, by its name in the folder.
function serveRecording(folder, encoded, req, res) {
  let file;
  let name;
  try {
    name = decodeURIComponent(encoded);
    if (name.toLowerCase().endsWith(FRAMES_SUFFIX)) {
      serveFrames(folder.existingFrames(name), req, res);
      return;
    }
    file = folder.existing(name);
  } catch (err) {
    res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' }).end(`${err instanceof URIError ? 'bad name' : err.message}\n`);
    return;
  }
  const st = fs.statSync(file);
  res.writeHead(200, {
    'content-type': 'application/octet-stream',
    'content-length': st.size,
    'content-disposition': `attachment; filename*=UTF-8''${encodeURIComponent(name)}`,
    'cache-control': 'no-store',
    'x-content-type-options': 'nosniff',
  });
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  const stream = fs.createReadStream(file);
  stream.on('error', () => res.destroy());
  stream.pipe(res);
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

  const server = http.createServer((req, res) => {
    if (!hosts.has(String(req.headers.host || '').toLowerCase())) {
      res.writeHead(421, { 'content-type': 'text/plain' }).end('unknown host\n');
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { allow: 'GET, HEAD', 'content-type': 'text/plain' }).end('method not allowed\n');
      return;
    }
    const pathname = new URL(req.url, 'http://x').pathname;
    if (pathname.startsWith('/recordings/')) {
      serveRecording(viewer.folder, pathname.slice('/recordings/'.length), req, res);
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
  });

  // One message of a tab per turn of the event loop: a tab that floods
  // requests cannot hold the frame pump and the other tabs back.
  const wss = new WebSocketServer({
    noServer: true, maxPayload: MAX_MESSAGE_BYTES, perMessageDeflate: false, allowSynchronousEvents: false,
  });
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
    movedFrom: actualPort !== firstPort && firstPort !== 0 ? firstPort : null,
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

const USAGE = `usage: npm start -- [--port N] [--recordings DIR] [--host ADDRESS] [--no-live] [--open NAME]
  --port N          port to listen on (default 8080; the next free one if taken)
  --recordings DIR  folder for recordings (default ./recordings, created if absent)
  --host ADDRESS    address to listen on (default 127.0.0.1)
  --no-live         do not open and start the first camera at start
  --open NAME       open the recording NAME of the recordings folder at start and show it`;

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
        const text = takeValue();
        const v = /^\d{1,5}$/.test(text) ? Number(text) : NaN;
        if (!(v <= 65535)) throw new Error('--port needs a number from 0 to 65535');
        opts.port = v;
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
