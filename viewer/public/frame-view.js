// The frame canvas: one canvas pixel per sensor pixel, scaled by CSS to fit
// its box with crisp pixels. Frames arriving faster than the screen
// refreshes are coalesced: only the newest is drawn.
import { colorTable, defaultColorMap } from '/lib/frame-colors.js';

export class FrameView {
  constructor(canvas, wrap) {
    this.canvas = canvas;
    this.wrap = wrap;
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.image = null;
    this.pending = null;
    this.shown = null; // the last frame drawn, kept for redraws with another colour map
    this.received = 0;
    this.drawn = 0;
    this.setColorMap(defaultColorMap);
    new ResizeObserver(() => this.fit()).observe(wrap);
  }

  setColorMap(name) {
    this.colorMap = name;
    this.table = colorTable(name);
    if (this.shown) this.paint(this.shown);
  }

  push(frame) {
    this.received++;
    this.canvas.dataset.received = String(this.received);
    const first = !this.pending;
    this.pending = frame;
    if (first) requestAnimationFrame(() => {
      const f = this.pending;
      this.pending = null;
      if (f) this.paint(f);
    });
  }

  clear() {
    this.pending = null;
    this.shown = null;
    this.canvas.dataset.sequence = '0';
    this.wrap.classList.remove('has-frame');
    this.ctx.fillStyle = '#000';
    this.ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
  }

  paint(frame) {
    const { width, height } = frame;
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
      this.image = null;
      this.fit();
    }
    if (!this.image) this.image = this.ctx.createImageData(width, height);
    const words = new Uint32Array(this.image.data.buffer);
    const src = frame.pixels;
    const lut = this.table;
    for (let i = 0, n = width * height; i < n; i++) words[i] = lut[src[i]];
    this.ctx.putImageData(this.image, 0, 0);
    this.shown = frame;
    this.drawn++;
    this.canvas.dataset.drawn = String(this.drawn);
    this.canvas.dataset.sequence = String(frame.sequence);
    this.canvas.dataset.kind = frame.kind;
    this.wrap.classList.add('has-frame');
  }

  // Largest whole-or-fractional scale that fits the box, keeping the aspect.
  fit() {
    const box = this.wrap.getBoundingClientRect();
    const w = this.canvas.width;
    const h = this.canvas.height;
    if (!w || !h || !box.width || !box.height) return;
    const scale = Math.min((box.width - 16) / w, (box.height - 16) / h);
    this.canvas.style.width = `${Math.max(1, Math.floor(w * scale))}px`;
    this.canvas.style.height = `${Math.max(1, Math.floor(h * scale))}px`;
  }

  savePng(name) {
    if (!this.shown) return false;
    this.canvas.toBlob((blob) => {
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = name;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    }, 'image/png');
    return true;
  }
}
