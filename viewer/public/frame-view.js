// The frame canvas: one canvas pixel per sensor pixel, in a box scaled by
// CSS to fit its area with crisp pixels, zoomed and panned by a transform.
// Frames arriving faster than the screen refreshes are coalesced: only the
// newest is drawn. The pointer gives a pixel readout; in region mode a drag
// draws a rectangle in sensor pixels.
import { colorTable, decayColorTable, defaultColorMap, greyTable } from '/lib/frame-colors.js';

const MAX_ZOOM = 64;

export class FrameView {
  // onReadout({ x, y, value } | null), onRegion({ x, y, width, height }),
  // onZoom(zoom) are called as the pointer moves, a region is drawn and the
  // zoom changes.
  constructor(canvas, wrap, { onReadout = () => {}, onRegion = () => {}, onZoom = () => {} } = {}) {
    this.canvas = canvas;
    this.wrap = wrap;
    this.box = canvas.parentElement;
    this.draft = this.box.querySelector('.roi-draft');
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.image = null;
    this.pending = null;
    this.shown = null; // the last frame drawn, kept for redraws with another colour map
    this.underlay = null; // grey bytes drawn under a playback frame's pixels without an event
    this.received = 0;
    this.drawn = 0;
    this.zoom = 1;
    this.panX = 0;
    this.panY = 0;
    this.regionMode = false;
    this.drag = null;
    this.onReadout = onReadout;
    this.onRegion = onRegion;
    this.onZoom = onZoom;
    this.setColorMap(defaultColorMap);
    new ResizeObserver(() => this.fit()).observe(wrap);
    wrap.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    wrap.addEventListener('pointerdown', (e) => this.pointerDown(e));
    wrap.addEventListener('pointermove', (e) => this.pointerMove(e));
    wrap.addEventListener('pointerup', (e) => this.pointerUp(e));
    wrap.addEventListener('pointercancel', () => this.cancelDrag());
    wrap.addEventListener('pointerleave', () => this.onReadout(null));
  }

  setColorMap(name) {
    this.colorMap = name;
    this.table = colorTable(name);
    this.decayTable = decayColorTable(name);
    if (this.shown) this.paint(this.shown);
  }

  // The recording's grey frame (canvas-sized bytes) under the events of
  // playback frames, or null for none; the frame shown is drawn again.
  setUnderlay(grey) {
    this.underlay = grey;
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
    const lut = frame.format === 'luma8-decay' ? this.decayTable : this.table;
    const under = frame.kind === 'playback' && this.underlay && this.underlay.length === width * height ? this.underlay : null;
    if (under) {
      const levels = greyTable();
      for (let i = 0, n = width * height; i < n; i++) {
        const v = src[i];
        words[i] = v === 1 || v === 2 ? lut[v] : levels[under[i]];
      }
    } else {
      for (let i = 0, n = width * height; i < n; i++) words[i] = lut[src[i]];
    }
    this.canvas.dataset.underlay = under ? '1' : '0';
    this.ctx.putImageData(this.image, 0, 0);
    this.shown = frame;
    this.drawn++;
    this.canvas.dataset.drawn = String(this.drawn);
    this.canvas.dataset.sequence = String(frame.sequence);
    this.canvas.dataset.kind = frame.kind;
    this.wrap.classList.add('has-frame');
  }

  // The box takes the largest scale that fits the area, keeping the aspect;
  // the zoom and pan apply on top of it.
  fit() {
    const area = this.wrap.getBoundingClientRect();
    const w = this.canvas.width;
    const h = this.canvas.height;
    if (!w || !h || !area.width || !area.height) return;
    const scale = Math.min((area.width - 16) / w, (area.height - 16) / h);
    this.box.style.width = `${Math.max(1, Math.floor(w * scale))}px`;
    this.box.style.height = `${Math.max(1, Math.floor(h * scale))}px`;
    this.applyTransform();
  }

  resetZoom() {
    this.zoom = 1;
    this.panX = 0;
    this.panY = 0;
    this.applyTransform();
  }

  applyTransform() {
    this.box.style.transform = `translate(${this.panX}px, ${this.panY}px) scale(${this.zoom})`;
    this.wrap.dataset.zoom = String(this.zoom);
    this.wrap.classList.toggle('zoomed', this.zoom > 1);
    this.onZoom(this.zoom);
  }

