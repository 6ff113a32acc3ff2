'use strict';
// The viewer end to end: the server in its own process with the simulated
// camera at 1280x720 and 20 million events/s, and the page in headless
// Chromium (a plain WebSocket client where no Chromium exists). Reports the
// frames per second the module publishes and the page receives and draws,
// and the server's CPU share: its JavaScript thread (polling, copying,
// sending) and the whole process (with the camera's and the module's
// threads).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const { findChromium, launchChromium } = require('../viewer/headless');
const { decodeFrame } = require('../viewer/frames');

const root = path.resolve(__dirname, '..');
const RATE = 20e6;
const WARM_MS = 2000;
const MEASURE_MS = 8000;
const TICKS_PER_SECOND = 100; // USER_HZ on Linux

function cpuTicks(pid) {
  let main = 0;
  let all = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ticks = Number(fields[11]) + Number(fields[12]);
      all += ticks;
      if (Number(tid) === pid) main = ticks;
    } catch {
      // the thread ended meanwhile
    }
  }
  return { main, all };
}

async function startServer(dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevoxa-viewer-bench-'))) {
  const child = spawn(process.execPath, [path.join(root, 'viewer', 'server.js'), '--port', '0', '--recordings', dir], {
    cwd: root,
    env: { ...process.env, BREVOXA_SIM_EVENT_RATE: String(RATE), BREVOXA_SIM_SIZE: '1280x720', BREVOXA_SIM_CAMERAS: '1' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /open (http:\/\/\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`viewer exited with ${code} before it listened`)));
  });
  return {
    url,
    pid: child.pid,
    async stop() {
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await gone;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Tabs in Chromium: each reports frames received and drawn, and the newest
// sequence, through its canvas.
// One Chromium per tab: every page is in front (all draw), and on this
// machine one headless Chromium with three such pages quits by itself.
async function browserTabs(url, count) {
  const browsers = [];
  const pages = [];
  for (let i = 0; i < count; i++) {
    const browser = await launchChromium({ viewport: { width: 1600, height: 1000 } });
    browsers.push(browser);
    const page = await browser.context.newPage();
    await page.goto(url);
    pages.push(page);
  }
  const read = () => Promise.all(pages.map((p) => p.$eval('#frame', (c) => ({
    received: Number(c.dataset.received || 0),
    drawn: Number(c.dataset.drawn || 0),
    sequence: Number(c.dataset.sequence || 0),
  }))));
  return { label: 'headless Chromium page', read, close: () => Promise.all(browsers.map((b) => b.close())) };
}

async function socketTabs(url, count) {
  const u = new URL(url);
  const clients = [];
  for (let i = 0; i < count; i++) {
    const ws = new WebSocket(`ws://${u.host}/ws`, { origin: u.origin });
    const c = { received: 0, drawn: 0, sequence: 0 };
    ws.on('message', (data, isBinary) => {
      if (!isBinary) return;
      const f = decodeFrame(data);
      c.received++;
      c.drawn++;
      c.sequence = f.sequence;
    });
    await new Promise((resolve, reject) => ws.once('open', resolve).once('error', reject));
    ws.send(JSON.stringify({ type: 'watch', kind: 'live', id: 1 }));
    clients.push({ ws, c });
  }
  return {
    label: 'WebSocket client (no Chromium)',
    read: async () => clients.map(({ c }) => ({ ...c })),
    close: async () => clients.forEach(({ ws }) => ws.close()),
  };
}

// The event rate the module reports, from the status messages.
async function statusListener(url) {
  const u = new URL(url);
  const ws = new WebSocket(`ws://${u.host}/ws`, { origin: u.origin });
  const rates = [];
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = JSON.parse(data.toString());
    if (m.type === 'status' && m.live) rates.push(m.live.eventsMeps);
  });
  await new Promise((resolve, reject) => ws.once('open', resolve).once('error', reject));
  return { rates, close: () => ws.close() };
}

async function measure(tabs) {
  const server = await startServer();
  const useBrowser = !!findChromium();
  const client = useBrowser ? await browserTabs(server.url, tabs) : await socketTabs(server.url, tabs);
  const status = await statusListener(server.url);
  try {
    await new Promise((r) => setTimeout(r, WARM_MS));
    const a = await client.read();
    const cpuA = cpuTicks(server.pid);
    const t0 = process.hrtime.bigint();
    await new Promise((r) => setTimeout(r, MEASURE_MS));
    const b = await client.read();
    const cpuB = cpuTicks(server.pid);
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    const published = (Math.max(...b.map((x) => x.sequence)) - Math.max(...a.map((x) => x.sequence))) / secs;
    const received = b.map((x, i) => (x.received - a[i].received) / secs);
    const drawn = b.map((x, i) => (x.drawn - a[i].drawn) / secs);
    const share = (ticks) => (100 * ticks) / TICKS_PER_SECOND / secs;
    const f1 = (v) => v.toFixed(1);
    const recent = status.rates.slice(-Math.ceil(MEASURE_MS / 250));
    const meps = recent.reduce((s, v) => s + v, 0) / Math.max(1, recent.length);
    console.log(`  ${tabs} tab${tabs > 1 ? 's' : ''} (${client.label}), camera reports ${f1(meps)} Mev/s:`);
    console.log(`    frames published   ${f1(published)}/s`);
    console.log(`    frames received    ${received.map(f1).join(', ')}/s per tab (${f1((100 * Math.min(...received)) / published)}% of published)`);
    console.log(`    frames drawn       ${drawn.map(f1).join(', ')}/s per tab`);
    console.log(`    server JS thread   ${f1(share(cpuB.main - cpuA.main))}% of one core`);
    console.log(`    server process     ${f1(share(cpuB.all - cpuA.all))}% of one core (camera and module threads included)`);
  } finally {
    status.close();
    await client.close();
    await server.stop();
  }
}

