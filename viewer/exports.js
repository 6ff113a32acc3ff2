'use strict';
// Exports of a marked range of the open recording, one at a time, in the
// tools worker: frames (a folder of PNGs, or a video through ffmpeg) or
// events (a recording of another format). Every tab follows the job through
// 'export' messages: running with its fraction done, then done or failed.
const fs = require('node:fs');
const path = require('node:path');

const { FRAMES_SUFFIX } = require('./recordings');
const { FFMPEG_MISSING, DEFAULT_PERIOD_US: EXPORT_PERIOD_US } = require('../lib/export');
const { colorMaps } = require('../lib/frame-colors');
const { need } = require('./commands');

// What a marked range exports to, by the name's ending.
const EXPORT_KINDS = {
  png: { kind: 'frames', ending: FRAMES_SUFFIX },
  mp4: { kind: 'frames', ending: '.mp4', video: true },
  webm: { kind: 'frames', ending: '.webm', video: true },
  aedat4: { kind: 'events', ending: '.aedat4', format: 'aedat4' },
  csv: { kind: 'events', ending: '.csv', format: 'csv' },
};
const EXPORT_PROGRESS_MS = 200;

// rec_1.250s-3.000s.mp4 from rec.brec; never an existing name.
function exportName(folder, source, fromOffsetUs, toOffsetUs, ending) {
  const stem = source.replace(/\.[^.]*$/, '').replace(/[^A-Za-z0-9._ -]/g, '_').slice(0, 120) || 'export';
  const base = `${stem}_${(fromOffsetUs / 1e6).toFixed(3)}s-${(toOffsetUs / 1e6).toFixed(3)}s`;
  for (let i = 1; ; i++) {
    const name = `${base}${i === 1 ? '' : `-${i}`}${ending}`;
    if (!fs.existsSync(path.join(folder.dir, name))) return folder.freshOutput(name);
  }
}

// The range asked for, checked, as the tools worker's job and the output's
// name in the folder.
function exportKind(kind) {
  const known = Object.prototype.hasOwnProperty.call(EXPORT_KINDS, kind) ? EXPORT_KINDS[kind] : null;
  need(known, `kind must be one of ${Object.keys(EXPORT_KINDS).join(', ')}`);
  return known;
}

function exportJob(v, what, { kind, fromUs, toUs, windowUs, colorMap, frames }) {
  need(v.playback && !v.opening, 'open a recording first');
  need(Number.isInteger(fromUs) && Number.isInteger(toUs) && fromUs >= 0 && toUs > fromUs,
    'fromUs and toUs must be whole microseconds with fromUs before toUs');
  if (windowUs !== undefined) need(Number.isInteger(windowUs) && windowUs > 0 && windowUs <= 5e6, 'windowUs must be 1 to 5000000 microseconds');
  if (colorMap !== undefined) need(typeof colorMap === 'string' && Object.prototype.hasOwnProperty.call(colorMaps, colorMap), 'unknown colour map');
  if (what.video) need(v.ffmpeg, FFMPEG_MISSING);
  if (frames !== undefined) need(typeof frames === 'boolean', 'frames must be true or false');
  if (frames) need(what.kind === 'frames', 'the recording\'s frames go under the events of a PNG sequence or a video only');
  const { name, info } = v.playback;
  const startUs = info.startTimestampUs;
  const from = Math.max(fromUs, startUs);
  const to = Math.min(toUs, info.endTimestampUs + 1);
  need(to > from, 'the range lies outside the recording');
  const input = v.folder.existing(name);
  const target = exportName(v.folder, name, from - startUs, to - startUs, what.ending);
  const job = {
    kind: what.kind, format: what.format, input, fromUs: from, toUs: to,
    target: kind === 'png' ? path.join(target.path, '%06d.png') : target.path,
    periodUs: EXPORT_PERIOD_US, windowUs: windowUs || EXPORT_PERIOD_US, colorMap, frames: frames === true,
  };
  return { job, input, target };
}

class Exports {
  constructor(viewer) {
    this.viewer = viewer;
    this.running = null; // { name, kind, from, fraction, startedAt, state } while an export runs
  }

  // Exports [fromUs, toUs) of the open recording; the reply names the
  // output at once, progress and the end come as 'export' messages.
  start(msg) {
    const v = this.viewer;
    need(v.tools, 'exports are not available in this server');
    const what = exportKind(msg.kind);
    need(!this.running, `still exporting ${this.running && this.running.name}; wait until it is done`);
    const { job, input, target } = exportJob(v, what, msg);
    const state = { name: target.name, kind: msg.kind, from: v.playback.name, fraction: 0, startedAt: Date.now(), state: 'running' };
    this.running = state;
    v.broadcast({ type: 'export', export: state });
    let sentAt = 0;
    v.tools.call('export', [job], (p) => {
      state.fraction = Math.min(1, Math.max(0, p.fraction || 0));
      const now = Date.now();
      if (now - sentAt >= EXPORT_PROGRESS_MS) {
        sentAt = now;
        v.broadcast({ type: 'export', export: state });
      }
    }).then((result) => {
      Object.assign(state, { state: 'done', fraction: 1, result });
    }, (err) => {
      Object.assign(state, { state: 'failed', error: v.withoutPaths(v.withoutPaths(err.message, target.path), input) });
    }).finally(() => {
      this.running = null;
      state.endedAt = Date.now();
      v.broadcast({ type: 'export', export: state });
      v.broadcast({ type: 'recordings', recordings: v.listRecordings() });
      v.broadcast({ type: 'exports', exports: v.safe(() => v.folder.listExports(), []) });
    });
    return { name: target.name };
  }
}

module.exports = { Exports, exportName, EXPORT_KINDS };
