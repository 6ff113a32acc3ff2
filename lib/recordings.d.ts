// Types of the recordings API: require('brevoxa-native/recordings').

/** The formats a recording can be read from. */
export type ReadFormat = 'brevoxa' | 'aedat4' | 'aedat3' | 'aedat2' | 'text' | 'csv';
/** The formats a recording can be written in. */
export type WriteFormat = 'brevoxa' | 'aedat4' | 'csv' | 'text';

export const READ_FORMATS: readonly ReadFormat[];
export const WRITE_FORMATS: readonly WriteFormat[];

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
  /** Default: the recording's start. */
  fromUs?: number;
  /** Exclusive; default: just past the last event. */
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
  /** Events and trigger pulses with fromUs <= t < toUs (by default the whole span). */
  readWindow(fromUs?: number, toUs?: number): EventWindow;
  /** The range in bounded chunks, each event exactly once. */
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

export interface ChunkInput {
  t: Float64Array | ArrayLike<number>;
  x: Uint16Array | ArrayLike<number>;
  y: Uint16Array | ArrayLike<number>;
  p: Uint8Array | ArrayLike<number>;
  triggers?: { t: ArrayLike<number>; id: ArrayLike<number>; p: ArrayLike<number> };
}

export interface RecordingWriter {
  readonly path: string;
  readonly format: WriteFormat;
  readonly width: number;
  readonly height: number;
  /** Events must come in time order across calls and lie on the sensor. */
  append(chunk: ChunkInput): void;
  /** Completes the file (index, footer, data table). */
  close(): void;
}

export function openRecording(path: string): Recording;
export function createRecording(path: string, options: CreateOptions): RecordingWriter;
