'use strict';
// The polarity-to-RGBA helper shared by the viewer page and applications.
const test = require('node:test');
const assert = require('node:assert/strict');
const { colorMaps, decayColorTable, polarityToRgba } = require('../../lib/frame-colors');

test('each pixel value takes its colour map entry; other bytes count as no event', () => {
  const frame = new Uint8Array([0, 1, 2, 7, 255, 2]);
  for (const [name, map] of Object.entries(colorMaps)) {
    const expected = [map.none, map.off, map.on, map.none, map.none, map.on].flatMap((c) => [...c, 255]);
    assert.deepEqual([...polarityToRgba(frame, 3, 2, { colorMap: name })], expected, name);
    assert.deepEqual([...polarityToRgba(frame.buffer, 3, 2, { colorMap: name })], expected, `${name}, ArrayBuffer`);
    // An output that is not 4-byte aligned takes the byte-wise path.
    const out = new Uint8Array(1 + 24).subarray(1);
    polarityToRgba(frame, 3, 2, { colorMap: name, out });
    assert.deepEqual([...out], expected, `${name}, unaligned output`);
  }
});

test('a frame shorter than its size, a small output or an unknown map is refused', () => {
  assert.throws(() => polarityToRgba(new Uint8Array(5), 3, 2), /holds 5 bytes, 3x2 needs 6/);
  assert.throws(() => polarityToRgba(new Uint8Array(6), 3, 2, { out: new Uint8Array(23) }), /too small/);
  assert.throws(() => polarityToRgba(new Uint8Array(6), 3, 2, { colorMap: 'nope' }), /unknown colour map/);
});

test('a decay frame blends each polarity\'s colour into the background by its level', () => {
  const frame = new Uint8Array([0, 127, 255, 128, 64, 128 + 64]);
  for (const [name, map] of Object.entries(colorMaps)) {
    const mix = (rgb, level) => rgb.map((c, i) => Math.round(map.none[i] + (c - map.none[i]) * level));
    const expected = [map.none, map.off, map.on, map.none, mix(map.off, 64 / 127), mix(map.on, 64 / 127)]
      .flatMap((c) => [...c, 255]);
    const rgba = polarityToRgba(frame, 3, 2, { table: decayColorTable(name) });
    assert.deepEqual([...rgba], expected, name);
  }
});
