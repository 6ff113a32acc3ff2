'use strict';
// The viewer's socket policy: who may connect (the page's own origin on one
// of our host names), how large a message may be, and how much a tab may
// fall behind before it gets nothing more, is no longer read, and is closed.
const os = require('node:os');
const { WebSocketServer } = require('ws');

const MAX_MESSAGE_BYTES = 64 * 1024;
// Every message to a tab (replies, events, status, frames) counts against
// its socket's unsent bytes. Past SOCKET_BOUND_BYTES it gets nothing more and
// its requests are no longer read; still past it after OVER_BOUND_CLOSE_MS,
// it is closed. A message always goes to an empty socket, so one frame of a
// large sensor still gets through.
const SOCKET_BOUND_BYTES = 4 << 20;
const OVER_BOUND_CLOSE_MS = 5000;
// Status is sent again and again; a tab that holds this much unsent data
// does not get it (it gets the next one once it has drained).
const STALLED_BYTES = 256 << 10;

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127(\.\d{1,3}){3}$/.test(host);
}

// The Host headers (name:port, lower case) the server answers to: the
// loopback names, and when it listens beyond them this machine's names and
// addresses and the address it was given.
function allowedHosts(host, port) {
  const names = new Set(['127.0.0.1', 'localhost', '[::1]']);
  if (!isLoopback(host)) {
    names.add(os.hostname());
    for (const list of Object.values(os.networkInterfaces())) {
      for (const a of list || []) names.add(a.family === 'IPv6' || a.family === 6 ? `[${a.address}]` : a.address);
    }
    if (host !== '0.0.0.0' && host !== '::') names.add(host.includes(':') ? `[${host}]` : host);
    names.add(host);
  }
  return new Set([...names].map((h) => `${h}:${port}`.toLowerCase()));
}

// The WebSocket side of the server: upgrades on /ws from the page's own
// origin only, each accepted socket handed to onSocket. One message of a
// tab per turn of the event loop: a tab that floods requests cannot hold
// the frame pump and the other tabs back.
function socketServer(server, { hosts, onSocket }) {
  const wss = new WebSocketServer({
    noServer: true, maxPayload: MAX_MESSAGE_BYTES, perMessageDeflate: false, allowSynchronousEvents: false,
  });
  server.on('upgrade', (req, socket, head) => {
    const hostHeader = String(req.headers.host || '').toLowerCase();
    const origin = String(req.headers.origin || '').toLowerCase();
    // Only the page's own origin: the Host the page was served under, which
    // must itself be one of ours (a renamed host is a rebinding attempt).
    if (!hosts().has(hostHeader) || origin !== `http://${hostHeader}` || new URL(req.url, 'http://x').pathname !== '/ws') {
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, onSocket);
  });
  return wss;
}

// A tab's message as an object with a string "type", or the error to send
// back.
function readMessage(data, isBinary) {
  if (isBinary) return { error: 'binary messages are not understood' };
  let msg;
  try {
    msg = JSON.parse(data.toString('utf8'));
  } catch {
    return { error: 'malformed message: not JSON' };
  }
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') {
    return { error: 'malformed message: expected an object with a "type"' };
  }
  return { msg };
}

// The open tabs and what each is owed: ws -> { ws, client, overSince, paused }
// (client: its frame pump client). onDrop(sock) is told of a tab closed for
// not reading.
class Tabs {
  constructor({ log = console, maxSocketBytes = SOCKET_BOUND_BYTES, overBoundCloseMs = OVER_BOUND_CLOSE_MS, onDrop = () => {} } = {}) {
    this.log = log;
    this.maxSocketBytes = maxSocketBytes;
    this.overBoundCloseMs = overBoundCloseMs;
    this.onDrop = onDrop;
    this.sockets = new Map();
  }

  get size() {
    return this.sockets.size;
  }

  // Starts reading ws: onMessage(data, isBinary), onClose() once it ends.
  add(ws, client, { onMessage, onClose }) {
    this.sockets.set(ws, { ws, client, overSince: 0, paused: false });
    ws.on('message', onMessage);
    ws.on('close', () => {
      this.sockets.delete(ws);
      onClose();
    });
    ws.on('error', () => {});
  }

  // Sends one message unless the socket is over its bound; returns whether
  // it went. A socket over its bound is no longer read (its requests wait in
  // the kernel) until it drains, and sweep() closes it if it does not.
  trySend(sock, data, binary = false, now = Date.now()) {
    if (!sock) return false;
    const { ws } = sock;
    if (ws.readyState !== 1) return false;
    // Once over, nothing more (not even a small message that would still
    // fit) until sweep() finds it drained.
    if (sock.overSince) return false;
    const buffered = ws.bufferedAmount;
    if (buffered > 0 && buffered + data.length > this.maxSocketBytes) {
      this.overBound(sock, now);
      return false;
    }
    ws.send(data, { binary });
    if (ws.bufferedAmount > this.maxSocketBytes) this.overBound(sock, now);
    return true;
  }

  overBound(sock, now) {
    if (!sock.overSince) sock.overSince = now;
    if (!sock.paused) {
      sock.paused = true;
      sock.ws.pause();
    }
  }

  // Sockets back under half their bound are read again; those over it for
  // too long are closed.
  sweep(now = Date.now()) {
    for (const sock of this.sockets.values()) {
      if (!sock.overSince) continue;
      const { ws } = sock;
      if (ws.bufferedAmount <= this.maxSocketBytes / 2) {
        sock.overSince = 0;
        sock.paused = false;
        ws.resume();
      } else if (now - sock.overSince >= this.overBoundCloseMs) {
        this.log.warn(`brevoxa viewer: closing a tab that does not read (${ws.bufferedAmount} bytes unsent)`);
        this.sockets.delete(ws);
        this.onDrop(sock);
        ws.terminate();
      }
    }
  }

  // A frame (binary) or text to one tab.
  sendTo(ws, data, binary = false) {
    return this.trySend(this.sockets.get(ws), data, binary);
  }

  send(ws, obj) {
    return this.sendTo(ws, JSON.stringify(obj));
  }

  broadcast(obj) {
    const text = JSON.stringify(obj);
    for (const sock of this.sockets.values()) this.trySend(sock, text);
  }

  // What is sent again and again (status) goes only to tabs that keep up.
  sendToReaders(obj, now = Date.now()) {
    const text = JSON.stringify(obj);
    for (const sock of this.sockets.values()) {
      if (sock.ws.bufferedAmount < STALLED_BYTES) this.trySend(sock, text, false, now);
    }
  }

  // Every tab but `from`.
  others(from) {
    return [...this.sockets.keys()].filter((ws) => ws !== from);
  }
}

module.exports = { Tabs, socketServer, readMessage, allowedHosts, isLoopback, MAX_MESSAGE_BYTES };
