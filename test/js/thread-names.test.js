'use strict';
// The driver's and the module's threads carry names, so a debugger and
// top -H tell them apart: bvx-sdk-<n> per camera handle, bvx-writer per
// recording, bvx-playback for the playback clock.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { native, sim, tempDir, waitFor } = require('./helpers');
const { writeGrid } = require('./playback-fixtures');

const taskDir = '/proc/self/task';
const threadNames = () => fs.readdirSync(taskDir).map((id) => {
  try {
    return fs.readFileSync(path.join(taskDir, id, 'comm'), 'utf8').trim();
  } catch {
    return '';  // the thread ended meanwhile
  }
});

test.after(() => native.shutdown());

test('camera handle, recording writer and playback clock threads are named', {
  skip: fs.existsSync(taskDir) ? false : 'no /proc/self/task on this system',
}, async (t) => {
  const dir = tempDir(t, 'brevoxa-thread-names-');
  try {
    native.shutdown();
    sim.resetWorld();
    sim.setSimulatedCameras([]);
    const serial = sim.attachScriptedCamera({ serial: 'NAMES-1', width: 16, height: 8 });
    native.openCamera(serial);
    assert.equal(native.startRecording(path.join(dir, 'named.brec')), true);
    native.openPlayback(writeGrid(dir, 'grid.brec', { fromUs: 0, toUs: 10000000, stepUs: 10000 }));
    native.setPlaybackState('play');
    const names = await waitFor(() => {
      const now = threadNames();
      return now.includes('bvx-playback') && now.includes('bvx-writer') && now.some((n) => /^bvx-sdk-\d+$/.test(n))
        ? now : null;
    }, { what: 'the named threads' });
    assert.ok(names.filter((n) => /^bvx-sdk-\d+$/.test(n)).length >= 1, names.join(', '));
  } finally {
    native.shutdown();
  }
});
