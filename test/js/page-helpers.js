'use strict';
// Helpers of the browser suites: a viewer and a browser set up and torn
// down for one test, a value of a page polled until a check accepts it, and
// a log that keeps the viewer quiet.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { native, sim } = require('./helpers');
const { launchChromium } = require('../../viewer/headless');
const { startViewer } = require('../../viewer/server');

async function pageWaitFor(page, fn, check, what, timeoutMs = 30000, arg = undefined) {
  let last;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (check(last)) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const quietLog = { log() {}, warn() {}, error() {} };

// One test's viewer: the simulated world reset to `cameras`, a recordings
// folder of its own (`dir`, for the test's fixtures), the server (start,
// stopServer) and pages of one browser at 1280 x 800 whose uncaught errors
// are collected in `errors`. Everything is closed and removed when the test
// ends, and the world reset.
class ViewerSession {
  constructor(t, { cameras = [], prefix = 'brevoxa-viewer-page-' } = {}) {
    sim.resetWorld();
    sim.setSimulatedCameras(cameras);
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    this.app = null;
    this.browser = null;
    this.errors = [];
    t.after(() => this.close());
  }

  // The viewer on the folder; options as startViewer takes them.
  async start(options = {}) {
    this.app = await startViewer({ native, port: 0, recordingsDir: this.dir, log: quietLog, ...options });
    return this.app;
  }

  // The server gone, as a killed one goes: the module shut down with it.
  async stopServer() {
    await this.app.close();
    this.app = null;
    native.shutdown();
  }

  // A new tab with the viewer's page loaded.
  async newPage() {
    if (!this.browser) this.browser = await launchChromium({ viewport: { width: 1280, height: 800 } });
    const page = await this.browser.context.newPage();
    page.on('pageerror', (err) => this.errors.push(err.message));
    await page.goto(this.app.url);
    return page;
  }

  async close() {
    if (this.browser) await this.browser.close();
    if (this.app) await this.app.close();
    native.shutdown();
    sim.resetWorld();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { pageWaitFor, quietLog, ViewerSession };
