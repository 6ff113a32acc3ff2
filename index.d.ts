// Types of the brevoxa-native module.

/** A camera as the driver lists it. */
export interface CameraDescription {
  serial: string;
  product: string;
  manufacturer: string;
  firmwareVersion: string;
}

/** The camera that was opened, with its sensor size in pixels. */
export interface OpenedCamera extends CameraDescription {
  width: number;
  height: number;
}

/** Live connection state and stream figures. */
export interface CameraStatus {
  connected: boolean;
  streaming: boolean;
  recording: boolean;
  /** Stream bandwidth in MiB per second, as the driver reports it. */
  bandwidthMbps: number;
  /** Millions of events per second, as the driver reports it. */
  eventsMeps: number;
  /** Live frames published during the last second (0 while not streaming). */
  frameRate: number;
  /** Sensor width; present only while a camera is open. */
  frameWidth?: number;
  /** Sensor height; present only while a camera is open. */
  frameHeight?: number;
}

/**
 * A polarity frame: width x height bytes, row-major; 0 where no event fell,
 * 1 where the latest event was darker (polarity 0), 2 where it was brighter.
 */
export interface PolarityFrame {
  width: number;
  height: number;
  /** 1 for the first frame after the stream (or the recording) was reset. */
  sequence: number;
  /** Microseconds: sensor time for live frames, the recording's time base for playback. */
  timestampUs: number;
  format: 'luma8-polarity';
  buffer: ArrayBuffer;
}

/**
 * The live frame with decay on: width x height bytes; 0 where no event fell
 * or it faded out, 1 ... 127 a level for an off event, 129 ... 255 (128 +
 * level) for an on event. The level is 127 * exp(-age / windowUs), the age
 * of the pixel's latest event at the frame's end.
 */
export interface DecayFrame extends Omit<PolarityFrame, 'format'> {
  format: 'luma8-decay';
}

/** The live accumulation settings; each left out keeps its value. */
export interface LiveAccumulationOptions {
  /** Whole microseconds from 10 to 5,000,000; 33,000 after load. */
  windowUs?: number;
  /** Frames show events fading by age (DecayFrame) instead of the last window's polarities. */
  decay?: boolean;
  /** Keep per-pixel counts and times of the published window (getLivePixelInfo). */
  pixelInfo?: boolean;
}

export interface LiveAccumulation {
  windowUs: number;
  decay: boolean;
  pixelInfo: boolean;
  /** The published frame's sequence, 0 while none. */
  sequence: number;
  /** Its window: the sensor time it began and its end (its timestampUs); null while none. */
  startUs: number | null;
  endUs: number | null;
}

/** What one pixel saw in the window of a published frame. */
export interface PixelInfo {
  x: number;
  y: number;
  /** Events in the window, by polarity. Live counts saturate at 65,535. */
  on: number;
  off: number;
  /**
   * The pixel's latest event: live, the latest so far (also before the
   * window or after its end; times more than 2^29 us, about 9 minutes, before
   * the latest event read as that bound); playback, the latest in the window.
   * null when there is none.
   */
  lastUs: number | null;
  /** 1 on, 0 off; null with lastUs. */
  lastPolarity: 0 | 1 | null;
  sequence: number;
  /** The window counted: [startUs, endUs] live, [startUs, endUs) as read for a playback frame. */
  startUs: number;
  endUs: number;
}

export interface PlaybackPixelInfo extends PixelInfo {
  /** The frame's stamp. */
  timestampUs: number;
}

/** The published live frame with the records of every pixel, in one piece. */
export interface LiveWindowPixels {
  width: number;
  height: number;
  sequence: number;
  startUs: number;
  endUs: number;
  format: 'luma8-polarity' | 'luma8-decay';
  buffer: ArrayBuffer;
  on: Uint16Array;
  off: Uint16Array;
  /** NaN where the pixel saw no event. */
  lastUs: Float64Array;
  /** 1 on, 0 off, 255 where the pixel saw no event. */
  lastPolarity: Uint8Array;
}

export interface PlaybackDescription {
  eventFilePath: string;
  /** Present only when a non-empty RGB path was given. */
  rgbFilePath?: string;
  width: number;
  height: number;
  startTimestampUs: number;
  endTimestampUs: number;
  eventCount: number;
}

export interface PlaybackStatus {
  loaded: boolean;
  playing: boolean;
  paused: boolean;
  finished: boolean;
  currentTimestampUs: number;
  startTimestampUs: number;
  endTimestampUs: number;
  durationUs: number;
  /** 0 to 1. */
  progress: number;
  speed: number;
  /** The accumulation window asked for, in microseconds. */
  accumulationUs: number;
  /** The window actually read for the last frame, in microseconds. */
  effectiveAccumulationUs: number;
  eventsMeps: number;
  bandwidthMbps: number;
  /** Present only while a recording is open. */
  frameWidth?: number;
  frameHeight?: number;
}