  // Zooms by `factor` keeping the point under (clientX, clientY) in place
  // (the middle of the area when no point is given).
  zoomBy(factor, clientX, clientY) {
    const area = this.wrap.getBoundingClientRect();
    if (clientX === undefined) {
      clientX = area.left + area.width / 2;
      clientY = area.top + area.height / 2;
    }
    const next = Math.min(MAX_ZOOM, Math.max(1, this.zoom * factor));
    if (next === 1) {
      this.resetZoom();
      return;
    }
    // Box-local point under the pointer (transform origin at the box's top left).
    const left = area.left + this.box.offsetLeft;
    const top = area.top + this.box.offsetTop;
    const px = (clientX - left - this.panX) / this.zoom;
    const py = (clientY - top - this.panY) / this.zoom;
    this.zoom = next;
    this.panX = clientX - left - next * px;
    this.panY = clientY - top - next * py;
    this.applyTransform();
  }

  panBy(dx, dy) {
    if (this.zoom === 1) return;
    this.panX += dx;
    this.panY += dy;
    this.applyTransform();
  }

  wheel(e) {
    if (!this.canvas.width) return;
    e.preventDefault();
    this.zoomBy(Math.exp(-e.deltaY * 0.002), e.clientX, e.clientY);
  }

  // The sensor pixel under a client point, or null outside the frame.
  pixelAt(clientX, clientY, clamp = false) {
    const r = this.canvas.getBoundingClientRect();
    if (!r.width || !r.height) return null;
    let x = Math.floor(((clientX - r.left) / r.width) * this.canvas.width);
    let y = Math.floor(((clientY - r.top) / r.height) * this.canvas.height);
    if (clamp) {
      x = Math.min(this.canvas.width - 1, Math.max(0, x));
      y = Math.min(this.canvas.height - 1, Math.max(0, y));
    }
    if (x < 0 || y < 0 || x >= this.canvas.width || y >= this.canvas.height) return null;
    return { x, y };
  }

  readout(e) {
    const p = this.shown ? this.pixelAt(e.clientX, e.clientY) : null;
    if (!p || this.shown.width !== this.canvas.width) {
      this.onReadout(null);
      return;
    }
    this.onReadout({ ...p, value: this.shown.pixels[p.y * this.shown.width + p.x] });
  }

  pointerDown(e) {
    if (e.button !== 0 || !this.canvas.width) return;
    if (this.regionMode) {
      const p = this.pixelAt(e.clientX, e.clientY, true);
      if (!p) return;
      this.drag = { kind: 'region', from: p, to: p };
      this.showDraft();
    } else if (this.zoom > 1) {
      this.drag = { kind: 'pan', x: e.clientX, y: e.clientY };
      this.wrap.classList.add('panning');
    } else {
      return;
    }
    this.wrap.setPointerCapture(e.pointerId);
    e.preventDefault();
  }

  pointerMove(e) {
    this.readout(e);
    if (!this.drag) return;
    if (this.drag.kind === 'pan') {
      this.panBy(e.clientX - this.drag.x, e.clientY - this.drag.y);
      this.drag.x = e.clientX;
      this.drag.y = e.clientY;
    } else {
      this.drag.to = this.pixelAt(e.clientX, e.clientY, true);
      this.showDraft();
    }
  }

  pointerUp(e) {
    const drag = this.drag;
    this.cancelDrag();
    if (drag && drag.kind === 'region') {
      const to = this.pixelAt(e.clientX, e.clientY, true) || drag.to;
      const region = this.regionOf(drag.from, to);
      if (region.width > 1 && region.height > 1) this.onRegion(region);
    }
  }

  cancelDrag() {
    this.drag = null;
    this.wrap.classList.remove('panning');
    if (this.draft) this.draft.hidden = true;
  }

  regionOf(a, b) {
    const x = Math.min(a.x, b.x);
    const y = Math.min(a.y, b.y);
    return { x, y, width: Math.abs(a.x - b.x) + 1, height: Math.abs(a.y - b.y) + 1 };
  }

  showDraft() {
    if (!this.draft) return;
    placeRegion(this.draft, this.regionOf(this.drag.from, this.drag.to), this.canvas.width, this.canvas.height);
    this.draft.hidden = false;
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

// Places an outline over the frame box, in sensor pixels of a w x h frame.
export function placeRegion(node, { x, y, width, height }, w, h) {
  node.style.left = `${(100 * x) / w}%`;
  node.style.top = `${(100 * y) / h}%`;
  node.style.width = `${(100 * width) / w}%`;
  node.style.height = `${(100 * height) / h}%`;
}
