'use strict';
// The commands a tab sends, by the message's type. Each gets the message
// and the sending tab (a WebSocket) and returns a result or a promise of
// one; a throw is the reply's error. `v` is the Viewer whose state they
// change.

function need(cond, message) {
  if (!cond) throw new Error(message);
}
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// Commands that use the playback area; while an open runs in the worker
// (holding the playback lock for its whole scan) they are refused.
const PLAYBACK_COMMANDS = new Set([
  'setPlaybackState', 'seekPlayback', 'stepPlaybackFrame', 'setPlaybackSpeed', 'setPlaybackAccumulation',
  'playbackPixelInfo',
]);

const streaming = (v) => v.safe(() => v.native.getStatus().streaming, false);

// Which frames a tab is sent: 'live', 'playback' or none.
function frameCommands(v) {
  return {
    watch({ kind }, from) {
      const watched = kind === 'live' || kind === 'playback' ? kind : null;
      v.pump.watch(v.tabs.sockets.get(from).client, watched);
      return watched;
    },
  };
}

function cameraCommands(v) {
  const n = v.native;
  return {
    listCameras: () => n.listCameras(),

    openCamera({ serial }, from) {
      need(typeof serial === 'string' && serial !== '', 'openCamera needs a serial');
      const wasStreaming = streaming(v);
      v.camera = null;
      try {
        v.camera = n.openCamera(serial);
      } finally {
        v.pump.reset('live');
        v.endedByOther(from, wasStreaming ? `camera ${serial} was opened by another tab; the stream that ran ended` : null);
        v.afterRecordingEnd();
        v.afterCameraChange();
      }
      return v.camera;
    },

    closeCamera(msg, from) {
      const had = v.camera;
      n.closeCamera();
      v.camera = null;
      v.pump.reset('live');
      v.endedByOther(from, had ? `the camera was closed by another tab` : null);
      v.afterRecordingEnd();
      v.afterCameraChange();
      return true;
    },

    startLive() {
      const started = n.startLive();
      v.pump.reset('live');
      return started;
    },

    stopLive(msg, from) {
      const wasStreaming = streaming(v);
      try {
        return n.stopLive();
      } finally {
        v.pump.reset('live');
        v.endedByOther(from, wasStreaming ? 'the live stream was stopped by another tab' : null);
        v.afterRecordingEnd();
      }
    },

    // Releases the camera and the recording, as the module does at exit.
    async shutdown(msg, from) {
      const had = v.camera || v.playback || v.recording;
      if (v.worker) await v.worker.call('shutdown');
      else n.shutdown();
      v.camera = null;
      v.playback = null;
      v.playbackOwner = null;
      v.pump.reset('live');
      v.pump.reset('playback');
      v.endedByOther(from, had ? 'another tab released the camera and the recording' : null);
      v.livePicture.apply();
      v.afterRecordingEnd();
      v.afterCameraChange();
      v.broadcast({ type: 'playback', playback: null });
      return true;
    },
  };
}

function recordingCommands(v) {
  const n = v.native;
  return {
    startRecording({ name }, from) {
      need(!v.recording, `already recording to ${v.recording && v.recording.name}`);
      const target = v.folder.fresh(name === undefined || name === '' ? v.uniqueDefaultName() : name);
      const wasStreaming = streaming(v);
      const started = n.startRecording(target.path);
      if (!wasStreaming) v.pump.reset('live');
      need(started, `the camera refused to record to ${target.name}`);
      v.recording = { name: target.name, path: target.path, startedAt: Date.now(), owner: from };
      v.broadcast({ type: 'recording', recording: v.recordingState(), suggestedName: v.uniqueDefaultName() });
      return { name: target.name };
    },

    stopRecording(msg, from) {
      n.stopRecording();
      v.afterRecordingEnd(from);
      return true;
    },
  };
}

function parameterCommands(v) {
  const n = v.native;
  // Every tab sees the parameters as they now are; the sender also learns
  // whether the camera took its change.
  const changed = (accepted) => {
    const params = n.listParams();
    v.broadcast({ type: 'params', params });
    return { accepted, params };
  };
  return {
    listParams: () => n.listParams(),

    setParam({ name, value }) {
      need(typeof name === 'string' && name !== '', 'setParam needs a parameter name');
      need(isNum(value) || typeof value === 'boolean' || typeof value === 'string',
        'setParam needs a number, boolean or string value');
      return changed(n.setParam(name, value));
    },

    // The region of interest in one go, in an order that every step keeps
    // inside the sensor: to the corner, then the size, then the place.
    setRegion({ x, y, width, height }) {
      const int = (k) => Number.isInteger(k) && k >= 0;
      need(int(x) && int(y) && int(width) && int(height) && width > 0 && height > 0,
        'setRegion needs whole numbers x, y, width and height');
      const steps = [['roi.x', 0], ['roi.y', 0], ['roi.width', width], ['roi.height', height], ['roi.x', x], ['roi.y', y],
        ['roi.enabled', true]];
      let accepted = true;
      for (const [name, value] of steps) accepted = n.setParam(name, value) && accepted;
      return changed(accepted);
    },

    clearRegion: () => changed(n.setParam('roi.enabled', false)),
  };
}

