'use strict';
// The viewer's state, shared by every tab: the camera it opened, the
// recording being made, the recording open for playback (and one being
// opened), and what is known of the folder's files. Commands (commands.js)
// change it; every change is broadcast to the tabs (sockets.js) it concerns.
const fs = require('node:fs');
const path = require('node:path');

const { FramePump } = require('./frames');
const { RecordingsFolder, defaultRecordingName } = require('./recordings');
const { condenseTimeline } = require('./timeline');
const { Tabs, readMessage } = require('./sockets');
const { commandTable, runCommand, need } = require('./commands');
const { Exports } = require('./exports');
const { PlaybackStreams, streamCommands } = require('./streams');
const { filterChain, paramsSignature } = require('./filter-chain');
const { LivePicture } = require('./live-picture');

const RATE_HISTORY_MS = 60000;
// A file whose size changed this recently counts as still being written.
const GROWING_MS = 2000;

class Viewer {
  constructor(native, { recordingsDir, log = console, worker = null, tools = null, ffmpeg = false, maxSocketBytes, overBoundCloseMs }) {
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
    this.camera = null;         // description of the camera the viewer opened
    this.recording = null;      // { name, path, startedAt, owner }
    this.playback = null;       // { name, info, timeline }
    this.playbackOwner = null;  // the tab that opened it, while it is connected
    this.opening = null;        // { name, sizeBytes, startedAt } while an open runs in the worker
    this.startMode = 'live';    // the mode a new page starts in ('playback' after --open)
    this.failed = new Map();    // name -> { size, mtimeMs, reason }: files that did not open
    this.seenSizes = new Map(); // name -> { size, changedAt }
    this.meta = new Map();      // name -> { size, mtimeMs, info }: what an open found, while the file is unchanged
    this.speedSamples = [];     // [wall ms, cursor µs] while playing
    this.rateHistory = [];      // [time ms, Mev/s]
    this.paramsSeen = paramsSignature([]); // the listing every tab was last sent
    this.tabs = new Tabs({ log, maxSocketBytes, overBoundCloseMs, onDrop: (sock) => this.pump.remove(sock.client) });
    this.pump = new FramePump(native, {
      onError: (err) => this.log.warn(`brevoxa viewer: frame query failed: ${err.message}`),
      send: (ws, msg) => this.tabs.sendTo(ws, msg, true),
      skip: (kind) => kind === 'playback' && !!this.opening,
    });
    this.exports = new Exports(this);
    this.streams = new PlaybackStreams(this);
    this.livePicture = new LivePicture(this);
    this.livePicture.apply();
    this.commands = { ...commandTable(this), ...streamCommands(this) };
  }

