'use strict';
// What the format library finds at open (a torn tail dropped, packets
// skipped) reaches the caller as notes: the recordings API returns them and
// prints nothing, `brevoxa info` shows them, the module's playback prints
// them on stderr. A file that does not open gives one reason everywhere.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root, sim, tempDir } = require('./helpers');
const { openRecording } = require('../../lib/recordings');

const fixtures = path.join(root, 'test', 'fixtures', 'real');
const cli = path.join(root, 'bin', 'brevoxa.js');

// Our own format, its writer gone before the footer and the last block
// half written.
function tornRecording(file) {
  const events = [];
  for (let i = 0; i < 2000; i++) events.push(1000 + i, i % 16, i % 8, i & 1);
  sim.writeFixtureRecording(file, { width: 16, height: 8, events: new Float64Array(events), withFooter: false });
  const whole = fs.readFileSync(file);
  fs.writeFileSync(file, Buffer.concat([whole, whole.subarray(whole.length - 40, whole.length - 10)]));
}

function inChild(script, file) {
  const r = spawnSync(process.execPath, ['-e', script, file], { cwd: root, encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.status, 0, r.stderr);
  return r;
}

test('the recordings API returns what open found, prints nothing, and info shows it', (t) => {
  const dir = tempDir(t);
  const torn = path.join(dir, 'torn.brec');
  tornRecording(torn);
  const cases = [
    [torn, [/^torn tail dropped: the last 30 bytes hold no complete block$/]],
    [path.join(fixtures, 'evl_davis346_streams.aedat4'), [
      /^file data table ignored \(17 of its 17 event entries disagree with their packets' .*\), index rebuilt from the packets$/,
    ]],
    [path.join(fixtures, 'jaer_dvs128_header.aedat'), [/^torn last record dropped \(6 bytes\)$/]],
    [path.join(fixtures, 'evl_event.txt'), [/^times read as seconds \(decimal point\)$/]],
    [path.join(fixtures, 'taro_test-02.txt'), [/^times read as microseconds \(integers\)$/]],
  ];
  for (const [file, expected] of cases) {
    const r = inChild(`const rec = require('./lib/recordings').openRecording(process.argv[1]);
      process.stdout.write(JSON.stringify(rec.notes)); rec.close();`, file);
    const notes = JSON.parse(r.stdout);
    assert.strictEqual(notes.length, expected.length, `${file}: ${r.stdout}`);
    notes.forEach((note, i) => assert.match(note, expected[i], file));
    assert.strictEqual(r.stderr, '', `${file}: the API prints nothing`);
    const info = spawnSync(process.execPath, [cli, 'info', file], { encoding: 'utf8' });
    assert.strictEqual(info.status, 0, info.stderr);
    const lines = info.stdout.split('\n');
    const at = lines.findIndex((l) => l.startsWith('  notes '));
    const shown = at < 0 ? [] : lines.slice(at, at + notes.length);
    assert.deepStrictEqual(shown, notes.map((n, i) => `  ${i === 0 ? 'notes' : ''}`.padEnd(13) + n), file);
  }
  assert.ok(Object.isFrozen(openRecording(torn).notes));
});

test('the module\'s playback still prints what open found on stderr', (t) => {
  const dir = tempDir(t);
  const torn = path.join(dir, 'torn.brec');
  tornRecording(torn);
  for (const file of [torn, path.join(fixtures, 'evl_event.txt')]) {
    const notes = openRecording(file).notes;
    const r = inChild('const n = require(\'.\'); n.openPlayback(process.argv[1]); n.shutdown();', file);
    assert.deepStrictEqual(r.stderr.split('\n').filter(Boolean), notes.map((n) => `brevoxa driver: recording ${file}: ${n}`));
  }
});

test('a file that does not open gives the format library\'s reason to the API and to info', (t) => {
  const dir = tempDir(t);
  const cases = [
    ['empty.brec', Buffer.alloc(0), 'the file is empty'],
    ['cut.brec', Buffer.from('BVXREC\r\n\x01\x00'), /^brevoxa recording: /],
    ['text.brec', Buffer.from('hello, not a recording\n'), /^not a recording of a known format /],
    ['other.brec', Buffer.from('#!AER-DAT4.0\r\n'), /^AEDAT 4\.0, byte offset 14: /],
  ];
  for (const [name, bytes, reason] of cases) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    let message = '';
    assert.throws(() => openRecording(file), (e) => {
      message = e.message;
      return true;
    });
    const prefix = `cannot open recording ${file}: `;
    assert.ok(message.startsWith(prefix), message);
    if (typeof reason === 'string') assert.strictEqual(message.slice(prefix.length), reason);
    else assert.match(message.slice(prefix.length), reason);
    const r = spawnSync(process.execPath, [cli, 'info', file], { encoding: 'utf8' });
    assert.strictEqual(r.stderr, `${file}: ${message}\n`);
  }
});
