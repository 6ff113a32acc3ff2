'use strict';
// What the recordings API reads by default: every event and every trigger
// pulse, also pulses before the first event or after the last, each pulse
// in exactly one chunk.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

const { root, tempDir } = require('./helpers');
const { openRecording, createRecording } = require('../../lib/recordings');
const { exportEvents, parseTime } = require('../../lib/export');

const EPOCH = 1633953690975950;

// 3000 events from EPOCH, 1000 of them at one instant; pulses at t = 0 (a
// trigger input that fired as recording began), inside the dense instant,
// and after the last event.
function withPulses(file, format) {
  const n = 3000;
  const t = Float64Array.from({ length: n }, (_, i) => EPOCH + (i < 1000 ? i : i < 2000 ? 1000 : i - 999));
  const x = Uint16Array.from({ length: n }, (_, i) => i % 64);
  const pulses = [0, EPOCH + 1000, EPOCH + 1000, EPOCH + 5000];
  const w = createRecording(file, { width: 64, height: 64, format });
  w.append({ t, x, y: x, p: x.map((v) => v & 1), triggers: { t: pulses, id: [0, 0, 1, 0], p: [1, 0, 1, 0] } });
  w.close();
  return { events: n, pulses };
}

async function walk(rec, options) {
  let events = 0;
  const pulses = [];
  for await (const chunk of rec.chunks(options)) {
    events += chunk.t.length;
    pulses.push(...chunk.triggers.t);
  }
  return { events, pulses };
}

test('reads and chunk walks cover pulses outside the events, each pulse once', async (t) => {
  const dir = tempDir(t);
  for (const format of ['brevoxa', 'aedat4']) {
    const file = path.join(dir, `pulses.${format}`);
    const made = withPulses(file, format);
    const rec = openRecording(file);
    try {
      assert.deepStrictEqual([rec.startUs, rec.endUs, rec.spanStartUs, rec.spanEndUs], [EPOCH, EPOCH + 2000, 0, EPOCH + 5000], format);
      const all = rec.readWindow();
      assert.deepStrictEqual([all.t.length, Array.from(all.triggers.t)], [made.events, made.pulses], format);
      for (const maxEvents of [1, 700, undefined]) {
        assert.deepStrictEqual(await walk(rec, { maxEvents }), made, `${format}, maxEvents ${maxEvents}`);
      }
      // An explicit range still cuts exactly.
      assert.deepStrictEqual(await walk(rec, { fromUs: EPOCH + 1000, toUs: EPOCH + 1001, maxEvents: 1 }),
        { events: 1000, pulses: [EPOCH + 1000, EPOCH + 1000] }, format);
    } finally {
      rec.close();
    }
  }
});

test('convert and cut keep the pulses outside the events, also of a file of pulses only', async (t) => {
  const dir = tempDir(t);
  const source = path.join(dir, 'pulses.brec');
  const made = withPulses(source, 'brevoxa');
  // jAER's header fixture: three pulses at 606348324 us and no events.
  const jaer = path.join(root, 'test', 'fixtures', 'real', 'jaer_davis240c_header.aedat');
  const cases = [
    [source, {}, made.pulses, made.events],
    [source, { from: parseTime('500us', 'from') }, [EPOCH + 1000, EPOCH + 1000, EPOCH + 5000], made.events - 500],
    [jaer, {}, [606348324, 606348324, 606348324], 0],
  ];
  for (const [i, [input, range, pulses, events]] of cases.entries()) {
    for (const format of ['brevoxa', 'aedat4']) {
      const target = path.join(dir, `out-${i}.${format}`);
      const done = await exportEvents({ input, target, format, ...range });
      assert.deepStrictEqual([done.written, done.pulses], [events, pulses.length], `${input} ${format}`);
      const rec = openRecording(target);
      try {
        assert.deepStrictEqual(Array.from(rec.readWindow().triggers.t), pulses, `${input} ${format}`);
      } finally {
        rec.close();
      }
    }
  }
});
