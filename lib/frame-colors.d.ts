// Types of the polarity-frame colouring helper.

export interface ColorMap {
  readonly label: string;
  /** [r, g, b] of a pixel without an event (0). */
  readonly none: readonly [number, number, number];
  /** [r, g, b] of a pixel whose latest event darkened it (1). */
  readonly off: readonly [number, number, number];
  /** [r, g, b] of a pixel whose latest event brightened it (2). */
  readonly on: readonly [number, number, number];
}

export type ColorMapName = 'dark' | 'light' | 'contrast' | 'grey';

export const colorMaps: Readonly<Record<ColorMapName, ColorMap>>;
export const defaultColorMap: ColorMapName;

/** 256 packed RGBA words in the platform's byte order, one per pixel value. */
export function colorTable(name?: ColorMapName): Uint32Array;
/**
 * The table for a "luma8-decay" frame: each polarity's colour blended into
 * the background by its level (1 ... 127 off, 129 ... 255 on).
 */
export function decayColorTable(name?: ColorMapName): Uint32Array;

/**
 * Fills `out` (or a new array) with width x height RGBA pixels of the frame.
 * Throws when the frame or `out` is too small.
 */
export function polarityToRgba(
  frame: Uint8Array | ArrayBuffer,
  width: number,
  height: number,
  options?: { colorMap?: ColorMapName; out?: Uint8Array | Uint8ClampedArray; table?: Uint32Array },
): Uint8ClampedArray | Uint8Array;

/**
 * A grey frame (8- or 16-bit samples, rows from the top) as width x height
 * bytes: 16-bit samples keep their high byte, another size is scaled (nearest).
 */
export function greyToSensor(
  pixels: Uint8Array | Uint16Array,
  frameWidth: number,
  frameHeight: number,
  width: number,
  height: number,
  out?: Uint8Array,
): Uint8Array;

/** 256 packed RGBA words of the grey levels, in the platform's byte order. */
export function greyTable(): Uint32Array;

/** The events of a polarity frame over a grey picture of the same size, as RGBA. */
export function polarityOverGreyToRgba(
  frame: Uint8Array | ArrayBuffer,
  grey: Uint8Array,
  width: number,
  height: number,
  options?: { colorMap?: ColorMapName; out?: Uint8Array | Uint8ClampedArray; table?: Uint32Array },
): Uint8ClampedArray | Uint8Array;
