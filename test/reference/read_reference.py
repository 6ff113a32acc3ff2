#!/usr/bin/env python3
"""Reference figures of event recordings, read the way each format's own
definition reads them, independently of the module's readers.

    python3 read_reference.py FILE...   one JSON object keyed by file name

Per file: events, first/last time (us), on/off, x/y ranges, sensor size
(null where the format does not state one), trigger pulses and the SHA-256
of the event sequence: per event, in file order, int64 t (us), uint16 x,
uint16 y, uint8 p (1 ON, 0 OFF), all little-endian, 13 bytes an event.

Coordinates are those of the recordings API: x counts columns from the
left, y rows from the top, as DV and the text formats count them.

Sources of truth:
- AEDAT 2.0: jAER's extractors. DVS128.java, class Extractor: an address
  with bit 15 (sync) or bit 31 set is special; else type = (1 - addr) & 1
  (1 ON), x = 127 - ((addr & 0xfe) >> 1), y = (addr & 0x7f00) >> 8.
  DavisBaseCamera.java, class DavisEventExtractor, with the masks of
  DavisChip.java: bit 31 set is an APS or IMU word (skipped); else
  (addr & 0xc00) == 0x400 is an external-input (special) event; else bit 11
  set is ON, x = (sizeX - 1) - ((addr >> 12) & 0x3ff), y = (addr >> 22) & 0x1ff.
  jAER's y counts from the bottom; the row from the top is sizeY - 1 - y.
  Special events are the trigger pulses. IMU samples ('imu' below):
  IMUSample.java, seven consecutive words with (addr & 0x80000c00) ==
  0x80000c00, sample type codes 0-6 in bits 28-30 (ax, ay, az, temperature,
  gx, gy, gz), the 16-bit value in bits 12-27, the time that of the code-0
  word; getAccelX() = -ax / s, getAccelY() = ay / s, getAccelZ() = az / s,
  getGyroTiltX() = -gx / g, getGyroYawY() = gy / g, getGyroRollZ() = -gz / g,
  getTemperature() = temperature / 340 + 35, with ImuControl's scales: the
  header's ImuAccelScale (G2 16384, G4 8192, G8 4096, G16 2048 LSB/g) and
  ImuGyroScale (250: 131, 500: 63.5, 1000: 32.8, 2000: 16.4 LSB per deg/s),
  else 8 g and 1000 deg/s.
- AEDAT 4.0: the packets DV writes (event packets 'EVTS', trigger packets
  'TRIG', LZ4 or zstd frames), walked one by one; the file data table is
  not read. Trigger pulses are the external signal and generator edges and
  pulses (types 1-5); timestamp resets, frame and exposure markers are not.
  IMU packets ('IMUS': a vector of tables timestamp int64, temperature,
  accelerometer x/y/z (g), gyroscope x/y/z (deg/s), magnetometer x/y/z,
  all float32) and frame packets ('FRME': the root table is one frame,
  timestamp, start/end of frame, start/end of exposure int64, format int8
  (0 grey 8 bits, 2 grey 16 bits), sizeX, sizeY, positionX, positionY
  int16, pixels [ubyte]) are decoded too: 'imu' and 'frames' below.
- Text: every line of four fields 't x y p' that parses whole, the last one
  too when no newline ends it; a first line of two integers is the size
  (height width). t with a decimal point is seconds, rounded to the nearest
  microsecond; an integer t is microseconds.
- HDF5 (event-vision-library layout): group raw_events, datasets t (float64
  s), x, y, p (bool), read with h5py; t rounded to the nearest microsecond.
- N-Caltech101 / N-MNIST (the dataset's description): 40 bits an event,
  bits 39-32 x, 31-24 y, bit 23 polarity (1 ON), bits 22-0 time in us; as
  the dataset's own loader (event-Python, eventvision.py, read_dataset)
  reads them, a record with y = 240 is a time overflow marker adding 2^13 us
  to every later record, and no event.
"""
import decimal
import hashlib
import json
import os
import re
import struct
import sys
import xml.etree.ElementTree as ET

import numpy as np

