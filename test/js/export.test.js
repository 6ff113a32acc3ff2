'use strict';
// lib/export.js as a library: errors in values and codes (never the command
// line's option names), ranges checked against the recording, outputs that
// land complete or not at all.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const { tempDir, writeSweep: writeSweepFixture, SWEEP_T0 } = require('./helpers');
const { exportEvents, exportFrames } = require('../../lib/export');

const T0 = SWEEP_T0;

const writeSweep = (file, n = 40000) => writeSweepFixture(file, { n });

function leftovers(dir) {
  return fs.readdirSync(dir).filter((name) => name.includes('.partial'));
}

// periodUs 0 once drew frames forever: the timeout turns a hang into a failure.
test('bad arguments are TypeErrors or RangeErrors with a code and the field, in values not options', { timeout: 60000 }, async (t) => {
  const dir = tempDir(t);
  const input = path.join(dir, 'in.brec');
  writeSweep(input);
  const frames = path.join(dir, 'frames');
  const events = path.join(dir, 'out.csv');
  const cases = [
    [() => exportFrames({ input, target: frames, periodUs: 0 }), RangeError, 'ERR_BREVOXA_ARG', 'periodUs'],
    [() => exportFrames({ input, target: frames, periodUs: 0.5 }), RangeError, 'ERR_BREVOXA_ARG', 'periodUs'],
    [() => exportFrames({ input, target: frames, windowUs: -1 }), RangeError, 'ERR_BREVOXA_ARG', 'windowUs'],
    [() => exportFrames({ input, target: path.join(dir, 'v.mp4'), fps: 0 }), RangeError, 'ERR_BREVOXA_ARG', 'fps'],
    [() => exportFrames({ input, target: frames, colorMap: 'plaid' }), RangeError, 'ERR_BREVOXA_ARG', 'colorMap'],
    [() => exportFrames({ input, target: frames, colorMap: 'toString' }), RangeError, 'ERR_BREVOXA_ARG', 'colorMap'],
    [() => exportFrames({ input, target: path.join(dir, 'o.gif') }), RangeError, 'ERR_BREVOXA_ARG', 'target'],
    [() => exportFrames({ input, target: path.join(dir, 'frame.png') }), RangeError, 'ERR_BREVOXA_ARG', 'target'],
    [() => exportEvents({ input, target: events, format: 'bogus' }), RangeError, 'ERR_BREVOXA_ARG', 'format'],
    [() => exportEvents({ input, target: events, format: 'aedat4', compression: 'lz5' }), RangeError, 'ERR_BREVOXA_ARG', 'compression'],
    [() => exportEvents({ input, target: events, format: 'csv', from: '2' }), TypeError, 'ERR_BREVOXA_ARG', 'from'],
    [() => exportEvents({ input, target: events, format: 'csv', from: '1s', to: '1s' }), RangeError, 'ERR_BREVOXA_EMPTY_RANGE'],
    [() => exportEvents({ input, target: events, format: 'csv', from: 2, to: 4 }), RangeError, 'ERR_BREVOXA_RANGE'],
    [() => exportFrames({ input, target: frames, from: 1, to: 2 }), RangeError, 'ERR_BREVOXA_RANGE'],
    [() => exportFrames({ input, target: frames, from: '20s' }), RangeError, 'ERR_BREVOXA_RANGE'],
  ];
  for (const [call, Kind, code, argument] of cases) {
    await assert.rejects(call, (error) => {
      assert.ok(error instanceof Kind, `${error.name}: ${error.message}`);
      assert.strictEqual(error.code, code, error.message);
      if (argument) assert.strictEqual(error.argument, argument);
      assert.doesNotMatch(error.message, /--|use --force/);
      return true;
    }, String(call));
  }
  assert.deepStrictEqual(fs.readdirSync(dir), ['in.brec']);
});

test('a range that misses the recording says the recording\'s own range', async (t) => {
  const dir = tempDir(t);
  const input = path.join(dir, 'in.brec');
  writeSweep(input);
  await assert.rejects(exportEvents({ input, target: path.join(dir, 'o.csv'), format: 'csv', from: '20s' }), (error) => {
    assert.deepStrictEqual([error.fromUs, error.toUs, error.startUs, error.endUs], [T0 + 20e6, T0 + 199996, T0, T0 + 199995]);
    assert.match(error.message, new RegExp(`from 0 us to 199\\.995 ms .*\\(${T0} us to ${T0 + 199995} us\\)`));
    return true;
  });
  // Strings count from the start, numbers are absolute: the same range.
  const a = await exportEvents({ input, target: path.join(dir, 'a.csv'), format: 'csv', from: '50ms', to: '100ms' });
  const b = await exportEvents({ input, target: path.join(dir, 'b.csv'), format: 'csv', from: T0 + 50000, to: T0 + 100000 });
  assert.deepStrictEqual([a.written, a.fromUs, a.toUs], [10000, T0 + 50000, T0 + 100000]);
  assert.deepStrictEqual([b.written, b.fromUs, b.toUs], [a.written, a.fromUs, a.toUs]);
});

