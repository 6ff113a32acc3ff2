'use strict';
// Helpers of the browser suites: a value of a page polled until a check
// accepts it, and a log that keeps the viewer quiet.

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

module.exports = { pageWaitFor, quietLog };