function playbackCommands(v) {
  const n = v.native;
  return {
    openPlayback: ({ name, replace }, from) => v.openPlayback(name, from, { replace: replace === true }),

    setPlaybackState({ state, positionUs }) {
      need(['play', 'pause', 'stop'].includes(state), 'state must be "play", "pause" or "stop"');
      if (positionUs !== undefined) need(isNum(positionUs) && positionUs >= 0, 'positionUs must be a time in microseconds');
      v.speedSamples = [];
      return positionUs === undefined ? n.setPlaybackState(state) : n.setPlaybackState(state, positionUs);
    },

    // Moves the cursor without changing play/pause; a recording at rest
    // stays at the new position rather than going back to its start.
    seekPlayback({ positionUs }) {
      need(isNum(positionUs) && positionUs >= 0, 'positionUs must be a time in microseconds');
      const playing = n.getPlaybackStatus().playing;
      v.speedSamples = [];
      return n.setPlaybackState(playing ? 'play' : 'pause', positionUs);
    },

    stepPlaybackFrame({ direction }) {
      need(isNum(direction), 'direction must be a number');
      return n.stepPlaybackFrame(direction);
    },

    setPlaybackSpeed({ speed }) {
      need(isNum(speed) && speed > 0, 'speed must be a positive number');
      v.speedSamples = [];
      return n.setPlaybackSpeed(speed);
    },

    // At rest the frame is drawn again with the new window, starting where
    // the shown one started (the page's playhead), so the picture (and
    // Save PNG) match the control and a window changed there and back
    // leaves the playhead where it was. The shown frame ends at its stamp
    // and spans what was read for it, cut at the recording's end.
    setPlaybackAccumulation({ windowUs }) {
      need(isNum(windowUs) && windowUs > 0, 'windowUs must be a positive number of microseconds');
      const s = n.getPlaybackStatus();
      const done = n.setPlaybackAccumulation(windowUs);
      if (s.loaded && !s.playing) {
        n.setPlaybackState('pause', Math.max(s.startTimestampUs, s.currentTimestampUs - s.effectiveAccumulationUs));
      }
      return done;
    },
  };
}

function fileCommands(v) {
  return {
    listRecordings: () => v.listRecordings(),

    deleteRecording({ name }) {
      const clean = v.folder.checkName(name);
      need(!(v.recording && v.recording.name === clean), `${clean} is being recorded; stop the recording first`);
      need(!(v.opening && v.opening.name === clean), `${clean} is being opened`);
      need(!(v.playback && v.playback.name === clean), `${clean} is open for playback; open another recording first`);
      v.folder.remove(clean);
      v.forget(clean);
      v.broadcast({ type: 'recordings', recordings: v.listRecordings() });
      return { name: clean };
    },

    listExports: () => v.folder.listExports(),
    exportRange: (msg) => v.exports.start(msg),
  };
}

function commandTable(v) {
  return {
    ...frameCommands(v), ...cameraCommands(v), ...recordingCommands(v),
    ...parameterCommands(v), ...playbackCommands(v), ...fileCommands(v),
    ...v.livePicture.commands(),
  };
}

// Runs a tab's command and sends the reply ({ type: 'reply', id, ok, result
// or error }) when it is done.
function runCommand(v, ws, msg) {
  const id = typeof msg.id === 'number' || typeof msg.id === 'string' ? msg.id : null;
  const reply = (r) => v.send(ws, { type: 'reply', id, ok: true, result: r === undefined ? null : r });
  // A refusal with a code (and what it concerns) lets the page ask its
  // user rather than show the message.
  const fail = (err) => v.send(ws, {
    type: 'reply', id, ok: false, error: err && err.message ? err.message : String(err),
    ...(err && typeof err.code === 'string' && err.detail ? { code: err.code, detail: err.detail } : {}),
  });
  const handler = Object.prototype.hasOwnProperty.call(v.commands, msg.type) ? v.commands[msg.type] : null;
  if (!handler) {
    fail(new Error(`unknown message type: ${String(msg.type).slice(0, 60)}`));
    return;
  }
  try {
    if (v.opening && PLAYBACK_COMMANDS.has(msg.type)) {
      throw new Error(`still opening ${v.opening.name}; wait until it is open`);
    }
    const result = handler(msg, ws);
    if (result && typeof result.then === 'function') result.then(reply, fail);
    else reply(result);
  } catch (err) {
    fail(err);
  }
}

module.exports = { commandTable, runCommand, need, isNum };
