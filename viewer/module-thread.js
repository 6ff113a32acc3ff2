'use strict';
// The module worker's thread (see module-worker.js): opens recordings for
// playback, with their timeline, while the server's thread goes on.
const { workerData } = require('node:worker_threads');

const { condenseTimeline } = require('./timeline');
const { serveCalls } = require('./worker-client');

const native = require(workerData.modulePath);

serveCalls({
  // The timeline is read here too when asked for (it is large); a server
  // with a tools worker has it made there from the file's index instead,
  // as the module would scan a large recording whole for it.
  openPlayback(file, { timeline = true } = {}) {
    const info = native.openPlayback(file, undefined, { deferTimeline: !timeline });
    return { info, timeline: timeline ? condenseTimeline(native.getPlaybackTimeline()) : null };
  },
  shutdown: () => native.shutdown(),
  // Reads the shown frame's window again: as long as the window is.
  playbackPixelInfo: (x, y) => native.getPlaybackPixelInfo(x, y),
  ping: () => true,
});
