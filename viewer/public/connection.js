// The one WebSocket of this tab: requests with replies, server events and
// binary frames. Reconnects by itself after the server went away. A server
// that sends nothing for SILENT_MS (it sends status four times a second)
// counts as gone too, even while its socket stays open.

const HEADER_BYTES = 32;
const SILENT_MS = 3000;

export function decodeFrame(buffer) {
  const view = new DataView(buffer);
  const width = view.getUint32(4, true);
  const height = view.getUint32(8, true);
  if (buffer.byteLength !== HEADER_BYTES + width * height) return null;
  return {
    kind: view.getUint8(0) === 1 ? 'live' : 'playback',
    format: view.getUint8(1) === 2 ? 'luma8-decay' : 'luma8-polarity',
    held: (view.getUint16(2, true) & 1) !== 0,
    spanUs: view.getUint32(12, true),
    width,
    height,
    sequence: view.getFloat64(16, true),
    timestampUs: view.getFloat64(24, true),
    pixels: new Uint8Array(buffer, HEADER_BYTES),
  };
}

export class Connection {
  constructor(url) {
    this.url = url;
    this.nextId = 1;
    this.waiting = new Map();
    this.handlers = new Map();
    this.ws = null;
    this.retryMs = 500;
    this.attempt = 0;
    this.retryAt = 0;
    this.lastMessageAt = 0;
    this.silent = false;
    this.open();
    setInterval(() => this.watchdog(), 500);
  }

  // 'open', 'silent' (socket open, server not answering), 'connecting' or
  // 'closed' (waiting to try again at retryAt).
  get state() {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) return this.silent ? 'silent' : 'open';
    if (this.ws && this.ws.readyState === WebSocket.CONNECTING) return 'connecting';
    return 'closed';
  }

  watchdog() {
    const silent = this.ws?.readyState === WebSocket.OPEN && performance.now() - this.lastMessageAt > SILENT_MS;
    if (silent !== this.silent) {
      this.silent = silent;
      this.emit('state', this.state);
    }
    if (this.state === 'closed') this.emit('state', this.state);
  }

  on(type, fn) {
    if (!this.handlers.has(type)) this.handlers.set(type, []);
    this.handlers.get(type).push(fn);
  }

  emit(type, payload) {
    for (const fn of this.handlers.get(type) || []) fn(payload);
  }

  open() {
    const ws = new WebSocket(this.url);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    this.attempt++;
    ws.onopen = () => {
      this.retryMs = 500;
      this.attempt = 0;
      this.lastMessageAt = performance.now();
      this.silent = false;
      this.emit('open');
      this.emit('state', this.state);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      for (const { reject } of this.waiting.values()) reject(new Error('connection to the viewer lost'));
      this.waiting.clear();
      this.silent = false;
      this.retryAt = performance.now() + this.retryMs;
      this.retryTimer = setTimeout(() => this.open(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 5000);
      this.emit('close');
      this.emit('state', this.state);
    };
    ws.onmessage = (ev) => {
      this.lastMessageAt = performance.now();
      if (this.silent) {
        this.silent = false;
        this.emit('state', this.state);
      }
      if (typeof ev.data !== 'string') {
        const frame = decodeFrame(ev.data);
        if (frame) this.emit('frame', frame);
        return;
      }
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (msg.type === 'reply' && this.waiting.has(msg.id)) {
        const { resolve, reject } = this.waiting.get(msg.id);
        this.waiting.delete(msg.id);
        if (msg.ok) resolve(msg.result);
        else reject(Object.assign(new Error(msg.error), msg.code ? { code: msg.code, detail: msg.detail } : {}));
        return;
      }
      this.emit(msg.type, msg);
    };
  }

  get connected() {
    return !!this.ws && this.ws.readyState === WebSocket.OPEN;
  }

  // Closes a socket whose server went silent and tries again at once.
  retryNow() {
    if (this.state === 'closed') {
      clearTimeout(this.retryTimer);
      this.retryMs = 500;
      this.open();
    } else if (this.ws) {
      this.ws.close();
    }
  }

  // Sends a command; resolves with its result or rejects with the server's
  // (or the module's) message.
  request(type, args = {}) {
    if (!this.connected) return Promise.reject(new Error('not connected to the viewer'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ ...args, type, id }));
    });
  }
}