/** A bin of about 33 ms of events, or a trigger pulse. */
export interface PlaybackTimelineEntry {
  timestampUs: number;
  eventCount: number;
  hasTrigger: boolean;
  /** Low 8 bits of the trigger id, as a signed byte. */
  triggerId: number;
  /** 1 for a trigger entry, 0 for a bin. */
  triggerPolarity: number;
}

export type PlaybackCommand = 'play' | 'pause' | 'stop';

export type ParamType = 'int' | 'float' | 'bool' | 'string' | 'enum';

/** One camera parameter under its public name "<tool>.<parameter>". */
export interface ParamEntry {
  name: string;
  type: ParamType;
  /**
   * Absent when the driver cannot describe the parameter (its info operation
   * fails) or the parameter is of unknown kind and cannot be read.
   */
  value?: number | boolean | string;
  /** int and float parameters with a range. */
  min?: number;
  max?: number;
  /** 1 for int, 0.01 for float parameters with a range. */
  step?: number;
  /** The allowed value names of an enum parameter. */
  enumValues?: string[];
}

export function listCameras(): CameraDescription[];
/** Opens the camera, closing any open one first. Throws when it cannot be opened. */
export function openCamera(serial: string): OpenedCamera;
/** Starts the live stream (re-opening the last camera if needed); true when it runs. */
export function startLive(): boolean;
/** Stops recording and streaming and re-opens the camera with a fresh frame. */
export function stopLive(): true;
/** Records the live stream to a file, starting the stream if needed; the driver's answer. */
export function startRecording(path: string): boolean;
/**
 * Ends the recording; the stream goes on. Throws an Error naming the path and
 * the system's reason when writing had failed (the recording has ended all the same).
 */
export function stopRecording(): true;
export function getStatus(): CameraStatus;
/** The latest live frame if its sequence is above sinceSequence, else null. */
export function getLatestFrame(sinceSequence?: number): PolarityFrame | DecayFrame | null;
/**
 * Sets the live publish window, the decay picture and the pixel records.
 * Throws a TypeError for an unknown option or a value of the wrong type, a
 * RangeError for a window outside 10 ... 5,000,000 us; nothing is applied then.
 * The records start over when turned on and after time goes back.
 */
export function setLiveAccumulation(options: LiveAccumulationOptions): LiveAccumulation;
export function getLiveAccumulation(): LiveAccumulation;
/**
 * The pixel's figures in the published window; null while no window was
 * published since the records began. Throws without pixelInfo or decay on, or
 * for a pixel outside the frame.
 */
export function getLivePixelInfo(x: number, y: number): PixelInfo | null;
/** The published frame and every pixel's figures; null as getLivePixelInfo. */
export function getLiveWindowPixels(): LiveWindowPixels | null;

/** Opens a recording, builds its timeline and publishes its first frame. */
/** deferTimeline: a recording of more than 2^23 events is not read for its timeline here, but at the first getPlaybackTimeline. */
export function openPlayback(eventFilePath: string, rgbFilePath?: string, options?: { deferTimeline?: boolean }): PlaybackDescription;
export function getPlaybackStatus(): PlaybackStatus;
export function getPlaybackTimeline(): PlaybackTimelineEntry[];
export function getLatestPlaybackFrame(sinceSequence?: number): PolarityFrame | null;
/** The pixel's events in the published playback frame's window, read again; null while no frame. */
export function getPlaybackPixelInfo(x: number, y: number): PlaybackPixelInfo | null;
/**
 * "play", "pause" or "stop", with an optional seek first. A seek below the
 * recording's start counts from the start; otherwise it is a time of the recording.
 */
export function setPlaybackState(state: PlaybackCommand, seekUs?: number): true;
/** Negative steps back, anything else forward; false when no step was possible. */
export function stepPlaybackFrame(direction: number): boolean;
/** Clamped to [0.00001, 100]. */
export function setPlaybackSpeed(speed: number): true;
/** Microseconds, clamped to [1, 5000000]. */
export function setPlaybackAccumulation(windowUs: number): true;

export function listParams(): ParamEntry[];
/** Sets a parameter by public or bare name; true when the driver accepted the value. */
export function setParam(name: string, value: number | boolean | string): boolean;

/** Closes the camera and forgets it. */
export function closeCamera(): undefined;
/** Stops playback and closes the camera; the module then works as after load. */
export function shutdown(): undefined;
