// The charts: an x/y plot with axes (the live event rate over the last
// minute, a recording's event density), and the playback timeline (event
// density, trigger pulses, cursor, seeking, a time axis, zoom to a range,
// mark in and out).

function sizeToCss(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * dpr));
  const h = Math.max(1, Math.round(canvas.clientHeight * dpr));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
    return true;
  }
  return false;
}

// A step of 1, 2 or 5 times a power of ten, at least `min`.
export function niceStep(min) {
  if (!(min > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(min));
  for (const m of [1, 2, 5, 10]) if (m * p >= min) return m * p;
  return 10 * p;
}

// A time offset in µs as a tick label, with as many decimals as the step
// needs: "12 s", "1.25 s", "350 ms", "1:05".
export function formatOffset(us, stepUs) {
  const neg = us < 0 ? '−' : '';
  us = Math.abs(us);
  if (stepUs >= 1e6 && us >= 60e6) {
    const s = Math.round(us / 1e6);
    return `${neg}${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  }
  if (stepUs >= 1e5 || us >= 1e6) {
    const decimals = Math.max(0, Math.min(6, -Math.floor(Math.log10(stepUs / 1e6) + 1e-9)));
    return `${neg}${(us / 1e6).toFixed(decimals)} s`;
  }
  if (stepUs >= 1000) {
    const decimals = Math.max(0, Math.min(3, -Math.floor(Math.log10(stepUs / 1000) + 1e-9)));
    return `${neg}${(us / 1000).toFixed(decimals)} ms`;
  }
  return `${neg}${Math.round(us)} µs`;
}

function formatRate(evPerS) {
  const short = (v) => String(Number(v.toPrecision(3)));
  if (evPerS >= 1e9) return `${short(evPerS / 1e9)} G`;
  if (evPerS >= 1e6) return `${short(evPerS / 1e6)} M`;
  if (evPerS >= 1e3) return `${short(evPerS / 1e3)} k`;
  return evPerS.toFixed(0);
}

const AXIS = '#7d869a';
const GRID = 'rgba(125, 134, 154, 0.18)';

// Events per second against time, with a y axis in ev/s and an x axis in
// seconds. Points are [x, events per second]; x in ms for the live plot
// (relative to the newest point), in µs for a recording's density.
export class RatePlot {
  constructor(canvas, { spanMs = 60000, mode = 'live' } = {}) {
    this.canvas = canvas;
    this.spanMs = spanMs;
    this.mode = mode;
    this.points = [];
    this.cursor = null;
    new ResizeObserver(() => this.draw()).observe(canvas);
  }

  // Live: points as [time ms, Mev/s].
  set(points) {
    this.points = points.map(([t, v]) => [t, v * 1e6]);
    this.draw();
  }

  add(time, meps) {
    this.points.push([time, meps * 1e6]);
    while (this.points.length && this.points[0][0] < time - this.spanMs) this.points.shift();
    this.draw();
  }

  // A recording: points as [time µs, events/s], from its start to its end.
  setSeries(points, fromUs, toUs) {
    this.points = points;
    this.fromUs = fromUs;
    this.toUs = toUs;
    this.draw();
  }

  setCursor(us) {
    this.cursor = us;
    this.draw();
  }

  draw() {
    const c = this.canvas;
    sizeToCss(c);
    const ctx = c.getContext('2d');
    const { width: w, height: h } = c;
    const dpr = window.devicePixelRatio || 1;
    ctx.clearRect(0, 0, w, h);
    ctx.font = `${10 * dpr}px ui-monospace, monospace`;
    const left = 44 * dpr;
    const bottom = h - 15 * dpr;
    const top = 16 * dpr;
    const right = w - 6 * dpr;
    const live = this.mode === 'live';
    if (right - left < 10 * dpr || bottom - top < 10 * dpr) return; // hidden or too small
    let x0;
    let x1;
    if (live) {
      const end = this.points.length ? this.points[this.points.length - 1][0] : 0;
      x0 = end - this.spanMs;
      x1 = end;
    } else {
      x0 = this.fromUs ?? 0;
      x1 = this.toUs ?? 1;
    }
    const span = Math.max(1e-9, x1 - x0);
    const max = niceStep(Math.max(1, ...this.points.map((p) => p[1])) / 4) * 4;
    const X = (t) => left + ((t - x0) / span) * (right - left);
    const Y = (v) => bottom - (v / max) * (bottom - top);

    // Axes, grid and labels.
    ctx.strokeStyle = GRID;
    ctx.fillStyle = AXIS;
    ctx.lineWidth = 1;
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    for (let i = 0; i <= 4; i++) {
      const v = (max / 4) * i;
      const y = Math.round(Y(v)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(left, y);
      ctx.lineTo(right, y);
      ctx.stroke();
      ctx.fillText(formatRate(v), left - 4 * dpr, y);
    }
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    const unit = live ? 1000 : 1; // x in ms or µs
    const stepUs = niceStep((span * unit * 70 * dpr) / (right - left));
    const firstTick = Math.ceil((x0 * unit - (live ? x1 * unit : x0 * unit)) / stepUs) * stepUs;
    for (let off = firstTick, n = 0; n < 200; off += stepUs, n++) {
      const t = (live ? x1 : x0) + off / unit;
      if (t > x1 + 1e-9) break;
      if (t < x0 - 1e-9) continue;
      const x = Math.round(X(t)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(x, top);
      ctx.lineTo(x, bottom + 3 * dpr);
      ctx.stroke();
      ctx.textAlign = x > right - 20 * dpr ? 'right' : x < left + 20 * dpr ? 'left' : 'center';
      ctx.fillText(live && off === 0 ? 'now' : formatOffset(off, stepUs), x, bottom + 3 * dpr);
    }
    ctx.textAlign = 'left';
    ctx.textBaseline = 'top';
    ctx.fillText('ev/s', 2 * dpr, 0);

    if (this.points.length >= 2) {
      ctx.beginPath();
      ctx.moveTo(X(this.points[0][0]), bottom);
      for (const [t, v] of this.points) ctx.lineTo(X(t), Y(v));
      ctx.lineTo(X(this.points[this.points.length - 1][0]), bottom);
      ctx.closePath();
      ctx.fillStyle = 'rgba(91, 140, 255, 0.25)';
      ctx.fill();
      ctx.beginPath();
      this.points.forEach(([t, v], i) => (i ? ctx.lineTo(X(t), Y(v)) : ctx.moveTo(X(t), Y(v))));
      ctx.strokeStyle = '#8fb0ff';
      ctx.lineWidth = Math.max(1, dpr * 1.25);
      ctx.stroke();
    }
    if (!live && this.cursor !== null && this.cursor >= x0 && this.cursor <= x1) {
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(Math.round(X(this.cursor)), top, Math.max(1, dpr), bottom - top);
    }
    const last = this.points[this.points.length - 1];
    c.dataset.max = String(max);
    c.dataset.points = String(this.points.length);
    if (live && last) {
      ctx.fillStyle = '#d9dee8';
      ctx.textAlign = 'right';
      ctx.fillText(`now ${formatRate(last[1])} ev/s`, right, 0);
    }
  }
}

const AXIS_PX = 16; // CSS pixels of the time axis under the timeline

export class Timeline {
  // onSeek(timeUs, final): called while the user clicks or drags.
  // onView(fromUs, toUs): the visible range changed.
  constructor(canvas, onSeek, onView = () => {}) {
    this.canvas = canvas;
    this.onSeek = onSeek;
    this.onView = onView;
    this.data = null;
    this.startUs = 0;
    this.endUs = 0;
    this.viewFrom = 0;
    this.viewTo = 0;
    this.cursorUs = 0;
    this.markIn = null;
    this.markOut = null;
    this.dragUs = null;
    this.base = null;
    this.lastSeekAt = 0;
    new ResizeObserver(() => this.render()).observe(canvas);
    canvas.addEventListener('pointerdown', (e) => this.pointer(e, 'down'));
    canvas.addEventListener('pointermove', (e) => this.pointer(e, 'move'));
    canvas.addEventListener('pointerup', (e) => this.pointer(e, 'up'));
    canvas.addEventListener('pointercancel', () => { this.dragUs = null; this.draw(); });
    canvas.addEventListener('wheel', (e) => {
      if (!this.data) return;
      e.preventDefault();
      this.zoomBy(Math.exp(e.deltaY * 0.002), this.timeAt(e.clientX));
    }, { passive: false });
  }

  set(timeline, startUs, endUs) {
    this.data = timeline;
    this.startUs = startUs;
    this.endUs = endUs;
    this.viewFrom = startUs;
    this.viewTo = endUs;
    this.cursorUs = startUs;
    this.markIn = null;
    this.markOut = null;
    this.canvas.dataset.bins = timeline ? String(timeline.bins.t.length) : '0';
    this.canvas.dataset.exact = timeline && timeline.exact !== false ? '1' : '0';
    this.render();
    this.changedView();
  }

  // New counts for the same recording (the exact ones after those of the
  // index): the view, marks and cursor stay.
  setData(timeline) {
    this.data = timeline;
    this.canvas.dataset.bins = String(timeline.bins.t.length);
    this.canvas.dataset.exact = timeline.exact !== false ? '1' : '0';
    this.render();
  }

  changedView() {
    this.canvas.dataset.view = `${Math.round(this.viewFrom)},${Math.round(this.viewTo)}`;
    this.onView(this.viewFrom, this.viewTo);
  }

  // Shows [fromUs, toUs] (at least 1 ms), within the recording.
  setView(fromUs, toUs) {
    const full = this.endUs - this.startUs;
    let span = Math.min(full, Math.max(1000, toUs - fromUs));
    let from = Math.max(this.startUs, Math.min(fromUs, this.endUs - span));
    if (!(span > 0)) { span = full; from = this.startUs; }
    this.viewFrom = from;
    this.viewTo = from + span;
    this.render();
    this.changedView();
  }

  zoomBy(factor, aroundUs = (this.viewFrom + this.viewTo) / 2) {
    const f = (aroundUs - this.viewFrom) / Math.max(1, this.viewTo - this.viewFrom);
    const span = (this.viewTo - this.viewFrom) * factor;
    this.setView(aroundUs - f * span, aroundUs - f * span + span);
  }

  whole() {
    this.setView(this.startUs, this.endUs);
  }

  setMarks(inUs, outUs) {
    this.markIn = inUs;
    this.markOut = outUs;
    this.canvas.dataset.marks = inUs === null && outUs === null ? '' : `${inUs ?? ''},${outUs ?? ''}`;
    this.draw();
  }

  setCursor(us) {
    this.cursorUs = us;
    this.canvas.setAttribute('aria-valuenow', String(Math.round(us - this.startUs)));
    this.draw();
  }

  timeAt(clientX) {
    const r = this.canvas.getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (clientX - r.left) / r.width));
    return this.viewFrom + f * (this.viewTo - this.viewFrom);
  }

  pointer(e, phase) {
    if (!this.data || this.endUs <= this.startUs) return;
    if (phase === 'down') {
      if (e.button !== 0) return;
      this.canvas.setPointerCapture(e.pointerId);
      this.dragUs = this.timeAt(e.clientX);
    } else if (this.dragUs === null) {
      return;
    } else {
      this.dragUs = this.timeAt(e.clientX);
    }
    this.draw();
    const now = performance.now();
    if (phase === 'up') {
      const t = this.dragUs;
      this.dragUs = null;
      this.cursorUs = t;
      this.onSeek(t, true);
    } else if (now - this.lastSeekAt > 60) {
      this.lastSeekAt = now;
      this.onSeek(this.dragUs, false);
    }
  }

  // Density bars, trigger marks and the time axis go to an offscreen
  // canvas; the marks and the cursor are drawn over it on every update.
  render() {
    sizeToCss(this.canvas);
    const { width: w, height: h } = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const axis = Math.round(AXIS_PX * dpr);
    const plotH = h - axis;
    if (w < 20 || plotH < 10) return; // hidden
    const base = document.createElement('canvas');
    base.width = w;
    base.height = h;
    const ctx = base.getContext('2d');
    const from = this.viewFrom;
    const span = this.viewTo - this.viewFrom;
    if (this.data && span > 0) {
      // Each bin covers (previous end, its end]; its events are spread over
      // the columns it spans, so sparse and dense timelines both fill.
      const cols = new Float64Array(w);
      const { t, c } = this.data.bins;
      let prev = this.startUs;
      for (let i = 0; i < t.length; i++) {
        const lo = prev;
        const hi = Math.max(prev, t[i]);
        prev = hi;
        if (hi < from || lo > this.viewTo) continue;
        const x0 = ((lo - from) / span) * w;
        const x1 = Math.max(x0 + 1e-6, ((Math.min(hi, this.endUs) - from) / span) * w);
        const perCol = c[i] / (x1 - x0);
        for (let x = Math.max(0, Math.floor(x0)); x < Math.min(w, Math.ceil(x1)); x++) {
          cols[x] += perCol * (Math.min(x + 1, x1) - Math.max(x, x0));
        }
      }
      let max = 0;
      for (const v of cols) max = Math.max(max, v);
      const top = 12;
      const grad = ctx.createLinearGradient(0, top, 0, plotH);
      grad.addColorStop(0, '#8fb0ff');
      grad.addColorStop(1, '#2c4a9a');
      ctx.fillStyle = grad;
      if (max > 0) {
        for (let x = 0; x < w; x++) {
          if (!cols[x]) continue;
          const bh = Math.max(1, Math.sqrt(cols[x] / max) * (plotH - top - 2));
          ctx.fillRect(x, plotH - 1 - bh, 1, bh);
        }
      }
      ctx.fillStyle = '#f2b544';
      for (const trig of this.data.triggers) {
        if (trig.t < from || trig.t > this.viewTo) continue;
        const x = Math.round(((trig.t - from) / span) * (w - 1));
        ctx.fillRect(x, 0, Math.max(1, dpr), plotH);
        ctx.beginPath();
        ctx.moveTo(x - 4 * dpr, 0);
        ctx.lineTo(x + 4 * dpr, 0);
        ctx.lineTo(x, 6 * dpr);
        ctx.fill();
      }
      // Time axis: offsets from the recording's start.
      ctx.fillStyle = '#0d1016';
      ctx.fillRect(0, plotH, w, axis);
      ctx.strokeStyle = AXIS;
      ctx.fillStyle = AXIS;
      ctx.font = `${10 * dpr}px ui-monospace, monospace`;
      ctx.textBaseline = 'middle';
      const stepUs = niceStep((span * 90 * dpr) / w);
      const first = Math.ceil((from - this.startUs) / stepUs) * stepUs;
      let ticks = 0;
      for (let off = first; this.startUs + off <= this.viewTo && ticks < 200; off += stepUs) {
        const x = Math.round(((this.startUs + off - from) / span) * (w - 1)) + 0.5;
        ctx.beginPath();
        ctx.moveTo(x, plotH);
        ctx.lineTo(x, plotH + 4 * dpr);
        ctx.stroke();
        ctx.textAlign = x < 30 * dpr ? 'left' : x > w - 30 * dpr ? 'right' : 'center';
        ctx.fillText(formatOffset(off, stepUs), x, plotH + axis / 2 + 1);
        ticks++;
      }
      this.canvas.dataset.ticks = String(ticks);
    }
    this.base = base;
    this.draw();
  }

  draw() {
    const ctx = this.canvas.getContext('2d');
    const { width: w, height: h } = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const plotH = h - Math.round(AXIS_PX * dpr);
    ctx.clearRect(0, 0, w, h);
    if (this.base) ctx.drawImage(this.base, 0, 0);
    const span = this.viewTo - this.viewFrom;
    if (!this.data || span <= 0) return;
    const X = (t) => Math.round(((Math.min(this.viewTo, Math.max(this.viewFrom, t)) - this.viewFrom) / span) * (w - 1));
    if (this.markIn !== null || this.markOut !== null) {
      const a = X(this.markIn ?? this.startUs);
      const b = X(this.markOut ?? this.endUs);
      ctx.fillStyle = 'rgba(62, 207, 142, 0.16)';
      ctx.fillRect(Math.min(a, b), 0, Math.abs(b - a) + 1, plotH);
      ctx.fillStyle = '#3ecf8e';
      if (this.markIn !== null && this.markIn >= this.viewFrom && this.markIn <= this.viewTo) ctx.fillRect(a, 0, Math.max(1, dpr * 2), plotH);
      if (this.markOut !== null && this.markOut >= this.viewFrom && this.markOut <= this.viewTo) ctx.fillRect(b - Math.max(1, dpr * 2) + 1, 0, Math.max(1, dpr * 2), plotH);
    }
    const at = this.dragUs ?? this.cursorUs;
    if (at < this.viewFrom || at > this.viewTo) return;
    const x = X(at);
    ctx.fillStyle = 'rgba(255, 255, 255, 0.06)';
    ctx.fillRect(0, 0, x, plotH);
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(x - Math.floor(dpr / 2), 0, Math.max(1, Math.round(1.5 * dpr)), plotH);
  }
}
