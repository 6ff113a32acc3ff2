// The page: wires the connection to the frame view, the panels, the
// transport and the status bar.
import { colorMaps, defaultColorMap } from '/lib/frame-colors.js';
import { Connection } from './connection.js';
import { FrameView, placeRegion } from './frame-view.js';
import { RatePlot, Timeline, formatOffset, niceStep } from './charts.js';
import { ParamsPanel } from './params.js';
import { GreyFrames, ImuPlot } from './streams.js';
import { FilterChainView } from './filter-chain.js';
import { LivePicture } from './live-picture.js';

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- formatting
function formatTime(us) {
  if (!Number.isFinite(us) || us < 0) us = 0;
  const ms = Math.floor(us / 1000);
  const m = Math.floor(ms / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  return `${m}:${String(s).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;
}
function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KiB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MiB`;
  return `${(n / 1024 ** 3).toFixed(2)} GiB`;
}
function formatWindow(us) {
  if (us < 1000) return `${Math.round(us)} µs`;
  if (us < 1e6) return `${(us / 1000).toPrecision(3)} ms`;
  return `${(us / 1e6).toPrecision(3)} s`;
}
function formatSpeed(x) {
  return `${x >= 10 ? x.toFixed(0) : x >= 1 ? x.toFixed(2).replace(/\.?0+$/, '') : x.toPrecision(2)}x`;
}
const setFacts = (dl, rows) => {
  dl.replaceChildren();
  for (const [k, v] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = k;
    const dd = document.createElement('dd');
    dd.textContent = v;
    dd.title = v;
    dl.append(dt, dd);
  }
};

// A modal question in the page (the browser's own confirm() would stop
// this tab's frames and replies while it is open).
function confirmAction(text, okLabel = 'Continue') {
  const dialog = $('confirm');
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = okLabel;
  return new Promise((resolve) => {
    // The close of a question before this one may still be on its way: it
    // finds the dialog open again and is not this answer.
    const onClose = () => {
      if (dialog.open) return;
      dialog.removeEventListener('close', onClose);
      resolve(dialog.returnValue === 'ok');
    };
    dialog.addEventListener('close', onClose);
    dialog.returnValue = '';
    dialog.showModal();
    $('confirm-cancel').focus();
  });
}

// Actions that end a running recording ask first.
function endsRecording(what) {
  if (!state.recording) return Promise.resolve(true);
  return confirmAction(`Recording ${state.recording.name} is running. ${what} ends it.`, what);
}

// Toasts stack in a corner of the frame, three at most: over the picture,
// never over a control.
function toast(text, kind = 'error') {
  const node = document.createElement('div');
  node.className = `toast ${kind}`;
  node.textContent = text;
  const stack = $('toasts');
  while (stack.children.length >= 3) stack.firstElementChild.remove();
  stack.append(node);
  setTimeout(() => node.remove(), kind === 'error' ? 6000 : 3000);
}

// ---------------------------------------------------------------- state
const conn = new Connection(`ws://${location.host}/ws`);
const VALUE_NAMES = ['none', 'off', 'on'];
// A decay frame's byte names its polarity and how much it has faded.
const valueName = (v) => {
  if (view.shown?.format !== 'luma8-decay') return VALUE_NAMES[v] ?? v;
  const level = v & 127;
  return level === 0 ? 'none' : `${v >= 128 ? 'on' : 'off'}-${Math.round((level / 127) * 100)}%`;
};
const view = new FrameView($('frame'), $('canvas-wrap'), {
  onReadout: (p) => {
    $('readout').textContent = p ? `x ${p.x}  y ${p.y}  ${valueName(p.value)} (${p.value})` : '';
    livePicture.pointer(p);
  },
  onRegion: (r) => setRegion(r),
  onZoom: (z) => { $('zoom-level').textContent = z === 1 ? 'fit' : `${z >= 10 ? z.toFixed(0) : z.toFixed(1)}×`; },
});
// The live window, decay, freeze and the pixel readout panel.
const livePicture = new LivePicture({ conn, view, mode: () => state.mode, toast });
const ratePlot = new RatePlot($('rate-plot'));
const densityPlot = new RatePlot($('density-plot'), { mode: 'recording' });
const state = {
  mode: 'live',
  camera: null,
  cameras: [],
  live: null,
  playback: null,      // { name, info, timeline }
  pbStatus: null,
  recording: null,
  recordings: [],
  opening: null,       // { name, sizeBytes, startedAt } while the server opens a recording
  measuredSpeed: null,
  myRecording: null,   // the name of the recording this tab started
  marks: { in: null, out: null },
  exports: [],         // exports in the folder: frames, videos, events
  exporting: null,     // the last export's { name, kind, fraction, state, error }
  ffmpeg: false,       // whether the server can make videos
  lastFrame: { live: null, playback: null },
  lastFrameAt: { live: 0, playback: 0 },
};

const call = async (type, args) => {
  try {
    return await conn.request(type, args);
  } catch (err) {
    toast(err.message);
    throw err;
  }
};
const quiet = (p) => p.catch(() => {});
// A click handler whose refusals end in call()'s toast, not in an uncaught
// rejection.
const handled = (fn) => (...args) => quiet(fn(...args));

// ---------------------------------------------------------------- region of interest
function paramValue(name) {
  return state.params?.find((p) => p.name === name)?.value;
}

function setParams(list) {
  state.params = Array.isArray(list) ? list : [];
  params.set(state.params);
  renderRegion();
}

// The camera's region, outlined over the live frame while it is on.
function renderRegion() {
  const box = $('roi-box');
  const on = paramValue('roi.enabled') === true && state.mode === 'live' && !!state.camera;
  box.hidden = !on;
  if (on) {
    placeRegion(box, { x: paramValue('roi.x'), y: paramValue('roi.y'), width: paramValue('roi.width'), height: paramValue('roi.height') },
      state.camera.width, state.camera.height);
  }
  box.dataset.region = on ? [paramValue('roi.x'), paramValue('roi.y'), paramValue('roi.width'), paramValue('roi.height')].join(',') : '';
  $('roi-clear').disabled = !on;
  $('roi-draw').disabled = !state.camera;
}

function setRegionMode(on) {
  view.regionMode = on;
  document.body.classList.toggle('region-mode', on);
  $('roi-draw').setAttribute('aria-pressed', String(on));
}

async function setRegion(r) {
  setRegionMode(false);
  const result = await call('setRegion', r).catch(() => null);
  if (result && !result.accepted) toast(`the camera refused the region ${r.width} × ${r.height} at ${r.x}, ${r.y}`);
}
$('roi-draw').onclick = () => setRegionMode(!view.regionMode);
$('roi-clear').onclick = () => quiet(call('clearRegion'));
$('zoom-in').onclick = () => view.zoomBy(1.5);
$('zoom-out').onclick = () => view.zoomBy(1 / 1.5);
$('zoom-fit').onclick = () => view.resetZoom();

const params = new ParamsPanel($('params'), (name, value) => conn.request('setParam', { name, value }), {
  refresh: async () => {
    const list = await call('listParams');
    setParams(list);
    return list;
  },
  streaming: () => state.live?.streaming === true,
});
// The filter chain's switches are the filters' "enabled" parameters.
const filterChain = new FilterChainView($('filter-chain'), async (name, on) => {
  const { accepted, params: list } = await conn.request('setParam', { name: `${name}.enabled`, value: on });
  setParams(list);
  return accepted;
});
function showFilters(filters) {
  filterChain.set(filters);
  params.setFilters(filters);
}
const timeline = new Timeline($('timeline'), (us, final) => seekTo(us, final), (from, to) => {
  const p = state.playback;
  const whole = !p || (from <= p.info.startTimestampUs && to >= p.info.endTimestampUs);
  const step = niceStep((to - from) / 100);
  $('pb-view').textContent = whole ? '' : `showing ${formatOffset(from - p.info.startTimestampUs, step)} – ${formatOffset(to - p.info.startTimestampUs, step)}`;
  $('tl-whole').disabled = whole;
});

// ---------------------------------------------------------------- marks
// In and out points of a range (recording time, µs), for export.
function renderMarks() {
  const m = state.marks;
  const p = state.playback;
  timeline.setMarks(m.in, m.out);
  const start = p ? p.info.startTimestampUs : 0;
  const fmt = (us) => formatOffset(us - start, 1000);
  $('pb-marks').textContent = m.in === null && m.out === null ? ''
    : `${m.in === null ? '…' : fmt(m.in)} – ${m.out === null ? '…' : fmt(m.out)}`;
  $('mark-clear').disabled = m.in === null && m.out === null;
  $('mark-zoom').disabled = m.in === null || m.out === null;
  for (const id of ['mark-in', 'mark-out']) $(id).disabled = !p;
  renderExport();
}
// In marks where the frame shown starts, out where it ends (past the
// recording's last event at its end), so a range holds what was seen.
function mark(which) {
  const s = state.pbStatus;
  if (!state.playback || !s?.loaded) return;
  const end = state.playback.info.endTimestampUs;
  const frameEnd = asked.headUs + windowNow();
  state.marks[which] = which === 'in' ? asked.headUs : frameEnd >= end ? end + 1 : frameEnd;
  const { in: a, out: b } = state.marks;
  if (a !== null && b !== null && a > b) state.marks = { in: b, out: a };
  renderMarks();
}
$('mark-in').onclick = () => mark('in');
$('mark-out').onclick = () => mark('out');
$('mark-clear').onclick = () => {
  state.marks = { in: null, out: null };
  renderMarks();
};
$('mark-zoom').onclick = () => {
  const { in: a, out: b } = state.marks;
  if (a !== null && b !== null) timeline.setView(a, b);
};
$('tl-whole').onclick = () => timeline.whole();

// The recording's density as events per second, at most about 600 points.
function densitySeries(p) {
  const { t, c } = p.timeline.bins;
  const out = [];
  const per = Math.max(1, Math.ceil(t.length / 600));
  let prev = p.info.startTimestampUs;
  for (let i = 0; i < t.length; i += per) {
    let events = 0;
    const j = Math.min(t.length, i + per);
    for (let k = i; k < j; k++) events += c[k];
    const end = t[j - 1];
    const dur = end - prev;
    if (dur > 0) out.push([end, (events * 1e6) / dur]);
    prev = Math.max(prev, end);
  }
  return out;
}

// Where the recording's clock starts: a date for clocks that count from
// 1970 (from about 1973 on), else the raw offset.
function originText(startUs) {
  if (startUs >= 1e14) return `starts ${new Date(startUs / 1000).toISOString().replace('T', ' ').replace('Z', ' UTC')}`;
  return `clock starts at ${formatOffset(startUs, 1)}`;
}

// ---------------------------------------------------------------- mode
function setMode(mode) {
  state.mode = mode;
  document.body.dataset.mode = mode;
  for (const b of document.querySelectorAll('.tabs button')) b.setAttribute('aria-selected', String(b.dataset.mode === mode));
  view.clear();
  const last = state.lastFrame[mode];
  if (last) view.push(last);
  if (conn.connected) quiet(conn.request('watch', { kind: mode }));
  if (mode === 'playback') timeline.render();
  renderTitle();
  renderOpening();
  renderConnection();
  renderRegion();
  setRegionMode(false);
  livePicture.renderControls();
  livePicture.refresh(true);
}
for (const b of document.querySelectorAll('.tabs button')) b.addEventListener('click', () => setMode(b.dataset.mode));

function renderTitle() {
  $('stage-empty').textContent = state.mode === 'live'
    ? (state.camera ? 'Waiting for frames (is the camera started?)' : 'Open a camera to see its events')
    : (state.playback ? 'Waiting for frames' : 'Open a recording from the list');
  let title;
  if (state.mode === 'live') {
    title = state.camera ? `Live · ${state.camera.product} ${state.camera.serial}` : 'Live · no camera open';
  } else {
    title = state.playback ? `Playback · ${state.playback.name}` : 'Playback · no recording open';
  }
  $('stage-title').textContent = title;
}

// ---------------------------------------------------------------- live panel
function renderCameras() {
  const select = $('camera-select');
  const keep = select.value || state.camera?.serial;
  select.replaceChildren();
  if (!state.cameras.length) {
    select.append(new Option('No camera attached', ''));
  }
  for (const c of state.cameras) select.append(new Option(`${c.product} · ${c.serial}`, c.serial));
  if (keep && state.cameras.some((c) => c.serial === keep)) select.value = keep;
  renderCamera();
}

function renderCamera() {
  const c = state.camera;
  const live = state.live;
  setFacts($('camera-info'), c ? [
    ['Serial', c.serial], ['Product', c.product], ['Maker', c.manufacturer],
    ['Firmware', c.firmwareVersion], ['Sensor', `${c.width} × ${c.height}`],
  ] : [['Camera', 'none open']]);
  const connected = !!live?.connected;
  $('camera-open').disabled = !state.cameras.length;
  $('camera-close').disabled = !connected && !c;
  $('live-start').disabled = !c || !!live?.streaming;
  $('live-stop').disabled = !live?.streaming;
  renderTitle();
}

function renderRecording() {
  const r = state.recording;
  const button = $('rec-toggle');
  button.textContent = r ? 'Stop' : 'Record';
  button.classList.toggle('active', !!r);
  button.disabled = !r && !state.camera;
  $('rec-name').disabled = !!r;
  const info = $('rec-info');
  info.classList.toggle('active', !!r);
  info.textContent = r ? `● ${r.name}   ${formatTime(r.elapsedMs * 1000)}   ${formatBytes(r.sizeBytes)}` : 'Not recording';
}

$('camera-refresh').onclick = handled(async () => {
  state.cameras = await call('listCameras');
  renderCameras();
});
$('camera-open').onclick = async () => {
  const serial = $('camera-select').value;
  if (serial && await endsRecording('Opening a camera')) quiet(call('openCamera', { serial }));
};
$('camera-close').onclick = async () => {
  if (await endsRecording('Closing the camera')) quiet(call('closeCamera'));
};
$('live-start').onclick = () => quiet(call('startLive'));
$('live-stop').onclick = async () => {
  if (await endsRecording('Stopping the stream')) quiet(call('stopLive'));
};
$('rec-toggle').onclick = handled(async () => {
  if (state.recording) {
    const mine = state.myRecording === state.recording.name;
    if (mine || await confirmAction(`Recording ${state.recording.name} was started by another tab.`, 'Stop it')) {
      await quiet(call('stopRecording'));
    }
    return;
  }
  const { name } = await call('startRecording', { name: $('rec-name').value.trim() });
  state.myRecording = name;
  toast(`Recording to ${name}`, 'info');
});
$('params-refresh').onclick = handled(async () => setParams(await call('listParams')));
$('release').onclick = async () => {
  if (await endsRecording('Releasing all')) quiet(call('shutdown'));
};

// ---------------------------------------------------------------- playback panel
function renderRecordings() {
  const list = $('recordings');
  // The entry (or its tool) that has the focus keeps it through the new list.
  const active = document.activeElement;
  const focused = active?.closest?.('#recordings li')?.dataset.name;
  const focusedTool = active?.matches?.('#recordings .rtool') ? active.dataset.tool : null;
  list.replaceChildren();
  if (!state.recordings.length) {
    const li = document.createElement('li');
    li.className = 'empty';
    li.textContent = 'No recordings yet. Record one in Live.';
    list.append(li);
  }
  for (const r of state.recordings) {
    const li = document.createElement('li');
    li.dataset.name = r.name;
    li.tabIndex = 0;
    li.classList.toggle('current', state.playback?.name === r.name);
    li.classList.toggle('opening', state.opening?.name === r.name);
    li.classList.toggle('failed', !!r.failed);
    li.classList.toggle('writing', !!r.writing);
    if (state.playback?.name === r.name) li.setAttribute('aria-current', 'true');
    const name = Object.assign(document.createElement('span'), { className: 'rname', textContent: r.name, title: r.name });
    const size = Object.assign(document.createElement('span'), { className: 'rsize', textContent: formatBytes(r.size) });
    const date = Object.assign(document.createElement('span'), {
      className: 'rdate', textContent: new Date(r.mtimeMs).toLocaleString(),
    });
    const facts = r.info
      ? `${formatTime(r.info.durationUs)} · ${r.info.eventCount.toLocaleString()} events · ${r.info.width} × ${r.info.height}`
      : r.failed ? '' : r.reading ? 'reading…' : r.writing ? '' : 'not read yet';
    const tools = Object.assign(document.createElement('span'), { className: 'rtools' });
    const download = Object.assign(document.createElement('a'), {
      className: 'rtool', href: `/recordings/${encodeURIComponent(r.name)}`, download: r.name,
      title: `Download ${r.name}`, textContent: '⤓',
    });
    download.dataset.tool = 'download';
    download.setAttribute('aria-label', `Download ${r.name}`);
    download.onclick = (e) => e.stopPropagation();
    const del = Object.assign(document.createElement('button'), {
      className: 'rtool ghost icon small', title: `Delete ${r.name} (Delete key)`, textContent: '✕',
    });
    del.dataset.tool = 'delete';
    del.setAttribute('aria-label', `Delete ${r.name}`);
    del.onclick = (e) => {
      e.stopPropagation();
      deleteRecording(r.name);
    };
    tools.append(download, del);
    date.textContent = `${date.textContent}`;
    li.append(name, size, date, tools,
      Object.assign(document.createElement('span'), { className: 'rfacts', textContent: facts }));
    if (r.writing) li.append(Object.assign(document.createElement('span'), { className: 'rnote writing', textContent: 'being written' }));
    if (r.failed) li.append(Object.assign(document.createElement('span'), { className: 'rnote failed', textContent: `did not open: ${r.failed}` }));
    li.onclick = () => openRecording(r.name);
    list.append(li);
    if (r.name === focused) (focusedTool ? li.querySelector(`[data-tool="${focusedTool}"]`) : li).focus();
  }
}

// What the server would refuse to delete is refused here, before asking.
function deleteRecording(name) {
  const busy = state.playback?.name === name ? 'is open for playback; open another recording first'
    : state.recording?.name === name ? 'is being recorded; stop the recording first'
      : state.opening?.name === name || openingAsked === name ? 'is being opened' : null;
  if (busy) {
    toast(`${name} ${busy}`, 'warn');
    return;
  }
  confirmAction(`Delete ${name} from the recordings folder? This cannot be undone.`, 'Delete').then((yes) => {
    if (yes) quiet(call('deleteRecording', { name }));
  });
}

// The recording this page asked to open, until the reply: a second click
// (a double click) on it waits for that open instead of asking again.
let openingAsked = null;
function openRecording(name) {
  if (openingAsked === name) return;
  if (state.opening || openingAsked) {
    toast(`Still opening ${state.opening?.name ?? openingAsked}`, 'info');
    return;
  }
  openingAsked = name;
  quiet(openAsking(name).finally(() => {
    openingAsked = null;
  }));
}

// The recording another tab is playing is replaced only once this tab's
// user says so.
async function openAsking(name) {
  try {
    return await conn.request('openPlayback', { name });
  } catch (err) {
    if (err.code !== 'playback-owned') {
      toast(err.message);
      throw err;
    }
    const playing = err.detail?.playing ?? 'a recording';
    if (!await confirmAction(`Another tab is playing ${playing}. Replace it with ${name}?`, 'Replace')) return null;
    return call('openPlayback', { name, replace: true });
  }
}

// ↑/↓ move through the list, Enter or Space opens; on a tool, Enter and
// Space are the tool's.
$('recordings').addEventListener('keydown', (e) => {
  const li = e.target.closest('li[data-name]');
  if (!li || (e.target !== li && (e.key === 'Enter' || e.key === ' '))) return;
  let next = null;
  if (e.key === 'ArrowDown') next = li.nextElementSibling;
  else if (e.key === 'ArrowUp') next = li.previousElementSibling;
  else if (e.key === 'Home') next = li.parentElement.firstElementChild;
  else if (e.key === 'End') next = li.parentElement.lastElementChild;
  else if (e.key === 'Enter' || e.key === ' ') openRecording(li.dataset.name);
  else if (e.key === 'Delete') deleteRecording(li.dataset.name);
  else return;
  next?.focus();
  e.preventDefault();
  e.stopPropagation();
});

function renderOpening() {
  const o = state.opening;
  const box = $('opening');
  box.hidden = !o || state.mode !== 'playback';
  if (o) {
    const secs = Math.max(0, (Date.now() - o.startedAt) / 1000);
    const read = o.fraction > 0 ? `, ${Math.round(o.fraction * 100)} % read` : '';
    $('opening-text').textContent = `opening ${o.name} (${formatBytes(o.sizeBytes)}${read}) … ${secs.toFixed(0)} s`;
    if (o.fraction > 0) box.dataset.fraction = String(o.fraction);
  }
  for (const li of $('recordings').children) li.classList.toggle('opening', !!o && li.dataset.name === o.name);
  renderTransport();
}
setInterval(() => state.opening && renderOpening(), 1000);

// What the reader left out of the open recording (a torn tail, skipped
// packets, damaged blocks), as the format library says it.
function renderNotes() {
  const notes = state.playback?.notes ?? [];
  const list = $('playback-notes');
  list.replaceChildren(...notes.map((note) => {
    const li = document.createElement('li');
    li.textContent = note;
    return li;
  }));
  list.hidden = notes.length === 0;
}

// What the timeline's counts give: the density plot and the facts. The
// counts of a file's index come first, the exact ones when they are made.
function renderPlaybackCounts(progress = null) {
  const p = state.playback;
  const { info } = p;
  densityPlot.setSeries(densitySeries(p), info.startTimestampUs, info.endTimestampUs);
  const counting = p.timeline.exact === false ? ` (counting${progress === null ? '' : ` ${Math.round(progress * 100)} %`})` : '';
  setFacts($('playback-info'), [
    ['File', p.name], ['Size', `${info.width} × ${info.height}`],
    ['Events', info.eventCount.toLocaleString()],
    ['Duration', formatTime(info.endTimestampUs - info.startTimestampUs)],
    ['Triggers', String(p.timeline.triggers.length) + counting],
  ]);
}

function renderPlayback() {
  const p = state.playback;
  renderNotes();
  if (p) {
    const { info } = p;
    asked.headUs = info.startTimestampUs;
    asked.playing = false;
    timeline.set(p.timeline, info.startTimestampUs, info.endTimestampUs);
    $('pb-origin').textContent = originText(info.startTimestampUs);
    renderPlaybackCounts();
  } else {
    timeline.set(null, 0, 0);
    densityPlot.setSeries([], 0, 1);
    $('pb-origin').textContent = '';
    setFacts($('playback-info'), [['File', 'none']]);
    state.lastFrame.playback = null;
    if (state.mode === 'playback') view.clear();
  }
  for (const li of $('recordings').children) li.classList.toggle('current', !!p && li.dataset.name === p.name);
  state.marks = { in: null, out: null };
  renderMarks();
  renderTitle();
  renderTransport();
}

function renderTransport() {
  const s = state.pbStatus;
  const loaded = !!s?.loaded && !!state.playback && !state.opening && conn.connected;
  for (const id of ['pb-stop', 'pb-back', 'pb-play', 'pb-fwd', 'pb-speed', 'pb-window']) $(id).disabled = !loaded;
  const playing = loaded && asked.playing;
  const play = $('pb-play');
  play.innerHTML = playing ? '&#10073;&#10073;' : '&#9654;';
  play.setAttribute('aria-label', playing ? 'Pause' : 'Play');
  renderExport();
  if (!s) return;
  const start = s.startTimestampUs;
  const at = loaded ? asked.headUs - start : 0;
  $('pb-position').textContent = formatTime(at);
  $('pb-duration').textContent = formatTime(s.durationUs);
  $('pb-position').dataset.us = String(at);
  if (loaded && !playing && timeline.dragUs === null) timeline.setCursor(asked.headUs);
  if (!speedDragging && !unanswered.speed) {
    $('pb-speed').value = String(Math.log10(s.speed));
    $('pb-speed-out').textContent = formatSpeed(s.speed);
  }
  if (!windowDragging && !unanswered.window) {
    $('pb-window').value = String(Math.log10(s.accumulationUs));
    $('pb-window-out').textContent = formatWindow(s.accumulationUs);
  }
  // What playback really does beside what was asked.
  const measured = s.playing && Number.isFinite(state.measuredSpeed) ? state.measuredSpeed : null;
  $('pb-speed-real').textContent = measured === null ? '' : `measured ${formatSpeed(measured)}`;
  $('pb-speed-real').classList.toggle('off', measured !== null && Math.abs(measured / s.speed - 1) > 0.1);
  const eff = loaded ? s.effectiveAccumulationUs : null;
  $('pb-window-real').textContent = Number.isFinite(eff) && eff > 0 ? `effective ${formatWindow(eff)}` : '';
  $('pb-window-real').classList.toggle('off', Number.isFinite(eff) && Math.abs(eff / s.accumulationUs - 1) > 0.02);
}

// The recording's own event rate over about a second around the cursor,
// from the timeline bins (each bin covers (previous end, its end]).
function recordingRateMeps(atUs) {
  const tl = state.playback?.timeline;
  if (!tl || !tl.bins.t.length) return 0;
  const { t, c } = tl.bins;
  const from = atUs - 500000;
  const to = atUs + 500000;
  let events = 0;
  let spanUs = 0;
  let prev = state.playback.info.startTimestampUs;
  for (let i = 0; i < t.length; i++) {
    const lo = prev;
    const hi = t[i];
    prev = Math.max(prev, hi);
    if (hi <= from || lo >= to || hi <= lo) continue;
    events += c[i];
    spanUs += hi - lo;
  }
  return spanUs > 0 ? events / spanUs : 0;
}

let speedDragging = false;
let windowDragging = false;
// Speeds and windows this page asked that the server has not answered yet:
// until then a status (sent before the change) must not move the slider
// back, or the next arrow key would step from the old value.
const unanswered = { speed: 0, window: 0 };
const asking = (what, p) => {
  unanswered[what]++;
  return quiet(p.finally(() => { unanswered[what]--; }));
};
const speedOf = () => 10 ** Number($('pb-speed').value);
const windowOf = () => Math.round(10 ** Number($('pb-window').value));
$('pb-speed').addEventListener('input', () => {
  speedDragging = true;
  $('pb-speed-out').textContent = formatSpeed(speedOf());
  quiet(conn.request('setPlaybackSpeed', { speed: speedOf() }));
});
$('pb-speed').addEventListener('change', () => {
  speedDragging = false;
  asking('speed', call('setPlaybackSpeed', { speed: speedOf() }));
});
$('pb-window').addEventListener('input', () => {
  windowDragging = true;
  $('pb-window-out').textContent = formatWindow(windowOf());
  quiet(conn.request('setPlaybackAccumulation', { windowUs: windowOf() }));
});
$('pb-window').addEventListener('change', () => {
  windowDragging = false;
  asking('window', call('setPlaybackAccumulation', { windowUs: windowOf() }));
});
// Arrow keys on the sliders move by steps one can see (the sliders' own
// step is left continuous for the pointer): the window by 5 %, the speed to
// the next 1-2-5 value of its log scale.
const SPEEDS = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100];
function sliderKeys(id, next) {
  $(id).addEventListener('keydown', (e) => {
    const dir = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1 }[e.key];
    if (!dir || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    e.target.value = String(next(Number(e.target.value), dir));
    e.target.dispatchEvent(new Event('input'));
    e.target.dispatchEvent(new Event('change'));
  });
}
sliderKeys('pb-window', (v, dir) => v + dir * Math.log10(1.05));
sliderKeys('pb-speed', (v, dir) => {
  const x = 10 ** v;
  const to = dir > 0 ? SPEEDS.find((sp) => sp > x * 1.001) ?? SPEEDS.at(-1) : SPEEDS.findLast((sp) => sp < x / 1.001) ?? SPEEDS[0];
  return Math.log10(to);
});

