// Types of the recordings API: require('brevoxa-native/recordings').

/** The formats a recording can be read from. */
export type ReadFormat = 'brevoxa' | 'aedat4' | 'aedat3' | 'aedat2' | 'text' | 'csv';
/** The formats a recording can be written in. */
export type WriteFormat = 'brevoxa' | 'aedat4' | 'csv' | 'text';

export const READ_FORMATS: readonly ReadFormat[];
export const WRITE_FORMATS: readonly WriteFormat[];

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

/** Events as parallel arrays; times in µs, whole, below 2^53 (safe integers). */
export interface EventWindow {
  t: Float64Array;
  x: Uint16Array;
  y: Uint16Array;
  /** 1 brighter, 0 darker. */
  p: Uint8Array;
  triggers: Triggers;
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
   * Smallest and largest time the file holds (its events, its trigger pulses
   * and a recorded range), µs: readWindow() and chunks() read this span by
   * default, so they meet every event and pulse.
   */
  readonly spanStartUs: number;
  readonly spanEndUs: number;
  readonly eventCount: number;
  readonly triggerCount: number;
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
}

export interface RecordingWriter {
  readonly path: string;
  readonly format: WriteFormat;
  readonly width: number;
  readonly height: number;
  /**
   * Events, and trigger pulses, must come in time order across calls, in
   * whole µs; events must lie on the sensor. A value that would not read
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
  /** The unit of a text or CSV file's times; 'auto' (the default) takes integers as µs and decimals as seconds. */
  timeUnit?: TimeUnit;
}

export function openRecording(path: string, options?: OpenOptions): Recording;
export function createRecording(path: string, options: CreateOptions): RecordingWriter;
