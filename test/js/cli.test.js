'use strict';
// The brevoxa command line, end to end in child processes.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const { root, native, sim, tempDir, waitFor } = require('./helpers');
const { openRecording, createRecording } = require('../../lib/recordings');

const CLI = path.join(root, 'bin', 'brevoxa.js');
const T0 = 1645793388095964;

function run(args, options = {}) {
  const r = spawnSync(process.execPath, [CLI, ...args], { encoding: 'utf8', timeout: 120000, ...options });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// 200 ms of events at 1 kHz frames: a sweeping column, both polarities.
function writeSweep(file, { width = 64, height = 48, n = 40000 } = {}) {
  const t = new Float64Array(n);
  const x = new Uint16Array(n);
  const y = new Uint16Array(n);
  const p = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    t[i] = T0 + Math.floor(i * 5);
    x[i] = Math.floor(i / 600) % width;
    y[i] = i % height;
    p[i] = (i / 1000) & 1;
  }
  const w = createRecording(file, { width, height, format: 'brevoxa' });
  w.append({ t, x, y, p, triggers: { t: [T0 + 1000], id: [1], p: [1] } });
  w.close();
  return { t, x, y, p };
}

test('every command has --help; usage errors exit 2, unreadable inputs exit 1', (t) => {
  for (const command of ['info', 'convert', 'cut', 'export', 'record', 'play']) {
    const r = run([command, '--help']);
    assert.strictEqual(r.code, 0, command);
    assert.match(r.out, new RegExp(`usage: brevoxa ${command}`));
  }
  assert.strictEqual(run(['--help']).code, 0);
  const dir = tempDir(t);
  const file = path.join(dir, 'in.brec');
  writeSweep(file);
  const cases = [
    [[], 2, /usage: brevoxa <command>/],
    [['frobnicate'], 2, /unknown command "frobnicate"/],
    [['info', '--bogus', file], 2, /Unknown option '--bogus'/],
    [['cut', file, path.join(dir, 'o.brec'), '--from', '2 s'], 2, /malformed time for --from: "2 s"/],
    [['cut', file, path.join(dir, 'o.brec'), '--from', '1.5'], 2, /malformed time for --from/],
    [['cut', file, path.join(dir, 'o.brec'), '--from', '3s', '--to', '1s'], 2, /the range is empty/],
    [['convert', file, path.join(dir, 'o.xyz')], 2, /cannot tell the output format/],
    [['export', file, path.join(dir, 'o.gif')], 2, /cannot export to/],
    [['export', file, path.join(dir, 'o'), '--colormap', 'plaid'], 2, /unknown colour map "plaid"/],
    [['record', path.join(dir, 'r.brec')], 2, /record needs --seconds N/],
    [['info', path.join(dir, 'absent.brec')], 1, /absent\.brec/],
    [['convert', path.join(dir, 'absent.brec'), path.join(dir, 'o.csv')], 1, /absent\.brec/],
  ];
  for (const [args, code, message] of cases) {
    const r = run(args);
    assert.strictEqual(r.code, code, `${args.join(' ')}: ${r.err}`);
    assert.match(r.err, message, args.join(' '));
  }
});

test('info answers from the header; --full adds the on/off split', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'in.brec');
  const ev = writeSweep(file);
  const on = ev.p.reduce((a, b) => a + b, 0);
  const r = run(['info', file]);
  assert.strictEqual(r.code, 0, r.err);
  assert.match(r.out, /format\s+brevoxa/);
  assert.match(r.out, /sensor\s+64 x 48/);
  assert.match(r.out, /events\s+40000/);
  assert.match(r.out, /triggers\s+1/);
  assert.match(r.out, /index\s+complete/);
  const full = run(['info', '--full', file]);
  assert.match(full.out, new RegExp(`on / off\\s+${on} / ${40000 - on}`));
  // Rates in bins from the recording's start, whatever the clock's offset
  // (T0 is 5,964 us past a multiple of 10 ms), and a space before a bare unit.
  const cases = [
    [Array.from({ length: 1000 }, (_, i) => T0 + i * 10), /mean rate\s+100\.1 kev\/s/, /peak rate\s+100\.0 kev\/s/],
    [[T0, T0 + 500000, T0 + 1000000], /mean rate\s+3 ev\/s\n/, /peak rate\s+100 ev\/s/],
  ];
  for (const [times, mean, peak] of cases) {
    const burst = path.join(dir, 'burst.txt');
    const n = times.length;
    const w = createRecording(burst, { width: 8, height: 8, format: 'text' });
    w.append({ t: Float64Array.from(times), x: new Uint16Array(n), y: new Uint16Array(n), p: new Uint8Array(n) });
    w.close();
    const b = run(['info', '--full', burst]);
    assert.strictEqual(b.code, 0, b.err);
    assert.match(b.out, mean);
    assert.match(b.out, peak);
    fs.rmSync(burst);
  }
});