// ---------------------------------------------------------------- playhead
// What this page asked of playback, ahead of the server's status: where the
// frame to show starts (the playhead, µs of the recording) and whether it
// plays. Keys, marks, the clock and the cursor go by it, so a key pressed
// right after a click or another key builds on what was asked. A status
// replaces it once every request of the page has its reply (a status sent
// before a reply need not hold the request yet).
const asked = { headUs: 0, playing: false, pending: 0 };

// Where the frame a status describes starts: its stamp is the frame's end,
// and the frame spans what was read for it.
const headOf = (s) => Math.max(s.startTimestampUs, s.currentTimestampUs - (s.effectiveAccumulationUs || 0));
function reconcile(s) {
  if (asked.pending || !s?.loaded) return;
  asked.headUs = headOf(s);
  asked.playing = !!s.playing;
}
function ask(type, args, report = true) {
  asked.pending++;
  renderTransport();
  return quiet((report ? call(type, args) : conn.request(type, args)).finally(() => {
    asked.pending--;
  }));
}
const playable = () => !!state.playback && !!state.pbStatus?.loaded && !state.opening && conn.connected;
const windowNow = () => (windowDragging || !state.pbStatus ? windowOf() : state.pbStatus.accumulationUs);
// A frame step moves as far as one played frame at this speed.
const frameAdvanceUs = () => Math.min(3333300, Math.max(1, Math.round((state.pbStatus?.speed ?? 1) * 33333)));
const lastFrameUs = () => Math.max(state.pbStatus.startTimestampUs, state.pbStatus.endTimestampUs - windowNow());