test('an event export says which IMU samples and frames its format left out, and only those', async (t) => {
  const dir = tempDir(t);
  const input = path.join(__dirname, '..', 'fixtures', 'real', 'aestream_davis.aedat4');
  for (const [format, leftOut] of [['aedat4', { imu: 0, frames: 0 }], ['brevoxa', { imu: 0, frames: 0 }], ['csv', { imu: 130, frames: 3 }]]) {
    const done = await exportEvents({ input, target: path.join(dir, `o.${format}`), format });
    assert.deepStrictEqual(done.leftOut, leftOut, format);
  }
});

test('a failed event export leaves no temporary file and names the target, not the temporary name', async (t) => {
  const dir = tempDir(t);
  const input = path.join(dir, 'in.brec');
  writeSweep(input);
  const missing = path.join(dir, 'absent', 'o.aedat4');
  await assert.rejects(exportEvents({ input, target: missing, format: 'aedat4' }), (error) => {
    assert.strictEqual(error.code, 'ERR_BREVOXA_NO_FOLDER');
    assert.ok(error.message.includes(missing) && !error.message.includes('.partial'), error.message);
    return true;
  });
  for (const format of ['brevoxa', 'aedat4', 'csv']) {
    const target = path.join(dir, `stopped.${format}`);
    await assert.rejects(exportEvents({
      input, target, format, check: () => { throw new Error('stop'); },
    }), /stop/);
    assert.deepStrictEqual(leftovers(dir), [], format);
    assert.strictEqual(fs.existsSync(target), false);
  }
});

test('a PNG export reports no frame rate; a video says its rate and its speed against real time', async (t) => {
  const dir = tempDir(t);
  const input = path.join(dir, 'in.brec');
  writeSweep(input);
  const png = await exportFrames({ input, target: path.join(dir, 'frames'), periodUs: 1000, to: '10ms' });
  assert.deepStrictEqual([png.frames, png.fps, png.speed], [10, null, null]);
  const { findFfmpeg } = require('../../lib/ffmpeg');
  if (!findFfmpeg()) return t.skip('ffmpeg is not installed');
  // A period of 1 ms would be 1000 frames/s in real time: made at 30 frames/s, 0.03 x real time.
  const video = await exportFrames({ input, target: path.join(dir, 'slow.mp4'), periodUs: 1000, to: '10ms' });
  assert.deepStrictEqual([video.frames, video.fps, video.speed], [10, 30, 0.03]);
  const { spawnSync } = require('node:child_process');
  const probe = spawnSync(findFfmpeg(), ['-hide_banner', '-i', path.join(dir, 'slow.mp4')], { encoding: 'utf8' });
  assert.match(probe.stderr, /\b30 fps\b/);
});

test('a PNG export writes into an empty folder, and fails without frames when its folder goes away', async (t) => {
  const dir = tempDir(t);
  const input = path.join(dir, 'in.brec');
  writeSweep(input);
  // mkdir frames, then export into it, as one does for ffmpeg's image2 output.
  const frames = path.join(dir, 'frames');
  fs.mkdirSync(frames);
  const inode = fs.statSync(frames).ino;
  const done = await exportFrames({ input, target: path.join(frames, '%04d.png'), periodUs: 20000 });
  assert.strictEqual(done.frames, 10);
  assert.deepStrictEqual(fs.readdirSync(frames).sort(), Array.from({ length: 10 }, (_, k) => `${String(k).padStart(4, '0')}.png`));
  assert.strictEqual(fs.statSync(frames).ino, inode, 'the folder itself is kept');
  // Full now: it takes force, and then holds the new export only.
  await assert.rejects(exportFrames({ input, target: frames, periodUs: 40000 }), { code: 'ERR_BREVOXA_EXISTS' });
  await exportFrames({ input, target: frames, periodUs: 40000, force: true });
  assert.deepStrictEqual(fs.readdirSync(frames).sort(), ['000000.png', '000001.png', '000002.png', '000003.png', '000004.png']);
  // The folder removed half-way: an error, and no frames nor temporary folder anywhere.
  const gone = path.join(dir, 'gone');
  fs.mkdirSync(gone);
  let calls = 0;
  await assert.rejects(exportFrames({
    input, target: gone, periodUs: 10000, check: () => { if (++calls === 5) fs.rmSync(gone, { recursive: true }); },
  }), (error) => {
    assert.strictEqual(error.code, 'ERR_BREVOXA_INCOMPLETE');
    assert.ok(error.message.includes(gone) && !error.message.includes('.partial'), error.message);
    return true;
  });
  assert.deepStrictEqual(leftovers(dir), []);
  assert.strictEqual(fs.existsSync(gone), false);
  // A folder that only looks like a frame is never replaced.
  const odd = path.join(dir, 'odd');
  fs.mkdirSync(path.join(odd, 'x.png'), { recursive: true });
  await assert.rejects(exportFrames({ input, target: odd, force: true }), { code: 'ERR_BREVOXA_NOT_REPLACED' });
  assert.deepStrictEqual(fs.readdirSync(odd), ['x.png']);
});