test('convert and cut write what they should and guard their outputs', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'in.brec');
  const ev = writeSweep(file);
  const csv = path.join(dir, 'out.csv');
  assert.strictEqual(run(['convert', file, csv]).code, 0);
  const back = openRecording(csv);
  assert.deepStrictEqual([back.format, back.width, back.height, back.eventCount], ['csv', 64, 48, 40000]);
  back.close();
  // An existing output is kept without --force; the input is never the output.
  const before = fs.readFileSync(csv);
  const again = run(['convert', file, csv]);
  assert.strictEqual(again.code, 1);
  assert.match(again.err, /exists \(use --force/);
  assert.ok(fs.readFileSync(csv).equals(before));
  const self = run(['convert', file, file, '--force', '--format', 'brevoxa']);
  assert.strictEqual(self.code, 1);
  assert.match(self.err, /the output is the input/);
  // Cut by times from the start: [50 ms, 100 ms).
  const cut = path.join(dir, 'cut.brec');
  assert.strictEqual(run(['cut', file, cut, '--from', '50ms', '--to', '100000us']).code, 0);
  const rec = openRecording(cut);
  const expected = ev.t.filter((t) => t >= T0 + 50000 && t < T0 + 100000).length;
  assert.strictEqual(rec.eventCount, expected);
  assert.ok(rec.startUs >= T0 + 50000 && rec.endUs < T0 + 100000);
  rec.close();
  // A bare integer is an absolute time.
  const abs = path.join(dir, 'abs.brec');
  assert.strictEqual(run(['cut', file, abs, '--from', String(T0 + 50000), '--to', String(T0 + 100000)]).code, 0);
  assert.ok(fs.readFileSync(abs).equals(fs.readFileSync(cut)), 'the same cut by absolute times has the same bytes');
  assert.deepStrictEqual(fs.readdirSync(dir).filter((n) => n.includes('partial')), []);
});

test('--force replaces an output of the same kind only, never a folder or a FIFO', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'in.brec');
  writeSweep(file);
  const folder = path.join(dir, 'keep');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'precious.txt'), 'x');
  const fifo = path.join(dir, 'pipe');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const plain = path.join(dir, 'frames');
  fs.writeFileSync(plain, 'x');
  const cases = [
    [['convert', file, folder, '--format', 'csv', '--force'], /keep is not a plain file \(a directory\); not replaced/],
    [['cut', file, fifo, '--format', 'csv', '--force'], /pipe is not a plain file \(a FIFO\); not replaced/],
    [['export', file, plain, '--force'], /frames is not a folder \(a plain file\); not replaced/],
    [['export', file, folder, '--force'], /keep holds more than PNG frames \(precious\.txt\); not replaced/],
  ];
  for (const [args, message] of cases) {
    const r = run(args);
    assert.strictEqual(r.code, 1, args.join(' '));
    assert.match(r.err, message);
  }
  assert.deepStrictEqual(fs.readdirSync(folder), ['precious.txt']);
  assert.ok(fs.lstatSync(fifo).isFIFO());
  assert.strictEqual(fs.readFileSync(plain, 'utf8'), 'x');
});

test('an exported PNG shows the frame the module plays at that time', (t) => {
  const { PNG } = require('pngjs');
  const dir = tempDir(t);
  const file = path.join(dir, 'in.brec');
  writeSweep(file);
  const from = T0 + 40000;
  const out = path.join(dir, 'frames');
  const r = run(['export', file, path.join(out, '%03d.png'), '--from', String(from), '--to', '60ms', '--period', '10ms', '--window', '10ms', '--colormap', 'grey']);
  assert.strictEqual(r.code, 0, r.err);
  assert.deepStrictEqual(fs.readdirSync(out).sort(), ['000.png', '001.png']);
  native.openPlayback(file);
  native.setPlaybackAccumulation(10000);
  native.setPlaybackState('pause', from + 10000);
  const frame = new Uint8Array(native.getLatestPlaybackFrame().buffer);
  native.shutdown();
  const png = PNG.sync.read(fs.readFileSync(path.join(out, '001.png')));
  assert.deepStrictEqual([png.width, png.height], [64, 48]);
  // Grey map: 128 no event, 0 darker, 255 brighter.
  const decoded = new Uint8Array(64 * 48);
  for (let i = 0; i < decoded.length; i++) decoded[i] = { 128: 0, 0: 1, 255: 2 }[png.data[i * 4]];
  assert.ok(frame.some((v) => v === 1) && frame.some((v) => v === 2), 'the frame shows both polarities');
  assert.deepStrictEqual(decoded, frame);
});

const { findFfmpeg } = require('../../lib/ffmpeg');
const ffmpeg = findFfmpeg();
const hasFfmpeg = ffmpeg !== null;