// Shows the frame that starts at us; playing or paused stays as it is.
function seekTo(us, final = true) {
  if (!playable()) return;
  const s = state.pbStatus;
  asked.headUs = Math.min(s.endTimestampUs, Math.max(s.startTimestampUs, Math.round(us)));
  ask('seekPlayback', { positionUs: asked.headUs }, final);
}
const seekBy = (deltaUs) => playable() && seekTo(asked.headUs + deltaUs);
// A step pauses and shows the frame one advance before or after.
function step(direction) {
  if (!playable()) return;
  const s = state.pbStatus;
  const to = direction < 0 ? Math.max(s.startTimestampUs, asked.headUs - frameAdvanceUs())
    : Math.max(asked.headUs, Math.min(lastFrameUs(), asked.headUs + frameAdvanceUs()));
  asked.headUs = to;
  asked.playing = false;
  ask('setPlaybackState', { state: 'pause', positionUs: to });
}
const toStart = () => playable() && seekTo(state.pbStatus.startTimestampUs);
const toEnd = () => playable() && seekTo(lastFrameUs());
function playPause() {
  if (!playable()) return;
  asked.playing = !asked.playing;
  ask('setPlaybackState', { state: asked.playing ? 'play' : 'pause' });
}
$('pb-play').onclick = playPause;
$('pb-stop').onclick = () => {
  if (!playable()) return;
  asked.playing = false;
  asked.headUs = state.pbStatus.startTimestampUs;
  ask('setPlaybackState', { state: 'stop' });
};
$('pb-back').onclick = () => step(-1);
$('pb-fwd').onclick = () => step(1);
$('recordings-refresh').onclick = handled(async () => {
  state.recordings = await call('listRecordings');
  renderRecordings();
});