// The pictures are decoded by ffmpeg, not by our own PNG code: under each
// picture's events lies the last grey frame before its window ends (the
// file's frames come every 40 ms from 2.95 ms, the pictures every 33.3 ms).
test('frames: true draws the recording\'s grey frames under the events, as PNG and video; a recording without frames is refused', async (t) => {
  const { findFfmpeg } = require('../../lib/ffmpeg');
  if (!findFfmpeg()) return t.skip('ffmpeg is not installed');
  const { spawnSync } = require('node:child_process');
  const { openRecording } = require('../../lib/recordings');
  const { colorMaps } = require('../../lib/frame-colors');
  const dir = tempDir(t);
  const input = path.join(__dirname, '..', 'fixtures', 'real', 'aestream_davis.aedat4');
  const rec = openRecording(input);
  const { width, height } = rec;
  const grey = rec.readWindow().frames.map((f) => f.pixels);
  rec.close();
  const rgb = (args) => spawnSync(findFfmpeg(), ['-hide_banner', '-loglevel', 'error', ...args, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26 }).stdout;
  const { on, off } = colorMaps.dark;
  const isEvent = (px, i) => [on, off].some((c) => px[i * 3] === c[0] && px[i * 3 + 1] === c[1] && px[i * 3 + 2] === c[2]);

  const png = await exportFrames({ input, target: path.join(dir, 'png'), frames: true });
  assert.strictEqual(png.frames, 4);
  [0, 1, 2, 2].forEach((k, picture) => {
    const px = rgb(['-i', path.join(dir, 'png', `00000${picture}.png`)]);
    assert.strictEqual(px.length, width * height * 3);
    let events = 0;
    for (let i = 0; i < width * height; i++) {
      if (isEvent(px, i)) events++;
      else assert.deepStrictEqual([px[i * 3], px[i * 3 + 1], px[i * 3 + 2]], [grey[k][i], grey[k][i], grey[k][i]], `picture ${picture}, pixel ${i}`);
    }
    assert.ok(events > 0 && events < width * height / 2, `picture ${picture}: ${events} event pixels`);
  });

  // A video is lossy: its grey where no event is near stays close to the frame's.
  await exportFrames({ input, target: path.join(dir, 'v.mp4'), frames: true });
  const px = rgb(['-i', path.join(dir, 'v.mp4'), '-vf', 'select=eq(n\\,1)', '-frames:v', '1']);
  const events = rgb(['-i', path.join(dir, 'png', '000001.png')]);
  let far = 0;
  let sum = 0;
  for (let y = 2; y < height - 2; y++) {
    for (let x = 2; x < width - 2; x++) {
      let near = false;
      for (let dy = -2; dy <= 2 && !near; dy++) for (let dx = -2; dx <= 2 && !near; dx++) near = isEvent(events, (y + dy) * width + x + dx);
      if (near) continue;
      far++;
      sum += Math.abs(px[(y * width + x) * 3 + 1] - grey[1][y * width + x]);
    }
  }
  assert.ok(far > 1000 && sum / far < 6, `${far} pixels far from events differ by ${sum / far} on average`);

  const plain = path.join(dir, 'plain.brec');
  writeSweep(plain, 100);
  await assert.rejects(exportFrames({ input: plain, target: path.join(dir, 'none'), frames: true }),
    { code: 'ERR_BREVOXA_NO_FRAMES', message: 'plain.brec holds no frames to draw under its events' });
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['plain.brec', 'png', 'v.mp4']);
});
