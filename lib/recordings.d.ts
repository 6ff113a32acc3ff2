// Types of the recordings API: require('brevoxa-native/recordings').

/** The formats a recording can be read from. */
export type ReadFormat = 'brevoxa' | 'aedat4' | 'aedat3' | 'aedat2' | 'text' | 'csv' | 'npy' | 'npz' | 'nmnist';
/** The formats a recording can be written in. */
export type WriteFormat = 'brevoxa' | 'aedat4' | 'csv' | 'text' | 'npy' | 'npz' | 'aedat2';

export const READ_FORMATS: readonly ReadFormat[];
export const WRITE_FORMATS: readonly WriteFormat[];

/** Trigger pulses as parallel arrays: time (µs), input channel, edge (1 rising, 0 falling). */
export interface Triggers {
  t: Float64Array;
  id: Int16Array;
  p: Int16Array;
}

/** Events as parallel arrays; times in µs, exact up to 2^53. */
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
  readonly eventCount: number;
  readonly triggerCount: number;
  /** Identity of the software that wrote the file ('' when it says none). */
  readonly writer: string;
  /** How the reader found its index, e.g. 'complete' or 'rebuilt'. */
  readonly indexState: string;
  /** Events and trigger pulses with fromUs <= t < toUs. */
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
   * Also the sensor size of N-MNIST / N-Caltech101 .bin and NumPy files, which state none (else the
   * largest x and y met, plus one). columns: the column order of an N x 4 NumPy array, a
   * permutation of 'txyp' (the default).
   */
  columns?: string;
}

export function openRecording(path: string, options?: OpenOptions): Recording;
export function createRecording(path: string, options: CreateOptions): RecordingWriter;
