// The one WebSocket of this tab: requests with replies, server events and
// binary frames. Reconnects by itself after the server went away.

const HEADER_BYTES = 32;

export function decodeFrame(buffer) {
  const view = new DataView(buffer);
  const width = view.getUint32(4, true);
  const height = view.getUint32(8, true);
  if (buffer.byteLength !== HEADER_BYTES + width * height) return null;
  return {
    kind: view.getUint8(0) === 1 ? 'live' : 'playback',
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
    this.open();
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
    ws.onopen = () => {
      this.retryMs = 500;
      this.emit('open');
    };
    ws.onclose = () => {
      for (const { reject } of this.waiting.values()) reject(new Error('connection to the viewer lost'));
      this.waiting.clear();
      this.emit('close');
      setTimeout(() => this.open(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 5000);
    };
    ws.onmessage = (ev) => {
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
        else reject(new Error(msg.error));
        return;
      }
      this.emit(msg.type, msg);
    };
  }

  get connected() {
    return this.ws && this.ws.readyState === WebSocket.OPEN;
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