// Playback keys work anywhere but in text fields and a focused slider; a
// slider dragged with the pointer lets go of the focus when the pointer
// leaves it, so the keys are the page's again.
// Zoom keys in both modes: + and − zoom, 0 fits, Escape leaves region mode.
document.addEventListener('keydown', (e) => {
  if (e.altKey || e.ctrlKey || e.metaKey || $('confirm').open) return;
  const tag = e.target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT' || tag === 'INPUT') return;
  if (e.key === '+' || e.key === '=') view.zoomBy(1.5);
  else if (e.key === '-') view.zoomBy(1 / 1.5);
  else if (e.key === '0') view.resetZoom();
  else if (e.key === 'Escape' && view.regionMode) setRegionMode(false);
  else return;
  e.preventDefault();
});
document.addEventListener('keydown', (e) => {
  if (state.mode !== 'playback' || e.altKey || e.ctrlKey || e.metaKey || $('confirm').open) return;
  const t = e.target;
  const tag = t.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT' || tag === 'INPUT') return;
  if (e.key === ' ' && (tag === 'BUTTON' || t.closest('#recordings'))) return;
  if (e.key === ' ') playPause();
  else if (e.key === 'ArrowLeft') e.shiftKey ? seekBy(-1e6) : step(-1);
  else if (e.key === 'ArrowRight') e.shiftKey ? seekBy(1e6) : step(1);
  else if (e.key === 'Home') toStart();
  else if (e.key === 'End') toEnd();
  else if (e.key === 'i' || e.key === 'I') mark('in');
  else if (e.key === 'o' || e.key === 'O') mark('out');
  else return;
  e.preventDefault();
});
document.addEventListener('pointerleave', (e) => {
  const t = e.target;
  if (t instanceof HTMLInputElement && t.type === 'range' && document.activeElement === t && !t.matches(':focus-visible')) t.blur();
}, true);

