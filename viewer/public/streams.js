// The open recording's other streams: its grey frames drawn under the
// events (GreyFrames asks the server for the frame at the picture's time
// only when the picture leaves the span of the frame it holds) and its IMU
// samples plotted under the timeline, on the timeline's time axis
// (ImuPlot).
import { greyToSensor } from '/lib/frame-colors.js';

function fromBase64(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Follows the playback picture's time with the recording's frame at it (the
// last whose time is at or before it). request(atUs, have) asks the server;
// onChange(frame | null) gets the frame to draw under the events, its grey
// bytes at the sensor's size, or null before the first frame.
export class GreyFrames {
  constructor({ request, onChange }) {
    this.request = request;
    this.onChange = onChange;
    this.reset(0, 0);
  }

  // A new recording (or none): width x height is its sensor.
  reset(width, height) {
    this.width = width;
    this.height = height;
    this.have = null;       // { index, count, t, exposureStartUs, exposureEndUs, grey } or null
    this.span = null;       // [fromUs, untilUs) the frame held (or none) holds for
    this.asking = false;
    this.wanted = null;     // a time met while a request was out
    this.retryAt = 0;       // after a refusal (frames still being read), not before this
    this.generation = (this.generation || 0) + 1;
  }

  holds(atUs) {
    const s = this.span;
    return !!s && (s.fromUs === null || atUs >= s.fromUs) && (s.untilUs === null || atUs < s.untilUs);
  }

  follow(atUs) {
    if (!Number.isFinite(atUs) || this.holds(atUs) || performance.now() < this.retryAt) return;
    if (this.asking) {
      this.wanted = atUs;
      return;
    }
    this.ask(atUs);
  }

  async ask(atUs) {
    const generation = this.generation;
    this.asking = true;
    let r = null;
    try {
      // A reply lost to a tab over its bound must not stop the following.
      r = await Promise.race([this.request(atUs, this.have ? this.have.index : -1),
        new Promise((resolve, reject) => setTimeout(() => reject(new Error('no reply')), 10000))]);
    } catch {
      r = null;
    }
    if (generation !== this.generation) return;
    this.asking = false;
    if (!r) this.retryAt = performance.now() + 1000;
    if (r) {
      this.span = { fromUs: r.fromUs, untilUs: r.untilUs };
      if (r.index < 0) {
        this.have = null;
        this.onChange(null);
      } else if (r.pixels !== undefined) {
        let grey = null;
        try {
          grey = greyToSensor(fromBase64(r.pixels), r.width, r.height, this.width, this.height);
        } catch {
          // A frame that does not decode is drawn as none, and asked again later.
          this.span = null;
          this.retryAt = performance.now() + 1000;
        }
        this.have = grey && { index: r.index, count: r.count, t: r.t, exposureStartUs: r.exposureStartUs, exposureEndUs: r.exposureEndUs, grey };
        this.onChange(this.have);
      }
    }
    const next = this.wanted;
    this.wanted = null;
    if (next !== null && r) this.follow(next);
  }
}

const CHANNELS = [
  { key: 'ax', label: 'x', color: '#ff7a6b' }, { key: 'ay', label: 'y', color: '#3ecf8e' }, { key: 'az', label: 'z', color: '#6aa2ff' },
  { key: 'gx', label: 'x', color: '#ff7a6b' }, { key: 'gy', label: 'y', color: '#3ecf8e' }, { key: 'gz', label: 'z', color: '#6aa2ff' },
];
const PANELS = [
  { title: 'accelerometer', unit: 'g', keys: CHANNELS.slice(0, 3) },
  { title: 'gyroscope', unit: '°/s', keys: CHANNELS.slice(3) },
];
const AXIS = '#7d869a';

const tick = (v) => {
  const a = Math.abs(v);
  return a >= 100 ? v.toFixed(0) : a >= 10 ? v.toFixed(1) : v.toFixed(2);
};

// The IMU samples (reduced by the server: per column its time and each
// channel's min and max) as two panels, accelerometer and gyroscope, three
// lines each, over the timeline's view with its cursor. It watches the
// timeline for a new view or cursor once per animation frame while shown.
// A view zoomed in past the whole recording's columns is asked for again
// (fetchRange(fromUs, toUs)), folded over the view alone.
export class ImuPlot {
  constructor(canvas, timeline, fetchRange = null) {
    this.canvas = canvas;
    this.timeline = timeline;
    this.fetchRange = fetchRange;
    this.imu = null;
    this.detail = null;   // { fromUs, toUs, imu } of a zoomed view
    this.asked = null;    // the view last asked for
    this.askTimer = null;
    this.drawnKey = '';
    const loop = () => {
      if (this.imu && this.canvas.clientWidth) this.update();
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
  }

  // imu: { count, t, min, max } or null for none.
  set(imu) {
    this.imu = imu && imu.t.length ? imu : null;
    this.detail = null;
    this.asked = null;
    this.generation = (this.generation || 0) + 1;
    this.canvas.hidden = !this.imu;
    this.canvas.dataset.samples = String(this.imu ? imu.count : 0);
    this.canvas.dataset.columns = String(this.imu ? imu.t.length : 0);
    this.ranges = this.imu ? PANELS.map((p) => {
      let lo = Infinity;
      let hi = -Infinity;
      for (const c of p.keys) {
        for (const v of imu.min[c.key]) lo = Math.min(lo, v);
        for (const v of imu.max[c.key]) hi = Math.max(hi, v);
      }
      const pad = Math.max((hi - lo) * 0.08, 1e-3);
      return [lo - pad, hi + pad];
    }) : null;
    if (this.imu) {
      this.canvas.setAttribute('aria-label', `IMU: ${imu.count} samples; accelerometer in g and gyroscope in degrees per second, x, y and z`);
    }
    this.drawnKey = '';
  }

  update() {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(this.canvas.clientWidth * dpr));
    const h = Math.max(1, Math.round(this.canvas.clientHeight * dpr));
    const tl = this.timeline;
    const at = tl.dragUs ?? tl.cursorUs;
    const key = `${w}x${h} ${tl.viewFrom} ${tl.viewTo} ${at}`;
    if (key === this.drawnKey) return;
    this.drawnKey = key;
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
    }
    const detail = this.detail && tl.viewFrom >= this.detail.fromUs && tl.viewTo <= this.detail.toUs ? this.detail.imu : null;
    this.canvas.dataset.detail = detail ? '1' : '0';
    this.draw(detail || this.imu, w, h, dpr, tl.viewFrom, tl.viewTo, at);
    this.askDetail(tl.viewFrom, tl.viewTo, w);
  }

  // The whole recording's columns under the view, fewer than a third of
  // the plot's pixel columns, and samples lost to the folding: the view is
  // asked for once it has rested a moment.
  askDetail(from, to, w) {
    const imu = this.imu;
    if (!this.fetchRange || imu.count <= imu.t.length) return;
    let under = 0;
    for (const t of imu.t) if (t >= from && t <= to) under++;
    const wanted = under < w / 3 && !(this.detail && from >= this.detail.fromUs && to <= this.detail.toUs);
    const key = `${from} ${to}`;
    if (!wanted || this.asked === key) return;
    this.asked = key;
    clearTimeout(this.askTimer);
    const generation = this.generation;
    this.askTimer = setTimeout(() => {
      this.fetchRange(Math.floor(from), Math.ceil(to) + 1).then((part) => {
        if (generation !== this.generation || !part || !part.t.length) return;
        this.detail = { fromUs: Math.floor(from), toUs: Math.ceil(to) + 1, imu: part };
        this.drawnKey = '';
      }, () => {});
    }, 250);
  }

  draw(imu, w, h, dpr, from, to, at) {
    const ctx = this.canvas.getContext('2d');
    ctx.clearRect(0, 0, w, h);
    const span = to - from;
    if (!(span > 0)) return;
    const X = (t) => ((t - from) / span) * (w - 1);
    const gap = Math.round(4 * dpr);
    const panelH = Math.floor((h - gap) / 2);
    const { t } = imu;
    ctx.font = `${10 * dpr}px ui-monospace, monospace`;
    ctx.textBaseline = 'middle';
    const header = Math.round(14 * dpr);
    PANELS.forEach((panel, pi) => {
      const head = pi * (panelH + gap);
      const top = head + header;
      const plotH = panelH - header;
      const [lo, hi] = this.ranges[pi];
      const Y = (v) => top + plotH - ((v - lo) / (hi - lo)) * plotH;
      ctx.save();
      ctx.beginPath();
      ctx.rect(0, top, w, plotH);
      ctx.clip();
      if (lo < 0 && hi > 0) {
        ctx.fillStyle = 'rgba(125, 134, 154, 0.25)';
        ctx.fillRect(0, Math.round(Y(0)), w, 1);
      }
      ctx.lineWidth = Math.max(1, dpr);
      for (const c of panel.keys) {
        const mins = imu.min[c.key];
        const maxs = imu.max[c.key];
        ctx.strokeStyle = c.color;
        ctx.beginPath();
        // Columns that fall on one pixel column are merged: its min and max.
        let col = null;
        let cMin = 0;
        let cMax = 0;
        let started = false;
        const flush = () => {
          if (col === null) return;
          if (!started) ctx.moveTo(col, Y(cMax));
          else ctx.lineTo(col, Y(cMax));
          ctx.lineTo(col, Y(cMin));
          started = true;
        };
        for (let i = 0; i < t.length; i++) {
          if (t[i] < from - span * 0.01 || t[i] > to + span * 0.01) continue;
          const x = Math.round(X(t[i]));
          if (x !== col) {
            flush();
            col = x;
            cMin = mins[i];
            cMax = maxs[i];
          } else {
            cMin = Math.min(cMin, mins[i]);
            cMax = Math.max(cMax, maxs[i]);
          }
        }
        flush();
        ctx.stroke();
      }
      ctx.restore();
      // Title and unit, then the legend, in the panel's head; its scale at
      // the left of the plot.
      const mid = head + header / 2 + 1;
      ctx.textAlign = 'left';
      const title = `${panel.title} (${panel.unit})`;
      ctx.fillStyle = '#d9dee8';
      ctx.fillText(title, 6 * dpr, mid);
      let lx = 6 * dpr + ctx.measureText(title).width + 12 * dpr;
      for (const c of panel.keys) {
        ctx.fillStyle = c.color;
        ctx.fillRect(lx, mid - dpr, 10 * dpr, 2 * dpr);
        ctx.fillText(c.label, lx + 13 * dpr, mid);
        lx += 28 * dpr;
      }
      ctx.fillStyle = AXIS;
      if (plotH >= 36 * dpr) {
        // On a backing of the plot's colour, over the lines they may meet.
        for (const [v, y] of [[hi, top + 6 * dpr], [lo, top + plotH - 6 * dpr]]) {
          const text = `${tick(v)} ${panel.unit}`;
          ctx.fillStyle = 'rgba(20, 24, 33, 0.85)';
          ctx.fillRect(3 * dpr, y - 6 * dpr, ctx.measureText(text).width + 6 * dpr, 12 * dpr);
          ctx.fillStyle = AXIS;
          ctx.fillText(text, 6 * dpr, y);
        }
      } else {
        // Too low for a scale beside the lines: the range after the legend.
        ctx.fillText(`${tick(lo)} … ${tick(hi)} ${panel.unit}`, lx + 6 * dpr, mid);
      }
    });
    if (Number.isFinite(at) && at >= from && at <= to) {
      const x = Math.round(X(at));
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(x - Math.floor(dpr / 2), 0, Math.max(1, Math.round(1.5 * dpr)), h);
    }
    this.canvas.dataset.cursor = String(at);
  }
}
