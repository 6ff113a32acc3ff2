'use strict';
// The recordings folder: the only place the viewer writes to or opens files
// from. The page names a recording by its file name alone; every name is
// checked here and resolved inside the folder, links included.
const fs = require('node:fs');
const path = require('node:path');

const EXTENSION = '.brec';
// What the list shows: every format the readers take, by its usual name.
const LISTED = [EXTENSION, '.aedat4', '.aedat', '.txt', '.csv', '.npy', '.npz', '.h5', '.hdf5', '.bin'];
const MAX_NAME_BYTES = 200;
// The names exports of events get (exports.js: exportName).
const EVENTS_EXPORT = /_\d+\.\d{3}s-\d+\.\d{3}s(?:-\d+)?\.(?:aedat4|csv)$/i;

class RecordingsFolder {
  constructor(dir) {
    fs.mkdirSync(dir, { recursive: true });
    this.dir = fs.realpathSync(dir);
  }

  // Checks a bare file name; returns it (with the extension added when
  // `complete` is set and it lacks one) or throws a readable error.
  checkName(name, { complete = false } = {}) {
    if (typeof name !== 'string' || name.trim() === '') throw new Error('a recording name is required');
    let clean = name.trim();
    if (/[/\\]/.test(clean)) throw new Error('a recording name must not contain path separators');
    if (clean === '.' || clean === '..' || clean.includes('..')) throw new Error('a recording name must not contain ".."');
    // eslint-disable-next-line no-control-regex
    if (/[\x00-\x1f\x7f]/.test(clean)) throw new Error('a recording name must not contain control characters');
    if (clean.startsWith('.')) throw new Error('a recording name must not start with "."');
    // New names keep to characters every file system and shell takes as
    // they are; existing files of any name can still be opened.
    if (complete && !/^[A-Za-z0-9._ -]+$/.test(clean)) {
      throw new Error('a new recording name may use only letters A-Z and a-z, digits, space, ".", "_" and "-"');
    }
    if (complete && !clean.toLowerCase().endsWith(EXTENSION)) clean += EXTENSION;
    if (Buffer.byteLength(clean) > MAX_NAME_BYTES) throw new Error('a recording name is too long');
    return clean;
  }

  // Path of an existing recording, after following links: it must stay a
  // regular file directly inside the folder.
  existing(name) {
    const clean = this.checkName(name);
    const full = path.join(this.dir, clean);
    let real;
    try {
      real = fs.realpathSync(full);
    } catch {
      throw new Error(`no recording named ${clean}`);
    }
    if (path.dirname(real) !== this.dir) throw new Error(`${clean} leads outside the recordings folder`);
    if (!fs.statSync(real).isFile()) throw new Error(`${clean} is not a file`);
    return real;
  }

  // Path for a new recording. An existing entry of that name (file, folder
  // or link, dangling or not) is never overwritten.
  fresh(name) {
    const clean = this.checkName(name, { complete: true });
    const full = path.join(this.dir, clean);
    let taken = true;
    try {
      fs.lstatSync(full);
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
      taken = false;
    }
    if (taken) throw new Error(`a recording named ${clean} already exists`);
    return { name: clean, path: full };
  }

  // Path for a new export (a file, or a folder of frames) under a portable
  // name with its own extension; an existing entry is never overwritten.
  freshOutput(name) {
    const clean = this.checkName(name);
    if (!/^[A-Za-z0-9._ -]+$/.test(clean)) {
      throw new Error('an export name may use only letters A-Z and a-z, digits, space, ".", "_" and "-"');
    }
    if (Buffer.byteLength(clean) > MAX_NAME_BYTES) throw new Error('an export name is too long');
    const full = path.join(this.dir, clean);
    if (fs.lstatSync(full, { throwIfNoEntry: false })) throw new Error(`${clean} already exists`);
    return { name: clean, path: full };
  }

  // Exports: videos, folders of PNG frames (named …-png) and events in
  // another format under the names exports give them (rec_1.250s-3.000s.csv;
  // those are recordings too): { name, kind, size, mtimeMs, frames? },
  // newest first.
  listExports() {
    const out = [];
    for (const entry of fs.readdirSync(this.dir, { withFileTypes: true })) {
      if (entry.name.startsWith('.')) continue;
      const lower = entry.name.toLowerCase();
      const kind = !entry.isFile() ? null : lower.endsWith('.mp4') || lower.endsWith('.webm') ? 'video'
        : EVENTS_EXPORT.test(entry.name) ? 'events' : null;
      if (kind) {
        const st = fs.statSync(path.join(this.dir, entry.name), { throwIfNoEntry: false });
        if (st) out.push({ name: entry.name, kind, size: st.size, mtimeMs: st.mtimeMs });
      } else if (entry.isDirectory() && lower.endsWith(FRAMES_SUFFIX)) {
        const full = path.join(this.dir, entry.name);
        const frames = framesIn(full);
        const st = fs.statSync(full);
        out.push({ name: entry.name, kind: 'frames', frames: frames.length, size: frames.reduce((a, f) => a + f.size, 0), mtimeMs: st.mtimeMs });
      }
    }
    out.sort((a, b) => b.mtimeMs - a.mtimeMs || a.name.localeCompare(b.name));
    return out;
  }

  // The frames folder of that name, checked as recordings are.
  existingFrames(name) {
    const clean = this.checkName(name);
    if (!clean.toLowerCase().endsWith(FRAMES_SUFFIX)) throw new Error(`no frames named ${clean}`);
    const full = path.join(this.dir, clean);
    const st = fs.lstatSync(full, { throwIfNoEntry: false });
    if (!st || !st.isDirectory()) throw new Error(`no frames named ${clean}`);
    return { name: clean, path: full, frames: framesIn(full) };
  }

  // Deletes a recording (a link: the link only). Returns its name.
  remove(name) {
    const clean = this.checkName(name);
    this.existing(clean);
    fs.unlinkSync(path.join(this.dir, clean));
    return clean;
  }

  // The folder's recordings, newest first: { name, size, mtimeMs }.
  list() {
    const out = [];
    for (const entry of fs.readdirSync(this.dir, { withFileTypes: true })) {
      if (entry.name.startsWith('.') || !LISTED.some((e) => entry.name.toLowerCase().endsWith(e))) continue;
      let real;
      try {
        real = this.existing(entry.name);
      } catch {
        continue;
      }
      const st = fs.statSync(real, { throwIfNoEntry: false });
      if (st) out.push({ name: entry.name, size: st.size, mtimeMs: st.mtimeMs });
    }
    out.sort((a, b) => b.mtimeMs - a.mtimeMs || a.name.localeCompare(b.name));
    return out;
  }
}

const FRAMES_SUFFIX = '-png';

// The PNG files directly in a frames folder, in name order (no links).
function framesIn(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (!entry.isFile() || !entry.name.toLowerCase().endsWith('.png')) continue;
    out.push({ name: entry.name, size: fs.statSync(path.join(dir, entry.name)).size });
  }
  return out.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

// A default name for a new recording from the local time: rec-20240131-142501.
function defaultRecordingName(date = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `rec-${date.getFullYear()}${p(date.getMonth() + 1)}${p(date.getDate())}-` +
    `${p(date.getHours())}${p(date.getMinutes())}${p(date.getSeconds())}${EXTENSION}`;
}

module.exports = { RecordingsFolder, defaultRecordingName, EXTENSION, FRAMES_SUFFIX };
