// Types of the recordings API: require('brevoxa-native/recordings').

/** The formats a recording can be read from. */
export type ReadFormat = 'brevoxa' | 'aedat4' | 'aedat3' | 'aedat2' | 'text' | 'csv' | 'npy' | 'npz' | 'hdf5' | 'nmnist';
/** The formats a recording can be written in. */
export type WriteFormat = 'brevoxa' | 'aedat4' | 'csv' | 'text' | 'npy' | 'npz' | 'aedat2' | 'hdf5';

export const READ_FORMATS: readonly ReadFormat[];
export const WRITE_FORMATS: readonly WriteFormat[];
/** The write formats that keep IMU samples and frames. */
export const STREAM_FORMATS: readonly ('brevoxa' | 'aedat4')[];

/**
 * The unit of a text or CSV file's times. 'auto': integers are µs, numbers
 * with a decimal point or an exponent seconds.
 */
export type TimeUnit = 'auto' | 'us' | 'ms' | 's' | 'ns';
export const TIME_UNITS: readonly TimeUnit[];


/** Trigger pulses as parallel arrays: time (µs), input channel, edge (1 rising, 0 falling). */
export interface Triggers {
  t: Float64Array;
  id: Int16Array;
  p: Int16Array;
}

/**
 * IMU samples as parallel arrays (AEDAT 4.0, 3.1 and 2.0 DAVIS files and our
 * own format; empty for the other formats): time (µs), acceleration (g),
 * angular rate (°/s), temperature (°C).
 */
export interface ImuSamples {
  t: Float64Array;
  ax: Float32Array;
  ay: Float32Array;
  az: Float32Array;
  gx: Float32Array;
  gy: Float32Array;
  gz: Float32Array;
  temperature: Float32Array;
}

/** One grey frame: width x height samples, rows from the top. */
export interface GreyFrame {
  /** The frame's time, µs (DV's: the middle of its exposure); windows and cuts select frames by it. */
  t: number;
  exposureStartUs: number;
  exposureEndUs: number;
  width: number;
  height: number;
  /** 8- or 16-bit samples, as the file holds them. */
  pixels: Uint8Array | Uint16Array;
}

/** Events as parallel arrays; times in µs, whole, below 2^53 (safe integers). */
export interface EventWindow {
  t: Float64Array;
  x: Uint16Array;
  y: Uint16Array;
  /** 1 brighter, 0 darker. */
  p: Uint8Array;
  triggers: Triggers;
  /** The IMU samples and frames with fromUs <= t < toUs, in time order. */
  imu: ImuSamples;
  frames: GreyFrame[];
}

/** One step of chunks(): at most maxEvents events, and the span [fromUs, toUs) it covers. */
export interface EventChunk extends EventWindow {
  fromUs: number;
  toUs: number;
}

export interface ChunkOptions {
  /** Default: the first event or trigger pulse (spanStartUs). */
  fromUs?: number;
  /** Exclusive; default: just past the last event or trigger pulse (spanEndUs + 1). */
  toUs?: number;
  /** Default 1,048,576. */
  maxEvents?: number;
}

export interface Recording {
  readonly path: string;
  readonly format: ReadFormat;
  readonly width: number;
  readonly height: number;
  /** Time of the first event (or the recorded start), µs. */
  readonly startUs: number;
  /** Time of the last event (or the recorded end), µs. */
  readonly endUs: number;
  /**
   * Smallest and largest time the file holds (its events, its trigger pulses,
   * IMU samples, frames and a recorded range), µs: readWindow() and chunks()
   * read this span by default, so they meet every event, pulse and frame.
   */
  readonly spanStartUs: number;
  readonly spanEndUs: number;
  readonly eventCount: number;
  readonly triggerCount: number;
  /** IMU samples and grey frames of the file (0 for the formats that hold none). */
  readonly imuCount: number;
  readonly frameCount: number;
  /** Identity of the software that wrote the file ('' when it says none). */
  readonly writer: string;
  /** How the reader found its index, e.g. 'complete' or 'rebuilt'. */
  readonly indexState: string;
  /** What the reader found at open and left out (a torn tail dropped, packets skipped, damaged blocks), one sentence each. */
  readonly notes: readonly string[];
  /**
   * The absolute time (µs) of an offset from the recording's start, for
   * readWindow and chunks: `rec.readWindow(rec.at('2s'), rec.at('4s'))`.
   * A string takes a unit ('2.5s', '300ms', '1500us'); a number is µs.
   * Throws a TypeError or RangeError with code 'ERR_BREVOXA_ARG' otherwise.
   */
  at(offset: string | number): number;
  /** Events and trigger pulses with fromUs <= t < toUs (by default the whole span: all of them). */
  readWindow(fromUs?: number, toUs?: number): EventWindow;
  /** The range in bounded chunks, each event and each pulse exactly once. */
  chunks(options?: ChunkOptions): AsyncGenerator<EventChunk, void, undefined>;
  close(): void;
}

