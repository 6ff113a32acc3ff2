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

// Seconds to the precision the whole span deserves: 0.125/0.500, 1.25/4.00,
// 12.5/40.0, 125/400.
function formatSeconds(us, totalUs) {
  const decimals = totalUs < 1e6 ? 3 : totalUs < 1e7 ? 2 : totalUs < 1e8 ? 1 : 0;
  return (us / 1e6).toFixed(decimals);
}

function formatEta(ms) {
  const s = Math.ceil(ms / 1000);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, '0')}s`;
  return `${Math.floor(s / 3600)}h ${String(Math.floor(s / 60) % 60).padStart(2, '0')}m`;
}

// The figures of a bar. kind 'count' (events, frames) or 'time' (µs of
// recording, shown as seconds); realTime: the work runs at the wall clock
// (a recording), so the time left is known from the start. The time left
// is shown only once there is something to estimate it from. (cli-progress
// owns the token names eta and value.)
function describe(value, total, elapsedMs, { unit, kind = 'count', realTime = false } = {}) {
  const time = kind === 'time';
  const done = time ? `${formatSeconds(value, total)}/${formatSeconds(total, total)} s` : `${formatCount(value)}/${formatCount(total)} ${unit}`;
  let rate = '';
  if (!realTime && elapsedMs > 0) {
    const perSecond = (value * 1000) / elapsedMs;
    rate = time ? ` | ${(perSecond / 1e6).toFixed(1)}x real time` : ` | ${formatCount(perSecond)} ${unit}/s`;
  }
  let leftMs = null;
  if (realTime) leftMs = (total - value) / 1000;
  else if (value > 0 && value < total) leftMs = (elapsedMs * (total - value)) / value;
  const left = leftMs !== null && value < total ? ` | ${formatEta(leftMs)} left` : '';
  return { done, rate, left };
}

class Progress {
  // total: the amount of work, in `unit`s for kind 'count', in µs of
  // recording for kind 'time'.
  constructor(label, total, { unit = '', kind = 'count', realTime = false, stream = process.stderr } = {}) {
    this.label = label;
    this.total = Math.max(1, total);
    this.options = { unit, kind, realTime };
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
        format: `${this.label} [{bar}] {percentage}% | {done}{rate}{left}`,
        barsize: 24,
        hideCursor: true,
        noTTYOutput: !this.stream.isTTY,
        notTTYSchedule: 2000,
      }, cliProgress.Presets.shades_classic);
      this.bar.start(this.total, this.value, this.#payload(elapsed));
    } else if (this.bar) {
      this.bar.update(this.value, this.#payload(elapsed));
    }
  }

  #payload(elapsed) {
    return describe(this.value, this.total, elapsed, this.options);
  }

  finish() {
    if (this.bar) {
      this.value = this.total;
      this.bar.update(this.total, this.#payload(Date.now() - this.started));
      this.bar.stop();
    }
  }

  // Ends the bar without filling it (failure or interruption).
  abort() {
    if (this.bar) this.bar.stop();
  }
}

module.exports = { Progress, formatCount, formatSeconds, describe };
