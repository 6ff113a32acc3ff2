'use strict';
// Open to first frame of a recording in the viewer's path, against the
// recording's size: the module's openPlayback (first frame) with the
// timeline from the file's index (recordingTimeline, as the viewer's tools
// worker makes it beside the open), then the exact timeline the page gets
// afterwards; against the former path, openPlayback with the module's scan
// of the whole file for its timeline (getPlaybackTimeline, the same scan).
// Our own format at 50 and 2 M events/s of recording time (bins of 1.7 M
// and of 67 K events), in the OS temp folder (read warm, from the page
// cache). BREVOXA_PLAYBACK_OPEN_EVENTS: the sizes, comma-separated (default
// 1e7,1e8,1e9); BREVOXA_PLAYBACK_OPEN_RATES: the rates (default 50e6,2e6).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { native } = require('../test/js/helpers');
const { createRecording, recordingTimeline } = require('../lib/recordings');
const { condenseTimeline } = require('../viewer/timeline');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevoxa-playback-open-bench-'));
const sizes = (process.env.BREVOXA_PLAYBACK_OPEN_EVENTS || '1e7,1e8,1e9').split(',').map(Number);
const rates = (process.env.BREVOXA_PLAYBACK_OPEN_RATES || '50e6,2e6').split(',').map(Number);

function write(file, n, rate) {
  const perUs = rate / 1e6;
  const w = createRecording(file, { format: 'brevoxa', width: 1280, height: 720 });
  const chunk = 1 << 20;
  const t = new Float64Array(chunk), x = new Uint16Array(chunk), y = new Uint16Array(chunk), p = new Uint8Array(chunk);
  let seed = 12345;
  for (let at = 0; at < n; at += chunk) {
    const k = Math.min(chunk, n - at);
    for (let i = 0; i < k; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      t[i] = Math.floor((at + i) / perUs);
      x[i] = seed % 1280;
      y[i] = (seed >>> 11) % 720;
      p[i] = seed >>> 31;
    }
    w.append(k === chunk ? { t, x, y, p } : { t: t.subarray(0, k), x: x.subarray(0, k), y: y.subarray(0, k), p: p.subarray(0, k) });
  }
  w.close();
}

const ms = (a, b) => Number(b - a) / 1e6;
const now = () => process.hrtime.bigint();

async function measure(file) {
  // After: the first frame and the index's timeline, then the exact one.
  const t0 = now();
  const indexed = recordingTimeline(file);
  const info = native.openPlayback(file);
  const framed = now();
  const index = await indexed;
  const first = now();
  const exact = await recordingTimeline(file, { exact: true });
  const refined = now();
  native.shutdown();
  // Before: openPlayback with the scan for the timeline.
  const b0 = now();
  native.openPlayback(file);
  const old = condenseTimeline(native.getPlaybackTimeline());
  const b1 = now();
  native.shutdown();
  const sum = (c) => c.reduce((a, v) => a + v, 0);
  const same = old.bins.c.length === exact.c.length && old.bins.c.every((c, i) => c === exact.c[i]);
  return {
    info, openMs: ms(t0, framed), firstMs: ms(t0, first), exactMs: ms(first, refined), beforeMs: ms(b0, b1),
    bins: index.t.length, indexSum: sum(index.c), same,
  };
}

(async () => {
  try {
    for (const rate of rates) for (const n of sizes) {
      const file = path.join(dir, `open-${n}-${rate}.brec`);
      write(file, n, rate);
      const bytes = fs.statSync(file).size;
      await measure(file); // page cache warm, pools started
      const runs = [await measure(file), await measure(file)];
      const best = (k) => Math.min(...runs.map((r) => r[k]));
      const r = runs[0];
      console.log(
        `playback-open.bench ${(n / 1e6).toFixed(0).padStart(5)} M events at ${rate / 1e6} Mev/s (${(bytes / 1048576).toFixed(0)} MiB, ${r.bins} bins): ` +
          `first frame with the index's timeline ${best('firstMs').toFixed(1)} ms (openPlayback ${best('openMs').toFixed(1)} ms), ` +
          `exact timeline after it ${best('exactMs').toFixed(0)} ms; before: openPlayback with the scan ${best('beforeMs').toFixed(0)} ms; ` +
          `exact equals the scan: ${r.same ? 'yes' : 'NO'}, index sum ${r.indexSum === r.info.eventCount ? 'equals' : 'DIFFERS FROM'} the count`,
      );
      fs.rmSync(file);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
})();
