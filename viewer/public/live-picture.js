// The live picture's controls (the accumulation window, decay, freeze) and
// the pixel readout panel of both modes: the pixel under the pointer, or
// under a cursor moved with the arrow keys while the frame has the focus,
// with its counts in the shown window and the time of its latest event.
import { placeRegion } from './frame-view.js';

const WINDOW_MIN_US = 10;
const WINDOW_MAX_US = 5000000;
// Arrow keys on the window slider: a quarter more or less per press.
const WINDOW_KEY_STEP = Math.log10(1.25);
// The readout of a pixel that stays pointed is asked again with new frames,
// at most this often.
const REFRESH_MS = 250;

const $ = (id) => document.getElementById(id);

export function formatWindow(us) {
  if (us < 1000) return `${Math.round(us)} µs`;
  if (us < 1e6) return `${(us / 1000).toPrecision(3)} ms`;
  return `${(us / 1e6).toPrecision(3)} s`;
}

// A time of the sensor or the recording in seconds with every microsecond.
const formatSeconds = (us) => `${(us / 1e6).toFixed(6)} s`;

function formatAge(deltaUs) {
  if (deltaUs === 0) return 'at the frame\'s end';
  return deltaUs > 0 ? `${formatWindow(deltaUs)} before the frame's end` : `${formatWindow(-deltaUs)} after the frame's end`;
}

const windowOfSlider = (v) => Math.min(WINDOW_MAX_US, Math.max(WINDOW_MIN_US, Math.round(10 ** Number(v))));

export class LivePicture {
  // mode() gives the page's mode; toast(text) shows a refusal.
  constructor({ conn, view, mode, toast }) {
    this.conn = conn;
    this.view = view;
    this.mode = mode;
    this.toast = toast;
    this.settings = { windowUs: 33000, decay: false };
    this.dragging = false;
    this.unanswered = 0;
    this.frozen = false;
    this.heldSequence = null;
    this.newest = null; // the newest live frame, shown or not
    this.pointed = null; // { x, y } under the pointer
    this.cursor = null; // { x, y } of the keyboard cursor
    this.asking = false;
    this.askAgain = false;
    this.askedAt = 0;
    this.info = null;
    this.wire();
    this.renderControls();
  }

