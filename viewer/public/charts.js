// The two small charts: the live event rate over the last minute, and the
// playback timeline (event density, trigger pulses, cursor, seeking).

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

export class RatePlot {
  constructor(canvas, spanMs = 60000) {
    this.canvas = canvas;
    this.spanMs = spanMs;
    this.points = [];
  }

  set(points) {
    this.points = points.slice();
    this.draw();
  }

  add(time, value) {
    this.points.push([time, value]);
    while (this.points.length && this.points[0][0] < time - this.spanMs) this.points.shift();
    this.draw();
  }

  draw() {
    const c = this.canvas;
    sizeToCss(c);
    const ctx = c.getContext('2d');
    const { width: w, height: h } = c;
    ctx.clearRect(0, 0, w, h);
    if (this.points.length < 2) return;
    const end = this.points[this.points.length - 1][0];
    const max = Math.max(1e-6, ...this.points.map((p) => p[1])) * 1.15;
    const x = (t) => w - ((end - t) / this.spanMs) * w;
    const y = (v) => h - 2 - (v / max) * (h - 4);
    ctx.beginPath();
    ctx.moveTo(x(this.points[0][0]), h);
    for (const [t, v] of this.points) ctx.lineTo(x(t), y(v));
    ctx.lineTo(x(end), h);
    ctx.closePath();
    ctx.fillStyle = 'rgba(91, 140, 255, 0.25)';
    ctx.fill();
    ctx.beginPath();
    this.points.forEach(([t, v], i) => (i ? ctx.lineTo(x(t), y(v)) : ctx.moveTo(x(t), y(v))));
    ctx.strokeStyle = '#8fb0ff';
    ctx.lineWidth = Math.max(1, (window.devicePixelRatio || 1) * 1.25);
    ctx.stroke();
  }
}

export class Timeline {
  // onSeek(timeUs, final): called while the user clicks or drags.
  constructor(canvas, onSeek) {
    this.canvas = canvas;
    this.onSeek = onSeek;
    this.data = null;
    this.startUs = 0;
    this.endUs = 0;
    this.cursorUs = 0;
    this.dragUs = null;
    this.base = null;
    this.lastSeekAt = 0;
    new ResizeObserver(() => this.render()).observe(canvas);
    canvas.addEventListener('pointerdown', (e) => this.pointer(e, 'down'));
    canvas.addEventListener('pointermove', (e) => this.pointer(e, 'move'));
    canvas.addEventListener('pointerup', (e) => this.pointer(e, 'up'));
    canvas.addEventListener('pointercancel', () => { this.dragUs = null; this.draw(); });
  }

  set(timeline, startUs, endUs) {
    this.data = timeline;
    this.startUs = startUs;
    this.endUs = endUs;
    this.cursorUs = startUs;
    this.canvas.dataset.bins = timeline ? String(timeline.bins.t.length) : '0';
    this.render();
  }

  setCursor(us) {
    this.cursorUs = us;
    this.draw();
  }

  timeAt(clientX) {
    const r = this.canvas.getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (clientX - r.left) / r.width));
    return this.startUs + f * (this.endUs - this.startUs);
  }

  pointer(e, phase) {
    if (!this.data || this.endUs <= this.startUs) return;
    if (phase === 'down') {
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

  // Density bars and trigger marks go to an offscreen canvas; the cursor is
  // drawn over it on every update.
  render() {
    sizeToCss(this.canvas);
    const { width: w, height: h } = this.canvas;
    const base = document.createElement('canvas');
    base.width = w;
    base.height = h;
    const ctx = base.getContext('2d');
    const span = this.endUs - this.startUs;
    if (this.data && span > 0) {
      // Each bin covers (previous end, its end]; its events are spread over
      // the columns it spans, so sparse and dense timelines both fill.
      const cols = new Float64Array(w);
      const { t, c } = this.data.bins;
      let prev = this.startUs;
      for (let i = 0; i < t.length; i++) {
        const x0 = ((prev - this.startUs) / span) * w;
        const x1 = Math.max(x0 + 1e-6, ((Math.min(t[i], this.endUs) - this.startUs) / span) * w);
        const perCol = c[i] / (x1 - x0);
        for (let x = Math.max(0, Math.floor(x0)); x < Math.min(w, Math.ceil(x1)); x++) {
          cols[x] += perCol * (Math.min(x + 1, x1) - Math.max(x, x0));
        }
        prev = Math.max(prev, t[i]);
      }
      let max = 0;
      for (const v of cols) max = Math.max(max, v);
      const top = 12;
      const grad = ctx.createLinearGradient(0, top, 0, h);
      grad.addColorStop(0, '#8fb0ff');
      grad.addColorStop(1, '#2c4a9a');
      ctx.fillStyle = grad;
      if (max > 0) {
        for (let x = 0; x < w; x++) {
          if (!cols[x]) continue;
          const bh = Math.max(1, Math.sqrt(cols[x] / max) * (h - top - 2));
          ctx.fillRect(x, h - 1 - bh, 1, bh);
        }
      }
      ctx.fillStyle = '#f2b544';
      const dpr = window.devicePixelRatio || 1;
      for (const trig of this.data.triggers) {
        const x = Math.round(((trig.t - this.startUs) / span) * (w - 1));
        ctx.fillRect(x, 0, Math.max(1, dpr), h);
        ctx.beginPath();
        ctx.moveTo(x - 4 * dpr, 0);
        ctx.lineTo(x + 4 * dpr, 0);
        ctx.lineTo(x, 6 * dpr);
        ctx.fill();
      }
    }
    this.base = base;
    this.draw();
  }

  draw() {
    const ctx = this.canvas.getContext('2d');
    const { width: w, height: h } = this.canvas;
    ctx.clearRect(0, 0, w, h);
    if (this.base) ctx.drawImage(this.base, 0, 0);
    const span = this.endUs - this.startUs;
    if (!this.data || span <= 0) return;
    const at = this.dragUs ?? this.cursorUs;
    const x = Math.round(((Math.min(this.endUs, Math.max(this.startUs, at)) - this.startUs) / span) * (w - 1));
    ctx.fillStyle = 'rgba(255, 255, 255, 0.06)';
    ctx.fillRect(0, 0, x, h);
    ctx.fillStyle = '#ffffff';
    const dpr = window.devicePixelRatio || 1;
    ctx.fillRect(x - Math.floor(dpr / 2), 0, Math.max(1, Math.round(1.5 * dpr)), h);
  }
}
