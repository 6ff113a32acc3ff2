'use strict';
// The brevoxa command line, end to end in child processes.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const { root, native, sim, tempDir, waitFor, writeSweep: writeSweepFixture, SWEEP_T0 } = require('./helpers');
const { openRecording, createRecording } = require('../../lib/recordings');

const CLI = path.join(root, 'bin', 'brevoxa.js');
const T0 = SWEEP_T0;

function run(args, options = {}) {
  const r = spawnSync(process.execPath, [CLI, ...args], { encoding: 'utf8', timeout: 120000, ...options });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// The sweep with a pulse 1 ms in.
const writeSweep = (file, options = {}) => writeSweepFixture(file, { ...options, triggers: { t: [T0 + 1000], id: [1], p: [1] } });

test('every command has --help; usage errors exit 2, unreadable inputs exit 1', () => {
  for (const command of ['info', 'convert', 'cut', 'export', 'record', 'play']) {
    const r = run([command, '--help']);
    assert.strictEqual(r.code, 0, command);
    assert.match(r.out, new RegExp(`usage: brevoxa ${command}`));
  }
  assert.strictEqual(run(['--help']).code, 0);
  const dir = tempDir();
  try {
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
      // Refused by brevoxa itself, before the viewer starts.
      [['play', file, '--port', 'abc'], 2, /^brevoxa: --port needs a number from 0 to 65535\n\nusage: brevoxa play/],
      [['play', file, '--port', '65536'], 2, /^brevoxa: --port needs a number from 0 to 65535/],
      [['play', file, '--port='], 2, /^brevoxa: --port needs a number from 0 to 65535/],
      [['play', file, '--port'], 2, /^brevoxa: Option '--port <value>' argument missing/],
      [['info', path.join(dir, 'absent.brec')], 1, /absent\.brec/],
      [['convert', path.join(dir, 'absent.brec'), path.join(dir, 'o.csv')], 1, /absent\.brec/],
    ];
    for (const [args, code, message] of cases) {
      const r = run(args);
      assert.strictEqual(r.code, code, `${args.join(' ')}: ${r.err}`);
      assert.match(r.err, message, args.join(' '));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('info answers from the header; --full adds the on/off split', () => {
  const dir = tempDir();
  try {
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
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('convert and cut write what they should and guard their outputs', () => {
  const dir = tempDir();
  try {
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
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('--force replaces an output of the same kind only, never a folder or a FIFO', () => {
  const dir = tempDir();
  try {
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
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('an exported PNG shows the frame the module plays at that time', () => {
  const { PNG } = require('pngjs');
  const dir = tempDir();
  try {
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
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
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

test('export makes a video through ffmpeg', { skip: hasFfmpeg ? false : 'ffmpeg is not installed' }, () => {
  const dir = tempDir();
  try {
    const file = path.join(dir, 'in.brec');
    writeSweep(file);
    for (const name of ['clip.mp4', 'clip.webm']) {
      const video = path.join(dir, name);
      const r = run(['export', file, video, '--period', '10ms']);
      assert.strictEqual(r.code, 0, r.err);
      assert.strictEqual(decodedVideo(video), '64,48,20', name);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('an interrupted convert leaves no file under the output name', async () => {
  const dir = tempDir();
  try {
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
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('record ends with exit 1 and the reason when the recording cannot be written', () => {
  const dir = tempDir();
  try {
    const out = path.join(dir, 'big.brec');
    // SIGXFSZ ignored: the write past the 256 KiB limit fails with EFBIG.
    const r = spawnSync('sh', ['-c', `trap '' XFSZ; exec prlimit --fsize=262144 "$@"`, 'sh', process.execPath, CLI, 'record', out,
      '--seconds', '1.5'], { encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(r.signal, null, 'record did not end by itself');
    assert.strictEqual(r.status, 1, r.stderr);
    assert.match(r.stderr, /cannot write recording .*big\.brec/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('record writes a complete recording of the camera, also when Ctrl-C ends it early', async () => {
  const dir = tempDir();
  try {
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
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  void sim;
});

// Convert reads what the file holds, not what its header or table says: a
// recorded range that cuts the events short (our own format), a data table
// whose entries are all zero (the real trimmed DAVIS346 clip).
test('convert keeps every event and pulse, past a recorded range and a false data table', () => {
  const dir = tempDir();
  try {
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
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

const REAL = path.join(root, 'test', 'fixtures', 'real');
// taro_test-02.txt: 1224 events from 1645793388095964 us to 1645793388104036 us
// (test/fixtures/real/README.md), Unix-epoch times as the file holds them.
const TARO = path.join(REAL, 'taro_test-02.txt');

test('a range that misses the recording fails, naming the options given and the recording\'s own range', (t) => {
  const dir = tempDir(t);
  const own = /it runs from 0 s to 8\.072 ms \(1645793388095964 us to 1645793388104036 us\)/;
  const cases = [
    [['cut', TARO, path.join(dir, 'c.brec'), '--from', '2', '--to', '4'], /--from 2 \(2 us\) and --to 4 \(4 us\) lie before the recording starts/, /a bare number is an absolute time/],
    [['export', TARO, path.join(dir, 'frames'), '--from', '1', '--to', '2'], /--from 1 \(1 us\) and --to 2 \(2 us\) lie before/, /bare number/],
    [['cut', TARO, path.join(dir, 'c.brec'), '--from', '20s'], /^brevoxa: --from 20s \(1645793408095964 us\) lies after the recording ends/, /^((?!--to).)*$/s],
    [['export', TARO, path.join(dir, 'frames'), '--to', '1645793388000000'], /^brevoxa: --to 1645793388000000 \(1645793388000000 us\) lies before/, /^((?!--from).)*$/s],
  ];
  for (const [args, named, also] of cases) {
    const r = run(args);
    assert.strictEqual(r.code, 1, `${args.join(' ')}: ${r.err}`);
    assert.match(r.err, named);
    assert.match(r.err, own);
    assert.match(r.err, also);
  }
  assert.deepStrictEqual(fs.readdirSync(dir), []);
  // The same range from the start, and absolute.
  const rel = run(['cut', TARO, path.join(dir, 'rel.csv'), '--from', '2ms', '--to', '5ms']);
  const abs = run(['cut', TARO, path.join(dir, 'abs.csv'), '--from', '1645793388097964', '--to', '1645793388100964']);
  assert.strictEqual(rel.code, 0, rel.err);
  assert.strictEqual(abs.code, 0, abs.err);
  assert.ok(fs.readFileSync(path.join(dir, 'rel.csv')).equals(fs.readFileSync(path.join(dir, 'abs.csv'))));
  assert.strictEqual(openRecording(path.join(dir, 'rel.csv')).eventCount, 436);
});

test('usage errors exit 2 with the reason; --version, help COMMAND and "did you mean"', (t) => {
  const dir = tempDir(t);
  const out = (name) => path.join(dir, name);
  const cases = [
    [['convert', TARO, out('o.brec'), '--format', 'bogus'], /unknown output format "bogus"/],
    [['convert', TARO, out('o.aedat4'), '--compression', 'lz5'], /unknown compression "lz5"/],
    [['record', out('r.brec'), '--seconds', '0'], /--seconds N, a number above 0/],
    [['cut', TARO, out('o.brec'), '--from', '1s', '--to', '1s'], /the range is empty: --to 1s must lie after --from 1s/],
    [['cut', TARO, out('o.brec'), '--from', '1s', '--to', '1645793388095964'], /the range is empty: --to 1645793388095964 \(1645793388095964 us\) must lie after --from 1s \(1645793389095964 us\)/],
    [['cut', TARO, path.join(REAL, 'aestream_davis.aedat4'), '--out-dir', out('d'), '--format', 'csv', '--from', '3s', '--to', '1s'], /the range is empty/],
    [['export', TARO, out('frame.png')], /needs a frame number pattern/],
    [['export', TARO, out('f'), '--period', '0ms'], /--period needs a positive time/],
    [['export', TARO, out('f'), '--fps', '25'], /--fps applies to a video/],
    [['cut', TARO, out('o.brec'), '--form', '1s'], /Unknown option '--form' \(did you mean --from\?\)/],
    [['export', TARO, out('f'), '--colourmap', 'grey'], /did you mean --colormap\?/],
    [['convret', TARO, out('o.csv')], /unknown command "convret" \(did you mean convert\?\)/],
    [['help', 'bogus'], /unknown command "bogus"/],
    [['convert', TARO, TARO, '--out-dir', out('d')], /--out-dir needs --format F/],
    [['convert', TARO, '--out-dir', out('d'), '--format', 'csv', '--jobs', '0'], /--jobs must be a whole number from 1/],
    [['convert', TARO, out('o.csv'), '--jobs', '2'], /--jobs goes with --out-dir/],
    [['convert', TARO, path.join(REAL, '..', 'real', 'taro_test-02.txt'), '--out-dir', out('d'), '--format', 'csv'], /would both be written to/],
  ];
  for (const [args, message] of cases) {
    const r = run(args);
    assert.strictEqual(r.code, 2, `${args.join(' ')}: ${r.err}`);
    assert.match(r.err, message, args.join(' '));
  }
  assert.deepStrictEqual(fs.readdirSync(dir), []);
  const version = run(['--version']);
  assert.deepStrictEqual([version.code, version.out], [0, `brevoxa ${require('../../package.json').version}\n`]);
  const help = run(['help', 'info']);
  assert.strictEqual(help.code, 0);
  assert.match(help.out, /^usage: brevoxa info/);
});

test('outputs: an upper-case extension, a missing folder named as given, record keeps an existing file', (t) => {
  const dir = tempDir(t);
  const upper = path.join(dir, 'OUT.CSV');
  const r = run(['convert', TARO, upper]);
  assert.strictEqual(r.code, 0, r.err);
  assert.strictEqual(openRecording(upper).format, 'csv');
  const missing = run(['convert', TARO, path.join(dir, 'conv', 'x.aedat4')]);
  assert.strictEqual(missing.code, 1);
  assert.match(missing.err, /cannot create .*conv\/x\.aedat4: the folder .*conv does not exist/);
  assert.doesNotMatch(missing.err, /partial/);
  const kept = path.join(dir, 'kept.brec');
  fs.writeFileSync(kept, 'mine');
  const rec = run(['record', kept, '--seconds', '0.2']);
  assert.strictEqual(rec.code, 1);
  assert.match(rec.err, /kept\.brec exists \(use --force/);
  assert.strictEqual(fs.readFileSync(kept, 'utf8'), 'mine');
});

test('info --json prints every figure of info, one object per file and line', (t) => {
  const dir = tempDir(t);
  const r = run(['info', '--json', '--full', TARO, path.join(dir, 'absent.brec')]);
  assert.strictEqual(r.code, 1);
  const [taro, absent] = r.out.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepStrictEqual(taro, {
    file: TARO, format: 'text', width: 240, height: 180, startUs: 1645793388095964, endUs: 1645793388104036,
    durationUs: 8072, eventCount: 1224, meanRate: (1224 * 1e6) / 8072, triggerCount: 0, imuCount: 0, frameCount: 0,
    writer: 'text event list',
    indexState: 'built at open; times read as microseconds (integers)', notes: ['times read as microseconds (integers)'],
    onCount: taro.onCount, offCount: taro.offCount, peakRate: taro.peakRate, peakBinUs: 10000,
  });
  // Every figure the text printout shows, the same.
  const text = run(['info', '--full', TARO]).out;
  assert.match(text, new RegExp(`on / off\\s+${taro.onCount} / ${taro.offCount}\n`));
  assert.strictEqual(taro.onCount + taro.offCount, 1224);
  assert.strictEqual(taro.peakRate, 122400);
  assert.strictEqual(absent.file, path.join(dir, 'absent.brec'));
  assert.match(absent.error, /absent\.brec/);
});

test('convert and cut many files into --out-dir, on worker threads with --jobs', (t) => {
  const dir = tempDir(t);
  const a = path.join(dir, 'a.brec');
  writeSweep(a);
  const b = path.join(dir, 'b.txt');
  fs.copyFileSync(TARO, b);
  const absent = path.join(dir, 'absent.aedat4');
  const out = path.join(dir, 'out', 'csv');
  const r = run(['convert', a, absent, b, '--out-dir', out, '--format', 'csv', '--jobs', '2']);
  assert.strictEqual(r.code, 1, r.err);
  assert.deepStrictEqual(r.out.trim().split('\n').sort(), [
    `${a} -> ${path.join(out, 'a.csv')}: 40000 events, csv`,
    `${b} -> ${path.join(out, 'b.csv')}: 1224 events, csv`,
  ]);
  assert.match(r.err, new RegExp(`^${absent}: cannot open recording .*absent\\.aedat4`, 'm'));
  assert.deepStrictEqual(fs.readdirSync(out).sort(), ['a.csv', 'b.csv']);
  assert.strictEqual(openRecording(path.join(out, 'a.csv')).eventCount, 40000);
  // Again: the outputs exist, each file says so; with --force all succeed.
  const again = run(['convert', a, b, '--out-dir', out, '--format', 'csv', '--jobs', '2']);
  assert.strictEqual(again.code, 1);
  assert.match(again.err, /a\.csv exists \(use --force/);
  assert.match(again.err, /b\.csv exists \(use --force/);
  const cut = run(['cut', a, b, '--out-dir', out, '--format', 'csv', '--from', '2ms', '--to', '5ms', '--force']);
  assert.strictEqual(cut.code, 0, cut.err);
  assert.strictEqual(openRecording(path.join(out, 'b.csv')).eventCount, 436);
  assert.strictEqual(openRecording(path.join(out, 'a.csv')).eventCount, 600);
  assert.deepStrictEqual(fs.readdirSync(out).filter((n) => n.includes('partial')), []);
});

test('export into a folder: an empty one without --force, an earlier export with it, never "." itself', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'in.brec');
  writeSweep(file);
  const frames = path.join(dir, 'frames');
  fs.mkdirSync(frames);
  const first = run(['export', file, path.join(frames, '%06d.png'), '--period', '20ms']);
  assert.strictEqual(first.code, 0, first.err);
  assert.strictEqual(fs.readdirSync(frames).length, 10);
  // From inside the folder it replaces.
  const inside = run(['export', file, '.', '--period', '40ms', '--force'], { cwd: frames });
  assert.strictEqual(inside.code, 0, inside.err);
  assert.deepStrictEqual(fs.readdirSync(frames).length, 5);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['frames', 'in.brec']);
  fs.mkdirSync(path.join(frames, 'x.png'));
  const odd = run(['export', file, frames, '--force']);
  assert.strictEqual(odd.code, 1);
  assert.match(odd.err, /holds more than PNG frames \(x\.png\); not replaced/);
});

// A stand-in ffmpeg that answers -version, then fails as a full disk or a
// kill would: after some input, or after all of it.
function fakeFfmpeg(dir, name, body) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `#!/bin/sh\nif [ "$1" = "-version" ]; then echo "ffmpeg version fake"; exit 0; fi\nfor last; do :; done\n: > "$last"\n${body}\n`, { mode: 0o755 });
  return file;
}

test('a failing ffmpeg ends the export with exit 1 and its last line, leaving nothing', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'in.brec');
  writeSweep(file);
  const cases = [
    ['full', 'head -c 100000 > /dev/null; echo "frame=    1 fps=0.0" >&2; echo "[out#0/mp4] Error writing trailer: No space left on device" >&2; exit 1',
      /ffmpeg failed \(exit 1\): \[out#0\/mp4\] Error writing trailer: No space left on device/],
    ['killed', 'head -c 100000 > /dev/null; kill -9 $$', /ffmpeg failed \(SIGKILL\)/],
    ['late', 'cat > /dev/null; echo "av_interleaved_write_frame(): No space left on device" >&2; exit 1', /ffmpeg failed \(exit 1\): av_interleaved_write_frame\(\): No space left on device/],
  ];
  const tools = tempDir(t);
  for (const [name, body, message] of cases) {
    const r = run(['export', file, path.join(dir, 'clip.mp4'), '--period', '10ms'], { env: { ...process.env, BREVOXA_FFMPEG: fakeFfmpeg(tools, name, body) } });
    assert.strictEqual(r.code, 1, `${name}: ${r.err}`);
    assert.match(r.err, message, name);
    assert.doesNotMatch(r.err, /\n\s+at |Unhandled|node:internal/, name);
    assert.deepStrictEqual(fs.readdirSync(dir), ['in.brec'], name);
  }
});

test('Ctrl-C stops a batch on worker threads and leaves no temporary file', async (t) => {
  const dir = tempDir(t);
  const n = 3000000;
  const ts = new Float64Array(n);
  for (let i = 0; i < n; i++) ts[i] = i;
  const inputs = ['a', 'b', 'c'].map((name) => path.join(dir, `${name}.brec`));
  for (const file of inputs) {
    const w = createRecording(file, { width: 64, height: 48, format: 'brevoxa' });
    w.append({ t: ts, x: new Uint16Array(n), y: new Uint16Array(n), p: new Uint8Array(n) });
    w.close();
  }
  const out = path.join(dir, 'out');
  const child = spawn(process.execPath, [CLI, 'convert', ...inputs, '--out-dir', out, '--format', 'text', '--jobs', '2'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  await waitFor(() => fs.existsSync(out) && fs.readdirSync(out).some((name) => name.includes('.partial-')), { what: 'the temporary outputs' });
  child.kill('SIGINT');
  const code = await new Promise((resolve) => child.on('close', resolve));
  assert.strictEqual(code, 130, err);
  assert.match(err, /interrupted/);
  assert.deepStrictEqual(fs.readdirSync(out).filter((name) => name.includes('partial')), []);
});

// A format that cannot hold IMU samples or frames (CSV here): convert and
// cut say what they left out instead of dropping it without a word
// (aestream_davis.aedat4: 3 frames and 130 IMU samples in DV's packets);
// ours and AEDAT 4.0 keep them (test/js/streams.test.js).
test('convert and cut say which IMU samples and frames of the input they left out', (t) => {
  const dir = tempDir(t);
  const davis = path.join(root, 'test', 'fixtures', 'real', 'aestream_davis.aedat4');
  const whole = run(['convert', davis, path.join(dir, 'o.csv')]);
  assert.strictEqual(whole.code, 0, whole.err);
  assert.match(whole.err, /o\.csv: left out 130 IMU samples and 3 frames of the input/);
  const kept = run(['convert', davis, path.join(dir, 'o.brec')]);
  assert.doesNotMatch(kept.err, /left out/);
  const plain = run(['convert', path.join(root, 'test', 'fixtures', 'real', 'taro_test-02.txt'), path.join(dir, 'o2.csv')]);
  assert.doesNotMatch(plain.err, /left out/);
});

test('export --frames draws a DAVIS recording\'s frames and refuses a recording without them', (t) => {
  const dir = tempDir(t);
  const davis = path.join(root, 'test', 'fixtures', 'real', 'aestream_davis.aedat4');
  const done = run(['export', davis, path.join(dir, 'with'), '--frames']);
  assert.strictEqual(done.code, 0, done.err);
  assert.match(done.out, /with: 4 frames, 346 x 260/);
  const plain = path.join(dir, 'plain.brec');
  writeSweep(plain, { n: 100 });
  const refused = run(['export', plain, path.join(dir, 'without'), '--frames']);
  assert.deepStrictEqual([refused.code, refused.err.trim()], [1, 'brevoxa: plain.brec holds no frames to draw under its events; export it without --frames']);
  assert.strictEqual(fs.existsSync(path.join(dir, 'without')), false);
  assert.match(run(['export', '--help']).out, /--frames draws the recording's own grey frames/);
});
