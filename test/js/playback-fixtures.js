'use strict';
// Fixture recordings for the playback suites: events on a regular grid of
// time, each on its own pixel, so a frame shows exactly which events it holds.
const path = require('node:path');
const { sim } = require('./helpers');

// Event k: t = fromUs + k * stepUs (up to toUs), pixel (k % width,
// floor(k / width) % height), polarity k % 2.
function gridEvents({ fromUs, toUs, stepUs = 1000, width = 100, height = 80 }) {
  const count = Math.floor((toUs - fromUs) / stepUs) + 1;
  const flat = new Float64Array(count * 4);
  for (let k = 0; k < count; k++) {
    flat[4 * k] = fromUs + k * stepUs;
    flat[4 * k + 1] = k % width;
    flat[4 * k + 2] = Math.floor(k / width) % height;
    flat[4 * k + 3] = k % 2;
  }
  return flat;
}

function writeGrid(dir, name, { fromUs, toUs, stepUs = 1000, width = 100, height = 80, triggers = [], ...rest }) {
  const file = path.join(dir, name);
  sim.writeFixtureRecording(file, {
    width, height, events: gridEvents({ fromUs, toUs, stepUs, width, height }), triggers, ...rest,
  });
  return file;
}

// Indices of the grid events shown in a frame, in pixel order.
function shownEvents(frame) {
  const bytes = new Uint8Array(frame.buffer);
  const shown = [];
  for (let i = 0; i < bytes.length; i++) if (bytes[i] !== 0) shown.push(i);
  return shown;
}

// Grid events of [fromUs, fromUs + lengthUs) as pixel indices.
function expectedShown({ fromUs, lengthUs, gridFromUs, stepUs = 1000 }) {
  const shown = [];
  for (let t = Math.ceil((fromUs - gridFromUs) / stepUs) * stepUs + gridFromUs; t < fromUs + lengthUs; t += stepUs) {
    shown.push((t - gridFromUs) / stepUs);
  }
  return shown;
}

module.exports = { gridEvents, writeGrid, shownEvents, expectedShown };
