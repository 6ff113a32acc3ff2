'use strict';
// Progress of a long command: a bar with rate and time left on a terminal,
// a plain line every few seconds otherwise. Shown only once the work has
// taken a second, so quick commands print nothing extra.
const cliProgress = require('cli-progress');

const SHOW_AFTER_MS = 1000;

function formatCount(n) {
  if (n >= 1e9) return `${(n / 1e9).toFixed(2)} G`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(2)} M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)} k`;
  return String(Math.round(n));
}

class Progress {
  // total: the amount of work in `unit`s (events, frames).
  constructor(label, total, unit, stream = process.stderr) {
    this.label = label;
    this.total = Math.max(1, total);
    this.unit = unit;
    this.stream = stream;
    this.started = Date.now();
    this.bar = null;
    this.value = 0;
  }

  update(value) {
    this.value = Math.min(value, this.total);
    const elapsed = Date.now() - this.started;
    if (!this.bar && elapsed >= SHOW_AFTER_MS) {
      this.bar = new cliProgress.SingleBar({
        stream: this.stream,
        format: `${this.label} [{bar}] {percentage}% | {done}/{all} ${this.unit} | {rate} ${this.unit}/s | {eta_formatted} left`,
        barsize: 24,
        hideCursor: true,
        noTTYOutput: !this.stream.isTTY,
        notTTYSchedule: 2000,
        etaBuffer: 50,
      }, cliProgress.Presets.shades_classic);
      this.bar.start(this.total, this.value, this.#payload(elapsed));
    } else if (this.bar) {
      this.bar.update(this.value, this.#payload(elapsed));
    }
  }

  #payload(elapsed) {
    const rate = elapsed > 0 ? (this.value * 1000) / elapsed : 0;
    return { done: formatCount(this.value), all: formatCount(this.total), rate: formatCount(rate) };
  }

  finish() {
    if (this.bar) {
      this.bar.update(this.total, this.#payload(Date.now() - this.started));
      this.bar.stop();
    }
  }

  // Ends the bar without filling it (failure or interruption).
  abort() {
    if (this.bar) this.bar.stop();
  }
}

module.exports = { Progress, formatCount };