// ---------------------------------------------------------------- export
// The marked range, or the whole recording where a mark is missing:
// [fromUs, toUs) in the recording's time.
function exportSpan() {
  const p = state.playback;
  if (!p) return null;
  const fromUs = state.marks.in ?? p.info.startTimestampUs;
  const toUs = state.marks.out ?? p.info.endTimestampUs + 1;
  return toUs > fromUs ? { fromUs, toUs } : null;
}
function renderExport() {
  const p = state.playback;
  const span = exportSpan();
  const x = state.exporting;
  const running = x?.state === 'running';
  const kind = $('export-kind');
  for (const o of kind.options) if (o.value === 'mp4' || o.value === 'webm') o.disabled = !state.ffmpeg;
  if (!state.ffmpeg && (kind.value === 'mp4' || kind.value === 'webm')) kind.value = 'png';
  $('export-ffmpeg').hidden = state.ffmpeg;
  $('export-start').disabled = !span || running || !!state.opening || !conn.connected;
  const start = p ? p.info.startTimestampUs : 0;
  const fmt = (us) => formatOffset(us - start, 1000);
  $('export-range').textContent = !p ? 'Open a recording, then mark in and out.'
    : !span ? 'The marks hold an empty range.'
      : `${state.marks.in === null && state.marks.out === null ? 'Whole recording' : 'Marked'}: ${fmt(span.fromUs)} – ${fmt(span.toUs)} ` +
        `(${formatWindow(span.toUs - span.fromUs)})`;
  const box = $('export-status');
  box.hidden = !x;
  box.classList.toggle('failed', x?.state === 'failed');
  if (x) {
    $('export-progress').value = x.fraction || 0;
    $('export-text').textContent = x.state === 'running' ? `${x.name} · ${Math.floor((x.fraction || 0) * 100)} %`
      : x.state === 'done' ? `Done: ${x.name}` : `${x.name} failed: ${x.error}`;
    box.dataset.state = x.state;
  }
}
function renderExports() {
  const list = $('exports');
  list.replaceChildren();
  for (const e of state.exports) {
    const li = document.createElement('li');
    li.dataset.name = e.name;
    const what = e.kind === 'frames' ? `${e.frames} PNG · ${formatBytes(e.size)}`
      : e.kind === 'events' ? `events · ${formatBytes(e.size)}` : formatBytes(e.size);
    const link = Object.assign(document.createElement('a'), {
      href: `/recordings/${encodeURIComponent(e.name)}`, download: e.kind === 'frames' ? `${e.name}.tar` : e.name,
      textContent: '⤓', title: e.kind === 'frames' ? `Download ${e.name} (one .tar of the frames)` : `Download ${e.name}`,
    });
    link.setAttribute('aria-label', `Download ${e.name}`);
    li.append(Object.assign(document.createElement('span'), { className: 'ename', textContent: e.name, title: e.name }),
      Object.assign(document.createElement('span'), { className: 'esize', textContent: what }), link);
    list.append(li);
  }
}
$('export-start').onclick = handled(async () => {
  const span = exportSpan();
  if (!span) return;
  const windowUs = Math.min(5e6, Math.max(1, Math.round(state.pbStatus?.accumulationUs || 10 ** Number($('pb-window').value))));
  const { name } = await call('exportRange', { kind: $('export-kind').value, ...span, windowUs, colorMap: mapSelect.value, ...exportFramesOption() });
  toast(`Exporting to ${name} in the recordings folder`, 'info');
});