EVENT_DTYPE = np.dtype([('t', '<i8'), ('x', '<u2'), ('y', '<u2'), ('p', 'u1')])


def figures(t, x, y, p, width, height, triggers, source, **extra):
    t = np.asarray(t, dtype=np.int64)
    x = np.asarray(x, dtype=np.int64)
    y = np.asarray(y, dtype=np.int64)
    p = np.asarray(p, dtype=np.int64)
    n = len(t)
    packed = np.empty(n, dtype=EVENT_DTYPE)
    packed['t'], packed['x'], packed['y'], packed['p'] = t, x, y, p
    out = {
        'events': n,
        'firstUs': int(t[0]) if n else None,
        'lastUs': int(t[-1]) if n else None,
        'on': int(np.count_nonzero(p == 1)),
        'off': int(np.count_nonzero(p == 0)),
        'x': [int(x.min()), int(x.max())] if n else None,
        'y': [int(y.min()), int(y.max())] if n else None,
        'width': width,
        'height': height,
        'triggers': len(triggers),
        'triggerSpanUs': [int(min(triggers)), int(max(triggers))] if triggers else None,
        'monotonic': bool(n < 2 or np.all(np.diff(t) >= 0)),
        'sha256': hashlib.sha256(packed.tobytes()).hexdigest(),
        'source': source,
    }
    out.update(extra)
    return out


# ------------------------------------------------------------ AEDAT 2.0

ACCEL_LSB_PER_G = {'ImuAccelScaleG2': 16384, 'ImuAccelScaleG4': 8192, 'ImuAccelScaleG8': 4096, 'ImuAccelScaleG16': 2048}
GYRO_LSB_PER_DPS = {'GyroFullScaleDegPerSec250': 131, 'GyroFullScaleDegPerSec500': 63.5,
                    'GyroFullScaleDegPerSec1000': 32.8, 'GyroFullScaleDegPerSec2000': 16.4}


def aedat2_header(data):
    # jAER's AEFileInputStream: header lines are those starting with '#'.
    pos = 0
    chip = None
    scales = {'accel': 4096, 'gyro': 32.8}
    while pos < len(data) and data[pos:pos + 1] == b'#':
        end = data.find(b'\n', pos)
        end = len(data) if end < 0 else end + 1
        line = data[pos:end].decode('latin-1').strip()
        if 'AEChip:' in line and chip is None:
            chip = line.split('AEChip:', 1)[1].strip()
        entry = re.search(r'key="([^"]*)" value="([^"]*)"', line)
        if entry:
            key, value = entry.groups()
            if key.endswith(('ImuAccelScale', 'IMU.AccelScale')) and value in ACCEL_LSB_PER_G:
                scales['accel'] = ACCEL_LSB_PER_G[value]
            if key.endswith(('ImuGyroScale', 'IMU.GyroScale')) and value in GYRO_LSB_PER_DPS:
                scales['gyro'] = GYRO_LSB_PER_DPS[value]
        pos = end
    return chip, pos, scales


def davis_imu(addr, ts, scales):
    """The IMU samples of DAVIS words, as IMUSample.constructFromAEPacketRaw
    assembles them: seven consecutive IMU words, codes 0 to 6."""
    is_imu = (addr & 0x80000c00) == 0x80000c00
    samples = []
    a = np.float32(scales['accel'])
    g = np.float32(scales['gyro'])
    idx = np.flatnonzero(is_imu & (((addr >> 28) & 7) == 0))
    for i in idx:
        if i + 7 > len(addr):
            continue
        words = addr[i:i + 7]
        if not np.all((words & 0x80000c00) == 0x80000c00) or not np.all(((words >> 28) & 7) == np.arange(7)):
            continue
        raw = [int(r) for r in ((words >> 12) & 0xffff).astype(np.uint16).view(np.int16)]
        # Java negates the short (an int: -0 is 0), then scales in float.
        v = [np.float32(r) for r in raw]
        neg = [np.float32(-r) for r in raw]
        one = np.float32(1)
        samples.append((int(ts[i]), float(neg[0] * (one / a)), float(v[1] * (one / a)), float(v[2] * (one / a)),
                        float(neg[4] * (one / g)), float(v[5] * (one / g)), float(neg[6] * (one / g)),
                        float(v[3] / np.float32(340) + np.float32(35))))
    return samples


