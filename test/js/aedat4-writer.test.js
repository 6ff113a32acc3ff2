'use strict';
// The test addon's AEDAT 4.0 writer, checked by a small decoder of the
// uncompressed variant written here from the public description.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { sim, tempDir } = require('./helpers');
const { createRecording } = require('../../lib/recordings');

// Field f of the FlatBuffers table at pos: its absolute offset, or 0.
function field(buf, pos, f) {
  const vtable = pos - buf.readInt32LE(pos);
  const slot = 4 + 2 * f;
  if (slot + 2 > buf.readUInt16LE(vtable)) return 0;
  const at = buf.readUInt16LE(vtable + slot);
  return at ? pos + at : 0;
}
const deref = (buf, pos) => pos + buf.readUInt32LE(pos);

function decode(file) {
  const bytes = fs.readFileSync(file);
  assert.strictEqual(bytes.subarray(0, 14).toString('latin1'), '#!AER-DAT4.0\r\n');
  const header = bytes.subarray(18, 18 + bytes.readUInt32LE(14));
  assert.strictEqual(header.subarray(4, 8).toString(), 'IOHE');
  const root = deref(header, 0);
  const compression = header.readInt32LE(field(header, root, 0));
  const tablePosition = Number(header.readBigInt64LE(field(header, root, 1)));
  const infoAt = deref(header, field(header, root, 2));
  const info = header.subarray(infoAt + 4, infoAt + 4 + header.readUInt32LE(infoAt)).toString();
  const events = [];
  const triggers = [];
  const packets = []; // in file order: { id, t: the times of its elements }
  let offset = 18 + header.length;
  const end = tablePosition >= 0 ? tablePosition : bytes.length;
  while (offset + 8 <= end) {
    const size = bytes.readInt32LE(offset + 4);
    const fb = bytes.subarray(offset + 12, offset + 8 + size); // past the size prefix
    const id = fb.subarray(4, 8).toString();
    const vec = deref(fb, field(fb, deref(fb, 0), 0));
    const n = fb.readUInt32LE(vec);
    const packet = { id, t: [] };
    packets.push(packet);
    for (let i = 0; i < n; i++) {
      if (id === 'EVTS') {
        const e = vec + 4 + 16 * i;
        events.push([Number(fb.readBigInt64LE(e)), fb.readInt16LE(e + 8), fb.readInt16LE(e + 10), fb[e + 12]]);
        packet.t.push(events.at(-1)[0]);
      } else if (id === 'TRIG') {
        const t = deref(fb, vec + 4 + 4 * i);
        triggers.push([Number(fb.readBigInt64LE(field(fb, t, 0))), fb.readInt8(field(fb, t, 1))]);
        packet.t.push(triggers.at(-1)[0]);
      }
    }
    offset += 8 + size;
  }
  return { compression, tablePosition, info, events, triggers, packets };
}

test('writeAedat4Recording writes events, triggers and the sensor size as AEDAT 4.0', (t) => {
  const dir = tempDir(t);
  const t0 = 1633953690975950;
  const events = [];
  for (let i = 0; i < 25000; i++) events.push([t0 + Math.floor(i / 3), i % 346, (i * 7) % 260, i % 2]);
  const triggers = [[1, t0 + 10, 0], [0, t0 + 20, 0], [1, t0 + 30, 1]];
  for (const withFooter of [true, false]) {
    const file = path.join(dir, `w${withFooter}.aedat4`);
    sim.writeAedat4Recording(file, { width: 346, height: 260, events, triggers, withFooter }, 'none');
    const d = decode(file);
    assert.strictEqual(d.compression, 0);
    assert.strictEqual(d.tablePosition > 0, withFooter);
    assert.match(d.info, /<attr key="sizeX" type="int">346<\/attr>/);
    assert.match(d.info, /<attr key="sizeY" type="int">260<\/attr>/);
    assert.deepStrictEqual(d.events, events);
    assert.deepStrictEqual(d.triggers, [[t0 + 10, 1], [t0 + 20, 2], [t0 + 30, 4]]);
  }
  for (const compression of ['lz4', 'zstd']) {
    const file = path.join(dir, `${compression}.aedat4`);
    sim.writeAedat4Recording(file, { width: 346, height: 260, events }, compression);
    assert.ok(fs.statSync(file).size < 25000 * 16);
  }
  assert.throws(() => sim.writeAedat4Recording(path.join(dir, 'x.aedat4'), { events }, 'gzip'), /compression must be/);
  assert.throws(() => sim.writeAedat4Recording(path.join(dir, 'y.aedat4'), { triggers: [[1, 5, 3]] }),
    /trigger channels 0/);
});

// What a reader walking the packets in file order (as DV's do) meets: each
// pulse before every event packet that starts after it, and after every
// event packet that ends before it.
function pulsesOutOfPlace(packets) {
  const wrong = [];
  packets.forEach((a, i) => packets.forEach((b, j) => {
    if (a.id !== 'TRIG' || b.id !== 'EVTS') return;
    for (const t of a.t) {
      if (j < i && t < b.t[0]) wrong.push(`pulse ${t} after events from ${b.t[0]}`);
      if (j > i && t > b.t.at(-1)) wrong.push(`pulse ${t} before events up to ${b.t.at(-1)}`);
    }
  }));
  return wrong;
}

test('trigger packets come before the event packets they precede and after those before them', (t) => {
  const dir = tempDir(t);
  const t0 = 1633953690975950;
  const n = 35000;
  const events = Array.from({ length: n }, (_, i) => [t0 + 10 + i, i % 346, i % 260, i % 2]);
  // Before the first event, inside the second packet, after the last.
  const pulses = [t0, t0 + 10 + 15000, t0 + 10 + n + 5];
  const viaSim = path.join(dir, 'sim.aedat4');
  sim.writeAedat4Recording(viaSim, { width: 346, height: 260, events, triggers: pulses.map((t) => [1, t, 0]) }, 'none');
  // The recordings API, in two chunks, each with the pulses of its span.
  const viaApi = path.join(dir, 'api.aedat4');
  const w = createRecording(viaApi, { width: 346, height: 260, format: 'aedat4', compression: 'none' });
  const half = 20000;
  for (const [from, to, chunkPulses] of [[0, half, pulses.slice(0, 2)], [half, n, pulses.slice(2)]]) {
    const part = events.slice(from, to);
    w.append({
      t: part.map((e) => e[0]), x: part.map((e) => e[1]), y: part.map((e) => e[2]), p: part.map((e) => e[3]),
      triggers: { t: chunkPulses, id: chunkPulses.map(() => 0), p: chunkPulses.map(() => 1) },
    });
  }
  w.close();
  for (const file of [viaSim, viaApi]) {
    const d = decode(file);
    assert.deepStrictEqual(d.triggers.map((t) => t[0]), pulses, file);
    assert.strictEqual(d.events.length, n, file);
    assert.deepStrictEqual(pulsesOutOfPlace(d.packets), [], file);
  }
});
