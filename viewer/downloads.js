'use strict';
// Downloads from the recordings folder: a recording by its name, or a
// folder of exported frames as one tar archive. Names are resolved by the
// folder (RecordingsFolder.existing / existingFrames), which keeps every
// download inside it; a name it refuses is a 404 with its reason.
const fs = require('node:fs');
const path = require('node:path');

const { FRAMES_SUFFIX } = require('./recordings');

// A folder of exported frames as one uncompressed tar archive (NAME.tar,
// the frames under NAME/), written as it is sent.
function tarHeader(name, size, mtimeMs) {
  const h = Buffer.alloc(512);
  const field = (text, at, len) => h.write(text, at, len, 'latin1');
  const octal = (n, len) => n.toString(8).padStart(len - 1, '0');
  field(name, 0, 100);
  field('0000644\0', 100, 8);
  field('0000000\0', 108, 8);
  field('0000000\0', 116, 8);
  field(`${octal(size, 12)}\0`, 124, 12);
  field(`${octal(Math.floor(mtimeMs / 1000), 12)}\0`, 136, 12);
  field('        ', 148, 8);
  field('0', 156, 1);
  field('ustar\0' + '00', 257, 8);
  let sum = 0;
  for (const b of h) sum += b;
  field(`${octal(sum, 7)}\0 `, 148, 8);
  return h;
}

function tarSize(frames) {
  return frames.reduce((a, f) => a + 512 + Math.ceil(f.size / 512) * 512, 0) + 1024;
}

function serveFrames(entry, req, res) {
  const prefix = Buffer.byteLength(entry.name) < 90 ? `${entry.name}/` : '';
  res.writeHead(200, {
    'content-type': 'application/x-tar',
    'content-length': tarSize(entry.frames),
    'content-disposition': `attachment; filename*=UTF-8''${encodeURIComponent(`${entry.name}.tar`)}`,
    'cache-control': 'no-store',
    'x-content-type-options': 'nosniff',
  });
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  (async () => {
    for (const f of entry.frames) {
      const data = await fs.promises.readFile(path.join(entry.path, f.name));
      // The listed size goes into the header: a frame changed since is cut
      // or padded to it, so the length sent stays the one announced.
      const body = Buffer.alloc(Math.ceil(f.size / 512) * 512);
      data.copy(body, 0, 0, Math.min(data.length, f.size));
      if (!res.write(tarHeader(`${prefix}${f.name}`.slice(0, 99), f.size, Date.now())) || !res.write(body)) {
        await new Promise((resolve) => res.once('drain', resolve));
      }
    }
    res.end(Buffer.alloc(1024));
  })().catch(() => res.destroy());
}

// A recording as a download, by its name in the folder.
function serveRecording(folder, encoded, req, res) {
  let file;
  let name;
  try {
    name = decodeURIComponent(encoded);
    if (name.toLowerCase().endsWith(FRAMES_SUFFIX)) {
      serveFrames(folder.existingFrames(name), req, res);
      return;
    }
    file = folder.existing(name);
  } catch (err) {
    res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' }).end(`${err instanceof URIError ? 'bad name' : err.message}\n`);
    return;
  }
  const st = fs.statSync(file);
  res.writeHead(200, {
    'content-type': 'application/octet-stream',
    'content-length': st.size,
    'content-disposition': `attachment; filename*=UTF-8''${encodeURIComponent(name)}`,
    'cache-control': 'no-store',
    'x-content-type-options': 'nosniff',
  });
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  const stream = fs.createReadStream(file);
  stream.on('error', () => res.destroy());
  stream.pipe(res);
}

module.exports = { serveRecording, tarHeader, tarSize };