// The size and frame count of a video as ffmpeg decodes it (the static
// builds carry no ffprobe).
function decodedVideo(file) {
  const r = spawnSync(ffmpeg, ['-hide_banner', '-i', file, '-map', '0:v:0', '-f', 'null', '-'], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  const size = /Video: .*?, (\d+)x(\d+)/.exec(r.stderr);
  const frames = [...r.stderr.matchAll(/frame=\s*(\d+)/g)].pop();
  return `${size[1]},${size[2]},${frames[1]}`;
}

test('export makes a video through ffmpeg', { skip: hasFfmpeg ? false : 'ffmpeg is not installed' }, (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'in.brec');
  writeSweep(file);
  for (const name of ['clip.mp4', 'clip.webm']) {
    const video = path.join(dir, name);
    const r = run(['export', file, video, '--period', '10ms']);
    assert.strictEqual(r.code, 0, r.err);
    assert.strictEqual(decodedVideo(video), '64,48,20', name);
  }
});

test('an interrupted convert leaves no file under the output name', async (context) => {
  const dir = tempDir(context);
  const file = path.join(dir, 'big.brec');
  const n = 3000000;
  const t = new Float64Array(n);
  for (let i = 0; i < n; i++) t[i] = i;
  const w = createRecording(file, { width: 64, height: 48, format: 'brevoxa' });
  w.append({ t, x: new Uint16Array(n), y: new Uint16Array(n), p: new Uint8Array(n) });
  w.close();
  const out = path.join(dir, 'big.txt');
  const child = spawn(process.execPath, [CLI, 'convert', file, out], { stdio: ['ignore', 'ignore', 'pipe'] });
  await waitFor(() => fs.readdirSync(dir).some((name) => name.includes('.partial-')), { what: 'the temporary output' });
  child.kill('SIGINT');
  const code = await new Promise((resolve) => child.on('close', resolve));
  assert.strictEqual(code, 130);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['big.brec']);
});

test('record ends with exit 1 and the reason when the recording cannot be written', (t) => {
  const dir = tempDir(t);
  const out = path.join(dir, 'big.brec');
  // SIGXFSZ ignored: the write past the 256 KiB limit fails with EFBIG.
  const r = spawnSync('sh', ['-c', `trap '' XFSZ; exec prlimit --fsize=262144 "$@"`, 'sh', process.execPath, CLI, 'record', out,
    '--seconds', '1.5'], { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.signal, null, 'record did not end by itself');
  assert.strictEqual(r.status, 1, r.stderr);
  assert.match(r.stderr, /cannot write recording .*big\.brec/);
});

test('record writes a complete recording of the camera, also when Ctrl-C ends it early', async (t) => {
  const dir = tempDir(t);
  const quick = path.join(dir, 'quick.brec');
  const r = run(['record', quick, '--seconds', '0.5']);
  assert.strictEqual(r.code, 0, r.err);
  const rec = openRecording(quick);
  assert.ok(rec.eventCount > 0);
  assert.strictEqual(rec.indexState, 'complete');
  rec.close();
  const early = path.join(dir, 'early.brec');
  const child = spawn(process.execPath, [CLI, 'record', early, '--seconds', '60'], { stdio: ['ignore', 'pipe', 'pipe'] });
  await waitFor(() => fs.existsSync(early) && fs.statSync(early).size > 0, { what: 'the recording to start' });
  child.kill('SIGINT');
  const code = await new Promise((resolve) => child.on('close', resolve));
  assert.strictEqual(code, 0);
  const cut = openRecording(early);
  assert.strictEqual(cut.indexState, 'complete');
  assert.ok(cut.eventCount > 0);
  cut.close();
  const missing = run(['record', path.join(dir, 'x.brec'), '--seconds', '1', '--camera', 'NO-SUCH']);
  assert.strictEqual(missing.code, 1);
  assert.match(missing.err, /no camera with serial NO-SUCH/);
  void sim;
});

// Convert reads what the file holds, not what its header or table says: a
// recorded range that cuts the events short (our own format), a data table
// whose entries are all zero (the real trimmed DAVIS346 clip).
test('convert keeps every event and pulse, past a recorded range and a false data table', (t) => {
  const dir = tempDir(t);
  const cut = path.join(dir, 'cut-short.brec');
  sim.writeFixtureRecording(cut, {
    width: 8, height: 8, events: [[1000, 1, 1, 1], [2000, 2, 2, 0], [3000, 3, 3, 1]],
    triggers: [[1, 500, 0], [0, 3500, 1]], startUs: 1500, endUs: 2500,
  });
  const clip = path.join(root, 'test', 'fixtures', 'real', 'evl_davis346_streams.aedat4');
  for (const [input, events, triggers] of [[cut, 3, 2], [clip, 6676, 0]]) {
    const out = path.join(dir, `${path.basename(input)}.brec`);
    assert.strictEqual(run(['convert', input, out]).code, 0);
    const back = openRecording(out);
    assert.deepStrictEqual([back.eventCount, back.triggerCount], [events, triggers], input);
    back.close();
  }
});