function rssBytes(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) * 1024 : 0;
}

// A tab watching live frames, noting when each arrives.
async function liveTab(url) {
  const u = new URL(url);
  const ws = new WebSocket(`ws://${u.host}/ws`, { origin: u.origin });
  const tab = { ws, frames: [], texts: [] };
  ws.on('message', (data, isBinary) => {
    if (isBinary) tab.frames.push(performance.now());
    else tab.texts.push(JSON.parse(data.toString()));
  });
  await new Promise((resolve, reject) => ws.once('open', resolve).once('error', reject));
  ws.send(JSON.stringify({ type: 'watch', kind: 'live', id: 'w' }));
  return tab;
}

// The longest gap between live frames in a tab while another tab opens a
// large recording (made here from the simulated camera at 50 Mev/s).
async function openGap(seconds) {
  const { native, sim } = require('../test/js/helpers');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevoxa-viewer-bench-open-'));
  sim.resetWorld();
  sim.setSimulatedCameras([{ serial: 'BENCH-OPEN', width: 1280, height: 720, eventRate: 50e6 }]);
  native.openCamera('BENCH-OPEN');
  native.startRecording(path.join(dir, 'big.brec'));
  await new Promise((r) => setTimeout(r, seconds * 1000));
  native.stopRecording();
  native.shutdown();
  const size = fs.statSync(path.join(dir, 'big.brec')).size;
  const server = await startServer(dir);
  const watcher = await liveTab(server.url);
  const opener = await liveTab(server.url);
  try {
    await new Promise((r) => setTimeout(r, WARM_MS));
    const t0 = performance.now();
    opener.ws.send(JSON.stringify({ type: 'openPlayback', name: 'big.brec', id: 'open' }));
    let reply;
    while (!(reply = opener.texts.find((m) => m.id === 'open'))) await new Promise((r) => setTimeout(r, 5));
    const t1 = performance.now();
    const times = [t0, ...watcher.frames.filter((t) => t > t0 && t < t1), t1];
    let gap = 0;
    for (let i = 1; i < times.length; i++) gap = Math.max(gap, times[i] - times[i - 1]);
    const events = reply.ok ? reply.result.info.eventCount : 0;
    console.log(`  open of ${(events / 1e6).toFixed(0)} M events (${(size / 1048576).toFixed(0)} MiB): ${(t1 - t0).toFixed(0)} ms; ` +
      `live frames meanwhile ${times.length - 2}, longest gap ${gap.toFixed(0)} ms${reply.ok ? '' : ` (failed: ${reply.error})`}`);
  } finally {
    watcher.ws.close();
    opener.ws.close();
    await server.stop();
  }
}

// Server memory while a tab floods requests and never reads, and the frames
// a good tab gets meanwhile.
async function flood() {
  const server = await startServer();
  const good = await liveTab(server.url);
  const u = new URL(server.url);
  try {
    await new Promise((r) => setTimeout(r, WARM_MS));
    const rss0 = rssBytes(server.pid);
    const flooder = new WebSocket(`ws://${u.host}/ws`, { origin: u.origin });
    await new Promise((resolve, reject) => flooder.once('open', resolve).once('error', reject));
    flooder.pause();
    let sent = 0;
    let closedAt = 0;
    flooder.on('close', () => { closedAt = performance.now(); });
    flooder.on('error', () => {});
    const t0 = performance.now();
    const n0 = good.frames.length;
    let peak = rss0;
    const pump = setInterval(() => {
      while (flooder.readyState === 1 && flooder.bufferedAmount < (1 << 20)) flooder.send(JSON.stringify({ type: 'listParams', id: ++sent }));
      peak = Math.max(peak, rssBytes(server.pid));
    }, 1);
    await new Promise((r) => setTimeout(r, 8000));
    clearInterval(pump);
    const secs = (performance.now() - t0) / 1000;
    console.log(`  flood of listParams from a tab that never reads: server RSS ${(rss0 / 1048576).toFixed(0)} MiB before, ` +
      `peak ${(peak / 1048576).toFixed(0)} MiB; flooder closed after ${closedAt ? ((closedAt - t0) / 1000).toFixed(1) : '(not closed)'} s; ` +
      `good tab ${((good.frames.length - n0) / secs).toFixed(1)} frames/s`);
    flooder.terminate();
  } finally {
    good.ws.close();
    await server.stop();
  }
}

(async () => {
  const cpu = (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/model name\s*:\s*(.*)/) || [])[1] || 'unknown CPU';
  console.log(`viewer: 1280x720, ${RATE / 1e6} Mev/s simulated; ${os.availableParallelism?.() ?? os.cpus().length} cores, ${cpu}`);
  // BREVOXA_VIEWER_BENCH=flood,open runs only those parts.
  const parts = (process.env.BREVOXA_VIEWER_BENCH || 'tabs,flood,open').split(',');
  if (parts.includes('tabs')) {
    await measure(1);
    await measure(3);
  }
  if (parts.includes('flood')) await flood();
  if (parts.includes('open')) await openGap(Number(process.env.BREVOXA_BENCH_OPEN_SECONDS || 4));
})().catch((err) => {
  console.error(err.stack || err.message);
  process.exit(1);
});
