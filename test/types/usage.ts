// Compiled (not run) by the type check: every function with its results.
import * as bv from '../../index';

const cameras: bv.CameraDescription[] = bv.listCameras();
if (cameras.length > 0) {
  const opened: bv.OpenedCamera = bv.openCamera(cameras[0].serial);
  const size: number = opened.width * opened.height;
  void size;
}
const streaming: boolean = bv.startLive();
const recording: boolean = bv.startRecording('/tmp/x.brec');
const stopped: true = bv.stopRecording();
const status: bv.CameraStatus = bv.getStatus();
const width: number | undefined = status.frameWidth;
const frame = bv.getLatestFrame(0);
if (frame !== null) {
  const pixels = new Uint8Array(frame.buffer);
  const format: 'luma8-polarity' | 'luma8-decay' = frame.format;
  void pixels; void format;
}
const settings: bv.LiveAccumulation = bv.setLiveAccumulation({ windowUs: 10_000, decay: true });
const windowStart: number | null = bv.getLiveAccumulation().startUs;
const pixel: bv.PixelInfo | null = bv.getLivePixelInfo(3, 4);
const lastUs: number | null = pixel ? pixel.lastUs : null;
const records = bv.getLiveWindowPixels();
const counts: Uint16Array | undefined = records?.on;
// @ts-expect-error the window is a number of microseconds
bv.setLiveAccumulation({ windowUs: '10 ms' });
void [settings, windowStart, lastUs, counts];
bv.stopLive();

const description: bv.PlaybackDescription = bv.openPlayback('/tmp/x.brec');
const rgb: string | undefined = description.rgbFilePath;
const playback: bv.PlaybackStatus = bv.getPlaybackStatus();
const timeline: bv.PlaybackTimelineEntry[] = bv.getPlaybackTimeline();
const playbackFrame: bv.PolarityFrame | null = bv.getLatestPlaybackFrame();
const playbackPixel: bv.PlaybackPixelInfo | null = bv.getPlaybackPixelInfo(0, 0);
void playbackPixel;
bv.setPlaybackState('play', 1_000_000);
const stepped: boolean = bv.stepPlaybackFrame(-1);
bv.setPlaybackSpeed(2);
bv.setPlaybackAccumulation(10_000);

const params: bv.ParamEntry[] = bv.listParams();
for (const p of params) {
  if (p.type === 'enum' && p.enumValues) bv.setParam(p.name, p.enumValues[0]);
}
const accepted: boolean = bv.setParam('erc.enabled', true);
bv.closeCamera();
bv.shutdown();

// @ts-expect-error an unknown playback word is a type error
bv.setPlaybackState('rewind');

void [streaming, recording, stopped, width, rgb, playback, timeline, playbackFrame, stepped, accepted];

import { polarityToRgba, colorTable, colorMaps } from '../../lib/frame-colors';
const latest = bv.getLatestFrame();
if (latest) {
  const rgba = polarityToRgba(latest.buffer, latest.width, latest.height, { colorMap: 'grey' });
  const table: Uint32Array = colorTable('dark');
  const label: string = colorMaps.light.label;
  void rgba; void table; void label;
}

// The recordings API.
import * as recs from '../../lib/recordings';

async function walk(file: string): Promise<number> {
  const rec: recs.Recording = recs.openRecording(file);
  const fmt: recs.ReadFormat = rec.format;
  const win: recs.EventWindow = rec.readWindow(rec.startUs, rec.endUs + 1);
  const firstT: number = win.t[0];
  let total = 0;
  for await (const chunk of rec.chunks({ maxEvents: 1000 })) total += chunk.t.length + chunk.toUs - chunk.fromUs;
  const out: recs.RecordingWriter = recs.createRecording('/tmp/x.aedat4', { width: rec.width, height: rec.height, format: 'aedat4', compression: 'zstd' });
  out.append(win);
  out.append({ t: [rec.spanEndUs + 1], x: [0], y: [0], p: [-1], triggers: { t: [0], id: [0], p: [true] } });
  const keeps: boolean = out.keepsStreams && recs.STREAM_FORMATS.includes(out.format as 'aedat4');
  if (keeps) {
    out.append({
      t: [], x: [], y: [], p: [],
      imu: { t: [1], ax: [0], ay: [-1], az: [0], gx: [0], gy: [0], gz: [0], temperature: [25] },
      frames: [{ t: 2, exposureStartUs: 1, exposureEndUs: 3, width: 1, height: 1, pixels: new Uint16Array(1) }],
    });
  }
  out.close();
  const notes: readonly string[] = rec.notes;
  void notes;
  rec.close();
  void fmt; void firstT;
  return total;
}
void walk;
const bare: recs.OpenOptions = { chip: 'DAVIS240C', sensor: { width: 240, height: 180 } };
recs.openRecording('/tmp/x.aedat', bare).close();
// @ts-expect-error: the sensor size is an object, not text
recs.openRecording('/tmp/x.aedat', { sensor: '240x180' });
function openInMs(file: string): recs.Recording {
  // @ts-expect-error: minutes are not a time unit
  recs.openRecording(file, { timeUnit: 'min' });
  return recs.openRecording(file, { timeUnit: 'ms' });
}
void openInMs;
// @ts-expect-error: "avi" is not a writable format
recs.createRecording('/tmp/x.avi', { width: 1, height: 1, format: 'avi' });

// Filters and representations on chunks.
async function denoise(file: string): Promise<Float32Array> {
  const rec = recs.openRecording(file);
  const hot: recs.Pixel[] = await recs.learnHotPixels(rec, { factor: 10 });
  const filter: recs.EventFilter = recs.createEventFilter({
    width: rec.width, height: rec.height, roi: { x: 0, y: 0, width: 100, height: 100 }, hotPixels: hot, refractoryUs: 1000, activityUs: 2000,
  });
  const out = recs.createRecording('/tmp/clean.brec', { width: rec.width, height: rec.height, format: 'brevoxa' });
  let grid: Float32Array = new Float32Array(0);
  for await (const chunk of rec.chunks()) {
    const kept = filter.apply(chunk);
    const span: number = kept.toUs - kept.fromUs;
    const pulses: Float64Array = kept.triggers.t;
    out.append(kept);
    const counts: Uint32Array = recs.countImage(kept, { width: rec.width, height: rec.height, polarity: 'split' });
    const frames: recs.Frames = recs.toFrames(kept, { windowUs: 10000 });
    const first = frames.count ? recs.frameEvents(kept, frames, 0) : kept;
    const surface: Float32Array = recs.timeSurface(first, { width: rec.width, height: rec.height, atUs: kept.toUs, tauUs: 5e4 });
    grid = recs.voxelGrid(kept, { width: rec.width, height: rec.height, bins: 5 });
    void span; void pulses; void counts; void surface;
  }
  filter.learnHotPixels({ t: [1], x: [2], y: [3], p: [1] });
  filter.hotPixels = filter.finishLearning({ factor: 20 });
  recs.writeHotPixelMask('/tmp/mask.txt', recs.readHotPixelMask('/tmp/mask.txt'));
  const once = recs.filterEvents({ t: [1, 2], x: [0, 1], y: [0, 0], p: [1, 0] }, { width: 2, height: 1, activityUs: 5 });
  const onceT: Float64Array = once.t;
  out.close();
  rec.close();
  void onceT;
  return grid;
}
void denoise;
// @ts-expect-error: a filter needs the sensor size
recs.createEventFilter({ refractoryUs: 1000 });
// @ts-expect-error: toFrames splits by time or by count
recs.toFrames({ t: [], x: [], y: [], p: [] }, { bins: 3 });
