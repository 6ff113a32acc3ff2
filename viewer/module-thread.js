'use strict';
// The module worker's thread (see module-worker.js): opens recordings for
// playback, with their timeline, while the server's thread goes on.
const { workerData } = require('node:worker_threads');

const { condenseTimeline } = require('./timeline');
const { serveCalls } = require('./worker-client');

const native = require(workerData.modulePath);

serveCalls({
  // The timeline is read here too: it is large, and the open is not done
  // for the page until the page can draw it.
  openPlayback(file) {
    const info = native.openPlayback(file);
    return { info, timeline: condenseTimeline(native.getPlaybackTimeline()) };
  },
  shutdown: () => native.shutdown(),
  // Reads the shown frame's window again: as long as the window is.
  playbackPixelInfo: (x, y) => native.getPlaybackPixelInfo(x, y),
  ping: () => true,
});