  // Opens a recording in the worker; live frames and status go on meanwhile.
  // The recording another connected tab opened is replaced only when asked
  // (`replace`): otherwise the refusal (code 'playback-owned') lets the page
  // ask its user first.
  async openPlayback(name, from, { replace = false } = {}) {
    need(!this.opening, `still opening ${this.opening && this.opening.name}; wait until it is open`);
    const owner = this.playbackOwner;
    if (this.playback && from && owner && owner !== from && this.tabs.sockets.has(owner) && !replace) {
      const err = new Error(`another tab is playing ${this.playback.name}`);
      err.code = 'playback-owned';
      err.detail = { playing: this.playback.name };
      throw err;
    }
    const file = this.folder.existing(name);
    const clean = path.basename(name);
    const st = fs.statSync(file);
    this.opening = { name: clean, sizeBytes: st.size, startedAt: Date.now() };
    this.broadcast({ type: 'opening', opening: this.opening });
    let opened;
    // With a tools worker the timeline comes from the file's index there,
    // beside the open, and is made exact afterwards (refineTimeline).
    // Its open reads a file without an index whole: the tabs see how far.
    const opening = this.opening;
    const onProgress = ({ fraction }) => {
      if (this.opening !== opening || !(fraction >= (opening.fraction ?? 0) + 0.01)) return;
      opening.fraction = fraction;
      this.broadcast({ type: 'opening', opening });
    };
    const indexed = this.tools ? this.tools.call('timeline', [file, false], onProgress).catch(() => null) : null;
    try {
      if (this.worker) opened = await this.worker.call('openPlayback', file, { timeline: !this.tools });
      else opened = { info: this.native.openPlayback(file), timeline: this.tools ? null : condenseTimeline(this.native.getPlaybackTimeline()) };
      if (this.tools) opened.timeline = (await indexed) || { bins: { t: [], c: [] }, triggers: [], exact: false };
    } catch (err) {
      // The module's message names no reason: the format library's, as the
      // list and the toolkit give it.
      const reason = (await this.refusalReason(file)) ?? this.withoutPaths(err.message, file);
      this.failed.set(clean, { size: st.size, mtimeMs: st.mtimeMs, reason });
      this.playback = null;
      this.playbackOwner = null;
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
    const same = known && known.size === st.size && known.mtimeMs === st.mtimeMs;
    const notes = same ? known.notes : undefined;
    const sides = same ? known.sides : undefined; // its IMU and frame counts
    this.meta.set(clean, { size: st.size, mtimeMs: st.mtimeMs, notes, sides, info: {
      durationUs: rest.endTimestampUs - rest.startTimestampUs, eventCount: rest.eventCount, width: rest.width, height: rest.height,
    } });
    void eventFilePath;
    const replaced = this.playback && this.playback.name;
    this.playback = { name: clean, info: rest, timeline: opened.timeline, notes: notes || [] };
    this.playbackOwner = from || null;
    if (!notes) this.learnNotes(clean, file, st);
    this.streams.learn(clean, file, sides);
    if (this.tools && opened.timeline.exact !== true) this.refineTimeline(this.playback, file);
    if (replaced) this.endedByOther(from, `another tab opened ${clean} in place of ${replaced}`);
    this.broadcast({ type: 'playback', playback: this.playback });
    this.broadcast({ type: 'recordings', recordings: this.listRecordings() });
    // The page's controls go by status: it gets one for the new recording
    // at once rather than at the next tick.
    this.broadcast(this.status());
    return this.playback;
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

  // The exact timeline of the recording just opened, made in the tools
  // worker after its first frame; sent to the tabs, with the work's
  // progress, while that recording stays open.
  refineTimeline(playback, file) {
    const current = () => this.playback === playback;
    this.tools.call('timeline', [file, true], ({ fraction }) => {
      if (current()) this.broadcast({ type: 'timeline-progress', name: playback.name, fraction });
    }).then((timeline) => {
      if (!current() || !timeline) return;
      playback.timeline = timeline;
      this.broadcast({ type: 'playback-timeline', name: playback.name, timeline });
    }, (err) => {
      if (current()) this.log.warn(`brevoxa viewer: the timeline of ${playback.name} stays as its index gives it: ${this.withoutPaths(err.message, file)}`);
    });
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
      this.meta.set(r.name, { ...key, notes: info.notes, sides: { imuCount: info.imuCount, frameCount: info.frameCount }, info: { durationUs: info.durationUs, eventCount: info.eventCount, width: info.width, height: info.height } });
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
    // What was learnt of a file that is gone (deleted, renamed outside).
    for (const map of [this.meta, this.failed]) for (const name of map.keys()) if (!names.has(name)) map.delete(name);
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
    for (const ws of this.tabs.others(from)) this.notice(ws, text);
  }

  notice(ws, text) {
    this.send(ws, { type: 'notice', text });
  }

  recordingState() {
    if (!this.recording) return null;
    const st = fs.statSync(this.recording.path, { throwIfNoEntry: false });
    return { name: this.recording.name, elapsedMs: Date.now() - this.recording.startedAt, sizeBytes: st ? st.size : 0 };
  }

  // Forgets what was known of a file (it was deleted).
  forget(name) {
    this.meta.delete(name);
    this.failed.delete(name);
  }

  // ------------------------------------------------------------ tabs
  attach(ws) {
    const client = this.pump.add(ws);
    this.tabs.add(ws, client, {
      onMessage: (data, isBinary) => this.onMessage(ws, data, isBinary),
      onClose: () => {
        this.pump.remove(client);
        if (this.recording && this.recording.owner === ws) this.recording.owner = null;
        if (this.playbackOwner === ws) this.playbackOwner = null;
        this.livePicture.forget(ws);
      },
    });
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
      exporting: this.exports.running,
      ffmpeg: this.ffmpeg,
      liveAccumulation: this.livePicture.settings,
    });
  }

  onMessage(ws, data, isBinary) {
    const { msg, error } = readMessage(data, isBinary);
    if (error) {
      this.send(ws, { type: 'error', error });
      return;
    }
    runCommand(this, ws, msg);
  }

  send(ws, obj) {
    return this.tabs.send(ws, obj);
  }

  broadcast(obj) {
    if (Array.isArray(obj.params)) this.paramsSeen = paramsSignature(obj.params);
    this.tabs.broadcast(obj);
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
    const params = this.safe(() => this.native.listParams(), []);
    this.listedParams = params;
    return { type: 'status', time: now, live, playback, measuredSpeed, opening: this.opening, recording: this.recordingState(), filters: filterChain(params) };
  }

  // Values the camera changes itself (a hot pixel mask learnt, a mask
  // count) or that another program set reach the pages' panels; the
  // removed counts go with the status.
  followParams(params) {
    if (paramsSignature(params) !== this.paramsSeen) this.broadcast({ type: 'params', params });
  }

  statusTick(now = Date.now()) {
    this.tabs.sweep(now);
    this.livePicture.tick(now);
    const status = this.status(now);
    if (status.live) {
      this.rateHistory.push([status.time, status.live.eventsMeps]);
      while (this.rateHistory.length && this.rateHistory[0][0] < status.time - RATE_HISTORY_MS) this.rateHistory.shift();
      // A recording may end without a stopRecording from us (stopLive, a
      // camera closed by another program).
      if (this.recording && !status.live.recording) this.afterRecordingEnd();
    }
    if (this.tabs.size === 0) return;
    this.followParams(this.listedParams);
    this.tabs.sendToReaders(status, now);
  }

  // Files that grow (a recording of another program, a copy) are marked
  // while they grow: the list is sent again when it changes, and so is the
  // list of exports (a video copied in shows up).
  folderTick(now = Date.now()) {
    if (this.tabs.size === 0) return;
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

module.exports = { Viewer };