# Sensor sizes set by jAER's chip classes.
JAER_SIZES = {'DVS128': (128, 128), 'DAVIS240': (240, 180), 'DAVIS346': (346, 260), 'DAVIS640': (640, 480)}


def read_aedat2(path):
    data = open(path, 'rb').read()
    chip, start, scales = aedat2_header(data)
    name = chip.rsplit('.', 1)[-1].upper()
    size = next((s for k, s in JAER_SIZES.items() if name.startswith(k)), None)
    if size is None:
        raise ValueError(f'{path}: chip class {chip} has no extractor here')
    width, height = size
    records = (len(data) - start) // 8
    raw = np.frombuffer(data, dtype='>u4', count=records * 2, offset=start).reshape(-1, 2)
    addr = raw[:, 0].astype(np.int64)
    ts = raw[:, 1].astype(np.uint32).view(np.int32).astype(np.int64)
    if name.startswith('DVS128'):
        special = (addr & (0x8000 | 0x80000000)) != 0
        keep = ~special
        x = (width - 1) - ((addr[keep] & 0xfe) >> 1)
        y = (addr[keep] & 0x7f00) >> 8
        p = (1 - addr[keep]) & 1
        skipped = 0
        imu = []
        source = 'jAER DVS128.java, class Extractor'
    else:
        aps_imu = (addr & 0x80000000) != 0
        special = ~aps_imu & ((addr & 0xc00) == 0x400)
        keep = ~aps_imu & ~special
        x = (width - 1) - ((addr[keep] >> 12) & 0x3ff)
        y = (addr[keep] >> 22) & 0x1ff
        p = (addr[keep] >> 11) & 1
        skipped = int(np.count_nonzero(aps_imu))
        imu = davis_imu(addr, ts, scales)
        source = 'jAER DavisBaseCamera.java, class DavisEventExtractor (masks of DavisChip.java)'
    row = (height - 1) - y
    return figures(ts[keep], x, row, p, width, height, ts[special].tolist(), source,
                   skippedWords=skipped, tornBytes=(len(data) - start) % 8, imu=imu_figures(imu))


# ------------------------------------------------------------ AEDAT 4.0

