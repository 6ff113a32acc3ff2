'use strict';
// The test addon's AEDAT 4.0 writer, checked by a small decoder of the
// uncompressed variant written here from the public description.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { sim, tempDir } = require('./helpers');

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
  let offset = 18 + header.length;
  const end = tablePosition >= 0 ? tablePosition : bytes.length;
  while (offset + 8 <= end) {
    const size = bytes.readInt32LE(offset + 4);
    const fb = bytes.subarray(offset + 12, offset + 8 + size); // past the size prefix
    const id = fb.subarray(4, 8).toString();
    const vec = deref(fb, field(fb, deref(fb, 0), 0));
    const n = fb.readUInt32LE(vec);
    for (let i = 0; i < n; i++) {
      if (id === 'EVTS') {
        const e = vec + 4 + 16 * i;
        events.push([Number(fb.readBigInt64LE(e)), fb.readInt16LE(e + 8), fb.readInt16LE(e + 10), fb[e + 12]]);
      } else if (id === 'TRIG') {
        const t = deref(fb, vec + 4 + 4 * i);
        triggers.push([Number(fb.readBigInt64LE(field(fb, t, 0))), fb.readInt8(field(fb, t, 1))]);
      }
    }
    offset += 8 + size;
  }
  return { compression, tablePosition, info, events, triggers };
}

test('writeAedat4Recording writes events, triggers and the sensor size as AEDAT 4.0', () => {
  const dir = tempDir();
  try {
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
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