export interface CreateOptions {
  width: number;
  height: number;
  format: WriteFormat;
  /** AEDAT 4.0 packets: 'lz4' (default), 'zstd' or 'none'. */
  compression?: 'lz4' | 'zstd' | 'none';
  /** Writer identity stored in our own format. */
  writer?: string;
}

/** A polarity as tools write it: 1/0, 1/-1 or a boolean (-1 and false are OFF). */
export type PolarityInput = number | boolean;

export interface ChunkInput {
  t: Float64Array | ArrayLike<number>;
  x: Uint16Array | ArrayLike<number>;
  y: Uint16Array | ArrayLike<number>;
  p: Uint8Array | Int8Array | ArrayLike<PolarityInput>;
  triggers?: { t: ArrayLike<number>; id: ArrayLike<number>; p: ArrayLike<PolarityInput> };
  /** Kept by the writers of STREAM_FORMATS, passed over by the others. */
  imu?: { [K in keyof ImuSamples]: Float64Array | Float32Array | ArrayLike<number> };
  frames?: GreyFrame[];
}

export interface RecordingWriter {
  readonly path: string;
  readonly format: WriteFormat;
  readonly width: number;
  readonly height: number;
  /** Whether append() keeps a chunk's imu and frames (the format is one of STREAM_FORMATS). */
  readonly keepsStreams: boolean;
  /**
   * Events, trigger pulses, IMU samples and frames (by t) must each come in
   * time order across calls, in whole µs; events must lie on the sensor; a
   * frame's pixels are width x height samples, sides 1 to 32767. A value that would not read
   * back as given throws (TypeError with code ERR_INVALID_ARG_TYPE for a
   * wrong kind, RangeError with code ERR_OUT_OF_RANGE for a wrong number,
   * naming its index in the chunk) and nothing of the chunk is written.
   */
  append(chunk: ChunkInput): void;
  /** Completes the file (index, footer, data table). */
  close(): void;
}

/** What the caller knows of a file that the file does not say; each option applies to the formats it names. */
export interface OpenOptions {
  /**
   * AEDAT 2.0 whose header names no known chip class: the chip whose address
   * layout and size to read it with ('DVS128', 'DAVIS240C', 'DAVIS346', 'DAVIS640', or a jAER class name).
   */
  chip?: string;
  /**
   * AEDAT 2.0 whose header names no known chip class: the sensor size; alone
   * it means the DAVIS address layout. At most 8192 x 8192.
   */
  sensor?: { width: number; height: number };
  /**
   * The unit of a text, CSV or HDF5 file's times; 'auto' (the default) takes integers as µs and decimals (HDF5:
   * floats) as seconds, unless an HDF5 time dataset's units attribute names its unit.
   */
  timeUnit?: TimeUnit;
  /**
   * Also the sensor size of N-MNIST / N-Caltech101 .bin, NumPy and HDF5 files, which state none (else the
   * largest x and y met, plus one). columns: the column order of an N x 4 NumPy array, a
   * permutation of 'txyp' (the default).
   */
  columns?: string;
}

export function openRecording(path: string, options?: OpenOptions): Recording;
/**
 * openRecording on a thread of its own, for files without an index (text, CSV, AEDAT 2.0 and 3.1,
 * NumPy) whose open reads them whole; onProgress follows the share of the file read, ending at 1.
 */
export function openRecordingAsync(
  path: string,
  options?: OpenOptions,
  progress?: { onProgress?: (progress: { fraction: number }) => void },
): Promise<Recording>;
export function createRecording(path: string, options: CreateOptions): RecordingWriter;

/** A playback timeline: bins stamped with their end (t) and their event counts (c), rising pulses apart. */
export interface RecordingTimeline {
  binUs: number;
  /** false: counts from the block index, a block's events spread over the bins it crosses by time */
  exact: boolean;
  t: Float64Array;
  c: Float64Array;
  triggers: { t: Float64Array; id: Int16Array };
}
/**
 * The timeline openPlayback's scan makes, on a thread of its own: from the file's block index
 * (null when it keeps none), or exact with every block decoded.
 */
export function recordingTimeline(
  path: string,
  options?: { exact?: boolean; onProgress?: (progress: { fraction: number }) => void },
): Promise<RecordingTimeline | null>;

/** Events as parallel arrays, as chunks and windows come; plain arrays of numbers are taken too. */
export interface Events {
  t: Float64Array | ArrayLike<number>;
  x: Uint16Array | ArrayLike<number>;
  y: Uint16Array | ArrayLike<number>;
  p: Uint8Array | ArrayLike<number>;
}