// ---------------------------------------------------------------- stage bar
const mapSelect = $('color-map');
for (const [key, map] of Object.entries(colorMaps)) mapSelect.append(new Option(map.label, key));
mapSelect.value = localStorage.getItem('brevoxa.colorMap') || defaultColorMap;
if (!colorMaps[mapSelect.value]) mapSelect.value = defaultColorMap;
view.setColorMap(mapSelect.value);
mapSelect.onchange = () => {
  view.setColorMap(mapSelect.value);
  localStorage.setItem('brevoxa.colorMap', mapSelect.value);
};
$('save-png').onclick = () => {
  // Named by what it shows and when: the camera and the local date and time
  // the frame came (to the millisecond), or the recording and the frame's
  // end from the recording's start.
  const f = view.shown;
  let name;
  if (state.mode === 'live') {
    const d = new Date(state.lastFrameAt.live || Date.now());
    const p = (n, w = 2) => String(n).padStart(w, '0');
    const when = `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
    name = `live-${state.camera?.serial || 'camera'}-${when}.png`;
  } else {
    const start = state.playback?.info.startTimestampUs ?? 0;
    const at = `${f ? ((f.timestampUs - start) / 1e6).toFixed(3) : '0.000'}s`;
    name = `${state.playback?.name.replace(/\.[^.]*$/, '') || 'playback'}-at-${at}.png`;
  }
  if (!view.savePng(name)) toast('No frame to save yet', 'info');
};

// ---------------------------------------------------------------- status bar
function flag(id, on, text) {
  const node = $(id);
  node.classList.toggle('on', !!on);
  if (text) node.lastChild.textContent = text;
}

function renderStatus() {
  const online = conn.state === 'open';
  flag('st-connected', online && state.live?.connected, online ? (state.live?.connected ? 'camera connected' : 'no camera') : 'server gone');
  // Nothing the page shows while the server is gone is current: no flag
  // stays lit.
  const live = online ? state.live : null;
  const pb = online ? state.pbStatus : null;
  $('st-meps-label').textContent = state.mode === 'live' ? 'Mev/s' : 'Mev/s rendered';
  flag('st-streaming', live?.streaming);
  flag('st-recording', live?.recording);
  if (state.mode === 'live') {
    $('st-meps').textContent = (live?.eventsMeps ?? 0).toFixed(2);
    $('st-mbps').textContent = (live?.bandwidthMbps ?? 0).toFixed(1);
    $('st-fps').textContent = String(live?.frameRate ?? 0);
    $('st-size').textContent = live?.frameWidth ? `${live.frameWidth} × ${live.frameHeight}` : '–';
  } else {
    const word = !pb?.loaded ? 'no recording' : pb.playing ? 'playing' : pb.finished ? 'finished' : pb.paused ? 'paused' : 'loaded';
    flag('st-playstate', pb?.playing, state.opening ? 'opening' : word);
    $('st-meps').textContent = (pb?.playing ? pb.eventsMeps : 0).toFixed(2);
    $('st-rec-meps').textContent = (pb?.loaded ? recordingRateMeps(pb.currentTimestampUs) : 0).toFixed(2);
    $('st-mbps').textContent = (pb?.playing ? pb.bandwidthMbps : 0).toFixed(1);
    $('st-fps').textContent = String(pbFps());
    $('st-size').textContent = pb?.frameWidth ? `${pb.frameWidth} × ${pb.frameHeight}` : '–';
  }
}

// Playback frames received in the last second, counted by the page.
const pbArrivals = [];
const pbFps = () => {
  const since = performance.now() - 1000;
  while (pbArrivals.length && pbArrivals[0] < since) pbArrivals.shift();
  return pbArrivals.length;
};

// ---------------------------------------------------------------- server events
conn.on('open', () => quiet(conn.request('watch', { kind: state.mode })));
conn.on('state', renderConnection);
$('retry').onclick = () => conn.retryNow();

// A server that is gone is shown as gone: status and controls greyed, the
// last frame marked stale, the next attempt counted down.
function renderConnection() {
  const st = conn.state;
  const online = st === 'open';
  document.body.dataset.conn = online ? 'open' : 'offline';
  const pill = $('connection');
  pill.dataset.state = online ? 'open' : st === 'connecting' ? 'connecting' : 'closed';
  if (st === 'open') pill.textContent = 'connected';
  else if (st === 'silent') pill.textContent = 'server not answering';
  else if (st === 'connecting') pill.textContent = conn.attempt > 1 ? `reconnecting (attempt ${conn.attempt})` : 'connecting';
  else pill.textContent = `server gone · retrying in ${Math.max(0, Math.ceil((conn.retryAt - performance.now()) / 1000))} s`;
  $('retry').hidden = online || st === 'connecting';
  const stale = $('stale');
  const at = state.lastFrameAt[state.mode];
  stale.hidden = online || !view.shown;
  if (!stale.hidden) stale.textContent = `stale · last frame ${at ? new Date(at).toLocaleTimeString() : ''} · server gone`;
  $('canvas-wrap').classList.toggle('stale', !online);
  // Greyed is not enough: the controls take neither clicks nor keys.
  for (const el of document.querySelectorAll('.panel, .transport-area, .live-picture, #canvas-wrap, .stage-bar, .tabs, #release')) el.inert = !online;
  renderStatus();
  renderTransport();
}
let greeted = false;
conn.on('hello', (m) => {
  // The first greeting may ask for playback (a recording opened at start);
  // later ones (reconnections) keep the tab's mode, and a server that came
  // back without the recording this tab had open opens it again, at the
  // playhead it had.
  if (!greeted && m.startMode === 'playback') setMode('playback');
  const had = greeted && !m.playback && !m.opening && state.playback ? { name: state.playback.name, at: asked.headUs } : null;
  greeted = true;
  state.cameras = m.cameras;
  state.camera = m.camera;
  state.recordings = m.recordings;
  state.recording = m.recording;
  state.playback = m.playback;
  state.opening = m.opening || null;
  state.exports = m.exports || [];
  state.exporting = m.exporting || null;
  state.ffmpeg = !!m.ffmpeg;
  renderExports();
  offerName(m.suggestedName);
  ratePlot.set(m.rateHistory);
  setParams(m.params);
  renderCameras();
  renderRecordings();
  renderPlayback();
  renderRecording();
  renderOpening();
  onStatus(m.status);
  if (had && m.recordings.some((r) => r.name === had.name)) reopen(had);
});

// Another tab may be opening it already: that refusal needs no toast.
async function reopen({ name, at }) {
  openingAsked = name;
  try {
    await conn.request('openPlayback', { name });
  } catch {
    return;
  } finally {
    openingAsked = null;
  }
  if (state.playback?.name === name) seekTo(at);
}
conn.on('opening', (m) => {
  state.opening = m.opening;
  renderOpening();
  renderStatus();
});
conn.on('notice', (m) => toast(m.text, 'warn'));
conn.on('export', (m) => {
  const was = state.exporting;
  state.exporting = m.export;
  renderExport();
  if (m.export.state !== 'running' && was?.state === 'running') {
    if (m.export.state === 'done') toast(`Exported ${m.export.name}`, 'info');
    else toast(`Export ${m.export.name} failed: ${m.export.error}`);
  }
});
conn.on('exports', (m) => {
  state.exports = m.exports;
  renderExports();
});
conn.on('camera', (m) => {
  state.camera = m.camera;
  setParams(m.params);
  state.lastFrame.live = null;
  if (state.mode === 'live') view.clear();
  renderCamera();
  renderRecording();
  renderRegion();
});
conn.on('params', (m) => setParams(m.params));
// The name the server offers for the next recording; the field follows it
// unless the user typed a name of their own.
function offerName(name) {
  if (!name) return;
  const field = $('rec-name');
  if (!field.value || field.value === state.suggestedName) field.value = name;
  state.suggestedName = name;
}
conn.on('recording', (m) => {
  offerName(m.suggestedName);
  state.recording = m.recording;
  if (!m.recording) state.myRecording = null;
  renderRecording();
});
conn.on('recordings', (m) => {
  state.recordings = m.recordings;
  renderRecordings();
});
conn.on('playback', (m) => {
  state.playback = m.playback;
  renderRecordings();
  renderPlayback();
});
conn.on('playback-timeline', (m) => {
  if (state.playback?.name !== m.name) return;
  state.playback.timeline = m.timeline;
  timeline.setData(m.timeline);
  renderPlaybackCounts();
});
conn.on('timeline-progress', (m) => {
  if (state.playback?.name === m.name && state.playback.timeline.exact === false) renderPlaybackCounts(m.fraction);
});
conn.on('playback-notes', (m) => {
  if (state.playback?.name !== m.name) return;
  state.playback.notes = m.notes;
  renderNotes();
});
conn.on('status', onStatus);
conn.on('error', (m) => toast(m.error));
conn.on('frame', (f) => {
  state.lastFrameAt[f.kind] = Date.now();
  // A frozen live picture holds: newer frames only count as arrived.
  if (!livePicture.shows(f)) return;
  state.lastFrame[f.kind] = f;
  if (f.kind === 'playback') {
    pbArrivals.push(performance.now());
    const s = state.pbStatus;
    if (timeline.dragUs === null && asked.playing && s?.loaded) timeline.setCursor(headOf({ ...s, currentTimestampUs: f.timestampUs }));
  }
  if (f.kind === state.mode) {
    view.push(f);
    livePicture.refresh();
  }
});

function onStatus(s) {
  if (!s) return;
  const wasStreaming = state.live?.streaming;
  state.live = s.live;
  if (!s.opening) state.pbStatus = s.playback;
  state.measuredSpeed = s.measuredSpeed ?? null;
  if (!!s.opening !== !!state.opening) {
    state.opening = s.opening || null;
    renderOpening();
  }
  if (s.live) ratePlot.add(s.time, s.live.eventsMeps);
  if (s.filters) showFilters(s.filters);
  if (s.live && wasStreaming && !s.live.streaming && state.mode === 'live') {
    state.lastFrame.live = null;
    view.clear();
  }
  if (state.recording || s.recording) {
    state.recording = s.recording;
    renderRecording();
  }
  if (!s.opening) reconcile(s.playback);
  if (s.playback?.loaded) densityPlot.setCursor(asked.headUs);
  renderCamera();
  renderRecording();
  renderTransport();
  renderStatus();
}

// ---------------------------------------------------------------- recording's frames and IMU
// A DAVIS recording's grey frames, drawn under the events (so each event
// sits on the pixel it happened at, and the readout, zoom and ROI stay on
// one picture), and its IMU samples plotted under the timeline. Where the
// recording holds neither, nothing of this shows.
const streamsOf = () => state.playback?.streams ?? null;
const framesWanted = () => localStorage.getItem('brevoxa.frames') !== '0';
const greyFrames = new GreyFrames({
  request: (atUs, have) => conn.request('playbackGreyFrame', { atUs, have }),
  onChange: (frame) => {
    view.setUnderlay(frame && framesWanted() ? frame.grey : null);
    renderGreyLabel();
  },
});
const imuPlot = new ImuPlot($('imu-plot'), timeline, (fromUs, toUs) => conn.request('playbackImu', { fromUs, toUs }));
let streamsFor = null; // the recording the follower and the plot were set for

function renderGreyLabel() {
  const label = $('grey-label');
  const f = greyFrames.have;
  const on = state.mode === 'playback' && framesWanted() && (streamsOf()?.frameCount ?? 0) > 0;
  label.hidden = !on || !greyFrames.span;
  if (label.hidden) return;
  const start = state.playback.info.startTimestampUs;
  label.dataset.index = String(f ? f.index : -1);
  if (!f) {
    label.textContent = 'no frame yet at this time';
    return;
  }
  const exposure = Object.assign(document.createElement('span'), {
    className: 'grey-exposure', textContent: ` · exposure ${formatWindow(f.exposureEndUs - f.exposureStartUs)}`,
  });
  label.replaceChildren(`frame ${f.index + 1} of ${f.count} · ${formatOffset(f.t - start, 1000)}`, exposure);
}

// The follower asks for the frame at the playback picture's end.
function followGrey() {
  const f = state.lastFrame.playback;
  if (f && framesWanted() && (streamsOf()?.frameCount ?? 0) > 0) greyFrames.follow(f.timestampUs);
}

function renderStreams() {
  const p = state.playback;
  const s = streamsOf();
  const key = p ? `${p.name} ${p.info.startTimestampUs} ${p.info.eventCount} ${s ? 'streams' : ''}` : null;
  if (key !== streamsFor) {
    streamsFor = key;
    greyFrames.reset(p?.info.width ?? 0, p?.info.height ?? 0);
    view.setUnderlay(null);
    imuPlot.set(s?.imu ?? null);
  }
  const toggle = $('frames-toggle');
  toggle.hidden = !(s?.frameCount > 0);
  toggle.setAttribute('aria-pressed', String(framesWanted()));
  // The open recording's card counts them (rows after the facts renderPlayback set).
  const facts = $('playback-info');
  for (const node of facts.querySelectorAll('.streams-fact')) node.remove();
  if (p && s) {
    const size = s.frameWidth === p.info.width && s.frameHeight === p.info.height ? '' : ` (${s.frameWidth} × ${s.frameHeight})`;
    for (const [k, v] of [['Frames', s.frameCount ? `${s.frameCount.toLocaleString()}${size}` : null],
      ['IMU samples', s.imuCount ? s.imuCount.toLocaleString() : null]]) {
      if (v === null) continue;
      const dt = Object.assign(document.createElement('dt'), { className: 'streams-fact', textContent: k });
      const dd = Object.assign(document.createElement('dd'), { className: 'streams-fact', textContent: v, title: v });
      facts.append(dt, dd);
    }
  }
  renderExportFrames();
  followGrey();
  renderGreyLabel();
}

function renderExportFrames() {
  $('export-frames').hidden = !exportFramesOption().frames;
}
$('export-kind').addEventListener('change', renderExportFrames);

function setFramesWanted(on) {
  localStorage.setItem('brevoxa.frames', on ? '1' : '0');
  view.setUnderlay(on && greyFrames.have ? greyFrames.have.grey : null);
  renderStreams();
}
$('frames-toggle').onclick = () => setFramesWanted(!framesWanted());
document.addEventListener('keydown', (e) => {
  if (state.mode !== 'playback' || e.altKey || e.ctrlKey || e.metaKey || $('confirm').open) return;
  const tag = e.target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT' || tag === 'INPUT') return;
  if ((e.key !== 'f' && e.key !== 'F') || $('frames-toggle').hidden) return;
  setFramesWanted(!framesWanted());
  e.preventDefault();
});

// The viewer's export draws the frames under the events as the page does.
function exportFramesOption() {
  const kind = $('export-kind').value;
  return framesWanted() && (streamsOf()?.frameCount ?? 0) > 0 && ['png', 'mp4', 'webm'].includes(kind) ? { frames: true } : {};
}

conn.on('hello', renderStreams);
conn.on('playback', renderStreams);
conn.on('playback-streams', (m) => {
  if (state.playback?.name !== m.name) return;
  state.playback.streams = m.streams;
  renderStreams();
});
conn.on('frame', (f) => {
  if (f.kind === 'playback') followGrey();
});
for (const b of document.querySelectorAll('.tabs button')) b.addEventListener('click', renderGreyLabel);

setMode('live');
window.viewerState = state; // for tests and the console
window.viewerView = view;