  wire() {
    const slider = $('live-window');
    slider.addEventListener('input', () => {
      this.dragging = true;
      $('live-window-out').textContent = formatWindow(windowOfSlider(slider.value));
      this.conn.request('setLiveAccumulation', { windowUs: windowOfSlider(slider.value) }).catch(() => {});
    });
    slider.addEventListener('change', () => {
      this.dragging = false;
      this.ask({ windowUs: windowOfSlider(slider.value) });
    });
    slider.addEventListener('keydown', (e) => {
      const dir = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1 }[e.key];
      if (!dir || e.altKey || e.ctrlKey || e.metaKey) return;
      e.preventDefault();
      slider.value = String(Math.log10(windowOfSlider(Number(slider.value) + dir * WINDOW_KEY_STEP)));
      $('live-window-out').textContent = formatWindow(windowOfSlider(slider.value));
      this.ask({ windowUs: windowOfSlider(slider.value) });
    });
    $('live-decay').addEventListener('click', () => this.ask({ decay: !this.settings.decay }));
    $('live-freeze').addEventListener('click', () => this.setFrozen(!this.frozen));
    this.conn.on('hello', (m) => this.adopt(m.liveAccumulation));
    this.conn.on('liveAccumulation', (m) => this.adopt(m.liveAccumulation));
    // A server started again holds no freeze for this tab.
    this.conn.on('open', () => {
      if (this.frozen) this.setFrozen(false, { tell: false });
    });
    document.addEventListener('keydown', (e) => {
      if (e.altKey || e.ctrlKey || e.metaKey || $('confirm').open) return;
      const tag = e.target.tagName;
      if (tag === 'TEXTAREA' || tag === 'SELECT' || tag === 'INPUT') return;
      if ((e.key === 'f' || e.key === 'F') && this.mode() === 'live') this.setFrozen(!this.frozen);
      else if (e.key === '?') this.toggleHelp();
      else return;
      e.preventDefault();
    });
    $('help-toggle').addEventListener('click', () => this.toggleHelp());
    const wrap = $('canvas-wrap');
    wrap.addEventListener('keydown', (e) => this.cursorKey(e));
    wrap.addEventListener('blur', () => {
      this.cursor = null;
      this.renderCursor();
      if (!this.pointed) this.showInfo(null);
    });
  }

  // ------------------------------------------------------------ window, decay
  // The controls show the change at once; a refusal puts them back.
  ask(change) {
    const before = this.settings;
    this.settings = { ...before, ...change };
    this.unanswered++;
    this.renderControls();
    this.conn.request('setLiveAccumulation', change).then(
      (settings) => this.adopt(settings, true),
      (err) => {
        this.settings = before;
        this.toast(err.message);
      },
    ).finally(() => {
      this.unanswered--;
      this.renderControls();
    });
  }

  // The server's settings; a broadcast sent before this tab's last change
  // was applied does not move the slider back.
  adopt(settings, answer = false) {
    if (!settings) return;
    if (!answer && this.unanswered > 0) return;
    this.settings = { windowUs: settings.windowUs, decay: settings.decay };
    this.renderControls();
  }

  renderControls() {
    const { windowUs, decay } = this.settings;
    if (!this.dragging && this.unanswered === 0) {
      $('live-window').value = String(Math.log10(windowUs));
      $('live-window-out').textContent = formatWindow(windowUs);
    }
    $('live-window').setAttribute('aria-valuetext', formatWindow(windowOfSlider($('live-window').value)));
    $('live-decay').setAttribute('aria-pressed', String(decay));
    $('live-freeze').setAttribute('aria-pressed', String(this.frozen));
    $('frozen-badge').hidden = !this.frozen || this.mode() !== 'live';
  }

  // ------------------------------------------------------------ freeze
  // Whether a frame that arrived is to be drawn: while frozen only the
  // picture the server holds for this tab.
  shows(frame) {
    if (frame.kind !== 'live') return true;
    if (!frame.held) {
      this.newest = frame;
      $('canvas-wrap').dataset.liveArrived = String(frame.sequence);
    }
    if (frame.spanUs) $('canvas-wrap').dataset.liveSpanUs = String(frame.spanUs);
    if (frame.spanUs) $('live-span').textContent = `spans ${formatWindow(frame.spanUs)}`;
    // Held frames go only to the tab that froze, ahead of its reply.
    return this.frozen ? frame.held : !frame.held;
  }

  setFrozen(on, { tell = true } = {}) {
    this.frozen = on;
    this.heldSequence = null;
    this.renderControls();
    $('canvas-wrap').dataset.frozen = String(on);
    if (!on && this.newest && this.mode() === 'live') this.view.push(this.newest);
    if (!tell) return;
    this.conn.request('freezeLive', { frozen: on }).then((r) => {
      if (on && this.frozen && r) this.heldSequence = r.sequence;
      this.refresh(true);
    }, (err) => this.toast(err.message));
  }

  toggleHelp() {
    const help = $('help');
    help.hidden = !help.hidden;
    $('help-toggle').setAttribute('aria-expanded', String(!help.hidden));
  }

  // ------------------------------------------------------------ readout
  pointer(p) {
    this.pointed = p ? { x: p.x, y: p.y } : null;
    this.refresh(true);
  }

  cursorKey(e) {
    const steps = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    const c = this.view.canvas;
    if (e.key === 'Escape' && this.cursor) {
      this.cursor = null;
    } else if (steps[e.key] && !e.altKey && !e.ctrlKey && !e.metaKey && c.width > 1) {
      const n = e.shiftKey ? 10 : 1;
      const from = this.cursor || { x: Math.floor(c.width / 2), y: Math.floor(c.height / 2) };
      const [dx, dy] = this.cursor ? steps[e.key] : [0, 0];
      this.cursor = {
        x: Math.min(c.width - 1, Math.max(0, from.x + dx * n)),
        y: Math.min(c.height - 1, Math.max(0, from.y + dy * n)),
      };
    } else {
      return;
    }
    // The frame's arrows are the cursor's, not playback's steps.
    e.preventDefault();
    e.stopPropagation();
    this.renderCursor();
    this.refresh(true);
  }

  renderCursor() {
    const node = $('pixel-cursor');
    const c = this.view.canvas;
    node.hidden = !this.cursor;
    if (this.cursor) placeRegion(node, { ...this.cursor, width: 1, height: 1 }, c.width, c.height);
  }

  // Asks for the pointed pixel: at once when it changed, else at most every
  // REFRESH_MS with new frames; one request at a time, the latest pixel.
  refresh(now = false) {
    const p = this.pointed || this.cursor;
    if (!p) {
      this.showInfo(null);
      return;
    }
    if (!now && performance.now() - this.askedAt < REFRESH_MS) return;
    if (this.asking) {
      this.askAgain = true;
      return;
    }
    const kind = this.mode();
    if (!this.conn.connected || !this.view.shown) return;
    this.asking = true;
    this.askedAt = performance.now();
    const type = kind === 'live' ? 'livePixelInfo' : 'playbackPixelInfo';
    this.conn.request(type, { x: p.x, y: p.y }).then((info) => {
      const still = this.pointed || this.cursor;
      if (still && still.x === p.x && still.y === p.y && this.mode() === kind) this.showInfo(info, kind, p);
    }, (err) => this.showInfo({ error: err.message }, kind, p)).finally(() => {
      this.asking = false;
      if (this.askAgain) {
        this.askAgain = false;
        this.refresh(true);
      }
    });
  }

  showInfo(info, kind, p) {
    const panel = $('pixel-info');
    panel.replaceChildren();
    for (const key of ['x', 'y', 'on', 'off', 'lastUs']) delete panel.dataset[key];
    if (!info && !p) {
      panel.hidden = true;
      return;
    }
    panel.hidden = false;
    const line = (text, cls) => {
      const div = document.createElement('div');
      div.textContent = text;
      if (cls) div.className = cls;
      panel.append(div);
    };
    line(`pixel ${p.x}, ${p.y}`, 'head');
    if (!info) {
      line(kind === 'live' ? 'counting from the next frame' : 'no frame shown', 'muted');
      return;
    }
    if (info.error) {
      line(info.error, 'muted');
      return;
    }
    Object.assign(panel.dataset, { x: String(info.x), y: String(info.y), on: String(info.on), off: String(info.off) });
    const span = info.endUs - info.startUs;
    line(`${info.on} on · ${info.off} off in the ${formatWindow(span)} window`);
    if (info.lastUs === null) {
      line(kind === 'live' ? 'no event yet' : 'no event in the window', 'muted');
    } else {
      panel.dataset.lastUs = String(info.lastUs);
      const end = kind === 'live' ? info.endUs : info.timestampUs;
      const polarity = info.lastPolarity === 1 ? 'on ' : info.lastPolarity === 0 ? 'off ' : '';
      line(`last ${polarity}event ${formatSeconds(info.lastUs)}`);
      line(formatAge(end - info.lastUs), 'muted');
    }
  }
}