/** A hot pixel: [x from the left, y from the top]. */
export type Pixel = [number, number];

export interface EventFilterOptions {
  /** The sensor size of the events. */
  width: number;
  height: number;
  /** Keeps the rectangle x <= ex < x + width, y <= ey < y + height. */
  roi?: { x: number; y: number; width: number; height: number };
  /** Drops the events of these pixels. */
  hotPixels?: Pixel[];
  /** Drops an event closer than this (1 to 1,000,000 µs) to its pixel's last passed event. */
  refractoryUs?: number;
  /** Keeps only events with an event at one of the 8 neighbours at most this long (1 to 1,000,000 µs) earlier. */
  activityUs?: number;
}

/** The chunk with only the passing events; its other fields (triggers, time span) as they were. */
export type Filtered<C> = Omit<C, 't' | 'x' | 'y' | 'p'> & { t: Float64Array; x: Uint16Array; y: Uint16Array; p: Uint8Array };

/** The camera's filters (region, hot pixels, refractory, activity, in that order) with their state kept across chunks. */
export interface EventFilter {
  readonly width: number;
  readonly height: number;
  /** Events must come in time order across calls. */
  apply<C extends Events>(chunk: C): Filtered<C>;
  /** Counts the chunk's events inside the region towards the hot pixel mask. */
  learnHotPixels(chunk: Events): void;
  /** Hot: count above factor (1.5 to 1000, default 10) times the median count of the pixels that fired. Replaces the mask. */
  finishLearning(options?: { factor?: number }): Pixel[];
  /** The masked pixels; setting replaces the mask. */
  hotPixels: Pixel[];
}

export function createEventFilter(options: EventFilterOptions): EventFilter;
/** One chunk through a fresh filter. */
export function filterEvents<C extends Events>(chunk: C, options: EventFilterOptions): Filtered<C>;
/** The hot pixels of a recording's range, learnt as the camera learns them. */
export function learnHotPixels(
  recording: Recording,
  options?: { roi?: EventFilterOptions['roi']; factor?: number; fromUs?: number; toUs?: number },
): Promise<Pixel[]>;
/** Mask files: one "x y" line per pixel; blank lines and text after '#' ignored. */
export function readHotPixelMask(path: string): Pixel[];
export function writeHotPixelMask(path: string, pixels: Pixel[]): void;
export const HOT_PIXEL_FACTOR: { readonly min: number; readonly max: number; readonly default: number };

export interface ImageOptions {
  width: number;
  height: number;
}

/**
 * Events per pixel, row-major with row 0 at the top (pixel (x, y) at y * width + x); events off the image are left out.
 * polarity 'both' (default): every event; 'on' / 'off': one polarity; 'split': 2 x height x width, off counts first.
 */
export function countImage(events: Events, options: ImageOptions & { polarity?: 'both' | 'on' | 'off' | 'split' }): Uint32Array;

/** Frame k: events begin[k] <= i < end[k], covering fromUs[k] <= t < toUs[k]. */
export interface Frames {
  count: number;
  begin: Float64Array;
  end: Float64Array;
  fromUs: Float64Array;
  toUs: Float64Array;
}

/**
 * Splits time-ordered events into windows of windowUs from fromUs (default: the first event) to toUs (default: just
 * past the last), empty windows included; or into runs of eventCount events, the last one maybe shorter.
 */
export function toFrames(events: Events, options: { windowUs: number; fromUs?: number; toUs?: number } | { eventCount: number }): Frames;
/** The events of frame k, as views of the typed arrays. */
export function frameEvents(
  events: { t: Float64Array; x: Uint16Array; y: Uint16Array; p: Uint8Array },
  frames: Frames,
  k: number,
): { t: Float64Array; x: Uint16Array; y: Uint16Array; p: Uint8Array };

/**
 * exp(-(atUs - last) / tauUs) of each pixel's latest event at or before atUs, 0 where none; height x width over all
 * events, or with polarity 'split' 2 x height x width, the off events' surface first.
 */
export function timeSurface(events: Events, options: ImageOptions & { atUs: number; tauUs: number; polarity?: 'both' | 'split' }): Float32Array;

/**
 * bins x height x width: each event with fromUs <= t <= toUs adds its polarity (+1 on, -1 off) to bin b with weight
 * max(0, 1 - |b - t*|), t* = (bins - 1)(t - fromUs) / (toUs - fromUs); the range defaults to the first and last events.
 */
export function voxelGrid(events: Events, options: ImageOptions & { bins: number; fromUs?: number; toUs?: number }): Float32Array;