class FlatTable:
    """A FlatBuffers table: fields by vtable slot."""

    def __init__(self, buf, pos):
        self.buf, self.pos = buf, pos
        vt = pos - struct.unpack_from('<i', buf, pos)[0]
        vt_size = struct.unpack_from('<H', buf, vt)[0]
        self.slots = [struct.unpack_from('<H', buf, vt + 4 + 2 * i)[0] for i in range((vt_size - 4) // 2)]

    def field(self, slot):
        off = self.slots[slot] if slot < len(self.slots) else 0
        return self.pos + off if off else None

    def scalar(self, slot, fmt, default):
        at = self.field(slot)
        return default if at is None else struct.unpack_from(fmt, self.buf, at)[0]

    def target(self, slot):
        at = self.field(slot)
        return None if at is None else at + struct.unpack_from('<I', self.buf, at)[0]

    def vector(self, slot):
        at = self.target(slot)
        if at is None:
            return 0, 0
        return struct.unpack_from('<I', self.buf, at)[0], at + 4

    def string(self, slot):
        n, at = self.vector(slot)
        return self.buf[at:at + n].decode('utf-8')


def root(buf, identifier, size_prefixed):
    base = 4 if size_prefixed else 0
    if buf[base + 4:base + 8] != identifier:
        raise ValueError(f'FlatBuffer identifier {buf[base + 4:base + 8]!r}, expected {identifier!r}')
    return FlatTable(buf, base + struct.unpack_from('<I', buf, base)[0])


def decompress(payload, compression):
    if compression == 0:
        return payload
    if compression in (1, 2):
        import lz4.frame
        return lz4.frame.decompress(payload)
    if compression in (3, 4):
        import zstandard
        return zstandard.ZstdDecompressor().decompress(payload, max_output_size=1 << 30)
    raise ValueError(f'compression {compression}')


def imu_figures(samples):
    """Count, first and last time and the SHA-256 of the samples in time
    order (stable), each int64 t then float32 ax ay az gx gy gz temperature,
    little-endian, 36 bytes."""
    samples = sorted(samples, key=lambda s: s[0])
    packed = b''.join(struct.pack('<q7f', *s) for s in samples)
    return {'count': len(samples), 'firstUs': samples[0][0] if samples else None,
            'lastUs': samples[-1][0] if samples else None, 'sha256': hashlib.sha256(packed).hexdigest()}


def read_aedat4(path):
    data = open(path, 'rb').read()
    magic = b'#!AER-DAT4.0\r\n'
    if not data.startswith(magic):
        raise ValueError(f'{path}: not AEDAT 4.0')
    pos = len(magic)
    length = struct.unpack_from('<I', data, pos)[0]
    header = root(data[pos + 4:pos + 4 + length], b'IOHE', False)
    compression = header.scalar(0, '<i', 0)
    table_at = header.scalar(1, '<q', -1)
    streams = {}
    for node in ET.fromstring(header.string(2)).iter('node'):
        attrs = {a.get('key'): a.text for a in node.findall('attr')}
        if 'typeIdentifier' in attrs:
            info = {a.get('key'): a.text for a in node.findall("node[@name='info']/attr")}
            streams[int(node.get('name'))] = (attrs['typeIdentifier'], info)
    events_id = min(k for k, v in streams.items() if v[0] == 'EVTS')
    info = streams[events_id][1]
    width, height = int(info['sizeX']), int(info['sizeY'])
    end = table_at if 0 < table_at <= len(data) else len(data)
    pos += 4 + length
    chunks, triggers, kinds, packets = [], [], {}, {}
    imu, frames = [], []
    while pos + 8 <= end:
        stream, size = struct.unpack_from('<ii', data, pos)
        payload = data[pos + 8:pos + 8 + size]
        pos += 8 + size
        kind = streams.get(stream, ('?', None))[0]
        packets[kind] = packets.get(kind, 0) + 1
        if stream == events_id:
            packet = root(decompress(payload, compression), b'EVTS', True)
            n, at = packet.vector(0)
            # struct Event { int64 timestamp; int16 x; int16 y; bool on; } padded to 16 bytes
            chunks.append(np.frombuffer(packet.buf, dtype=np.dtype(
                {'names': ['t', 'x', 'y', 'p'], 'formats': ['<i8', '<i2', '<i2', 'u1'],
                 'offsets': [0, 8, 10, 12], 'itemsize': 16}), count=n, offset=at))
        elif kind == 'IMUS':
            packet = root(decompress(payload, compression), b'IMUS', True)
            n, at = packet.vector(0)
            for i in range(n):
                elem = at + 4 * i
                record = FlatTable(packet.buf, elem + struct.unpack_from('<I', packet.buf, elem)[0])
                # t, then ax, ay, az, gx, gy, gz, temperature (slots 2-7, 1)
                imu.append((record.scalar(0, '<q', 0),) + tuple(record.scalar(k, '<f', 0.0) for k in (2, 3, 4, 5, 6, 7, 1)))
        elif kind == 'FRME':
            frame = root(decompress(payload, compression), b'FRME', True)
            fmt, w, h = frame.scalar(5, '<b', 0), frame.scalar(6, '<h', 0), frame.scalar(7, '<h', 0)
            n, at = frame.vector(10)
            size = w * h * (2 if fmt == 2 else 1)
            if fmt in (0, 2) and w > 0 and h > 0 and n >= size:
                frames.append({'t': frame.scalar(0, '<q', 0), 'exposureStartUs': frame.scalar(3, '<q', 0),
                               'exposureEndUs': frame.scalar(4, '<q', 0), 'width': w, 'height': h,
                               'bits': 16 if fmt == 2 else 8,
                               'pixelsSha256': hashlib.sha256(frame.buf[at:at + size]).hexdigest()})
        elif kind == 'TRIG':
            packet = root(decompress(payload, compression), b'TRIG', True)
            n, at = packet.vector(0)
            for i in range(n):
                elem = at + 4 * i
                record = FlatTable(packet.buf, elem + struct.unpack_from('<I', packet.buf, elem)[0])
                t, kind_code = record.scalar(0, '<q', 0), record.scalar(1, '<b', 0)
                kinds[kind_code] = kinds.get(kind_code, 0) + 1
                if 1 <= kind_code <= 5:
                    triggers.append(t)
    ev = np.concatenate(chunks) if chunks else np.zeros(0, dtype=[('t', '<i8'), ('x', '<i2'), ('y', '<i2'), ('p', 'u1')])
    return figures(ev['t'], ev['x'], ev['y'], ev['p'], width, height, triggers,
                   'DV event packets (EVTS) and trigger packets (TRIG), walked; the file data table is not read',
                   packets=packets, triggerTypes={str(k): v for k, v in sorted(kinds.items())},
                   imu=imu_figures(imu), frames=sorted(frames, key=lambda f: f['t']))


# ------------------------------------------------------------ text

def seconds_to_us(token):
    return int((decimal.Decimal(token) * 1000000).quantize(decimal.Decimal(1), rounding=decimal.ROUND_HALF_UP))


def read_text(path):
    lines = open(path, 'rb').read().decode('ascii').splitlines()
    width = height = None
    t, x, y, p = [], [], [], []
    for i, line in enumerate(lines):
        fields = line.split()
        if i == 0 and len(fields) == 2 and all(f.isdigit() for f in fields):
            height, width = int(fields[0]), int(fields[1])
            continue
        if len(fields) != 4:
            continue
        try:
            tt = seconds_to_us(fields[0]) if '.' in fields[0] else int(fields[0])
            xx, yy, pp = int(fields[1]), int(fields[2]), int(fields[3])
        except ValueError:
            continue
        if pp not in (0, 1):
            continue
        t.append(tt)
        x.append(xx)
        y.append(yy)
        p.append(pp)
    return figures(t, x, y, p, width, height, [],
                   "the file's own lines ('t x y p', a first line 'height width' where present)")


# ------------------------------------------------------------ HDF5

def read_hdf5(path):
    import h5py
    with h5py.File(path, 'r') as f:
        g = f['raw_events']
        t = np.rint(g['t'][:] * 1e6).astype(np.int64)
        x, y, p = g['x'][:], g['y'][:], g['p'][:].astype(np.int64)
    return figures(t, x, y, p, None, None, [],
                   'h5py: group raw_events, datasets t (float64 s), x, y, p (bool)')


# ------------------------------------------------------------ N-Caltech101

def read_ncaltech(path):
    raw = np.frombuffer(open(path, 'rb').read(), dtype=np.uint8)
    raw = raw[:len(raw) // 5 * 5].reshape(-1, 5).astype(np.int64)
    x, y = raw[:, 0], raw[:, 1]
    p = raw[:, 2] >> 7
    t = ((raw[:, 2] & 0x7f) << 16) | (raw[:, 3] << 8) | raw[:, 4]
    marker = y == 240
    t = t + np.cumsum(marker) * 2 ** 13
    x, y, p, t = x[~marker], y[~marker], p[~marker], t[~marker]
    return figures(t, x, y, p, None, None, [],
                   'the dataset description (garrickorchard.com, N-Caltech101): x 39-32, y 31-24, p 23, t 22-0')


def read(path):
    with open(path, 'rb') as f:
        head = f.read(16)
    if head.startswith(b'#!AER-DAT4.0'):
        return read_aedat4(path)
    if head.startswith(b'#!AER-DAT2.0'):
        return read_aedat2(path)
    if head.startswith(b'\x89HDF\r\n\x1a\n'):
        return read_hdf5(path)
    if path.endswith('.bin'):
        return read_ncaltech(path)
    return read_text(path)


if __name__ == '__main__':
    print(json.dumps({os.path.basename(p): read(p) for p in sys.argv[1:]}, indent=2))
