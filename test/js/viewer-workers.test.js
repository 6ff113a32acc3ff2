'use strict';
// The viewer's long-lived workers: calls by id over an entry file's
// serveCalls, a worker that ends replaced by a new one, and the two
// workers' entry files as the server starts them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { tempDir } = require('./helpers');
const { WorkerClient } = require('../../viewer/worker-client');
const { ToolsWorker } = require('../../viewer/tools-worker');
const { ModuleWorker } = require('../../viewer/module-worker');

test('a worker that ends fails its pending calls and is replaced; the new one serves the next', async () => {
  const dir = tempDir('brevoxa-viewer-workers-');
  const entry = path.join(dir, 'entry.js');
  fs.writeFileSync(entry, `require(${JSON.stringify(require.resolve('../../viewer/worker-client'))}).serveCalls({
    echo: (x, progress) => { progress({ half: true }); return x; },
    exit: () => process.exit(3),
    fail: () => { throw new Error('refused here'); },
  });\n`);
  const warnings = [];
  const client = new WorkerClient({ entry, name: 'test', log: { warn: (m) => warnings.push(m) } });
  try {
    const seen = [];
    assert.deepEqual(await client.request('echo', [{ a: 1 }], (p) => seen.push(p)), { a: 1 });
    assert.deepEqual(seen, [{ half: true }]);
    await assert.rejects(client.request('fail', []), /^Error: refused here$/);
    await assert.rejects(client.request('nothing', []), /no worker call nothing/);
    await assert.rejects(client.request('exit', []), /the test worker ended/);
    assert.equal(await client.request('echo', ['again']), 'again');
    assert.match(warnings.join('\n'), /test worker exited with 3; starting a new one/);
  } finally {
    await client.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the module and tools workers start from their entry files', async () => {
  const quiet = { warn() {} };
  const dir = tempDir('brevoxa-viewer-workers-');
  const modules = new ModuleWorker({ log: quiet });
  const tools = new ToolsWorker({ log: quiet });
  try {
    assert.equal(await modules.call('ping'), true);
    await assert.rejects(tools.call('info', [path.join(dir, 'absent.brec')]), /absent\.brec/);
  } finally {
    await modules.close();
    await tools.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
