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
export function getLatestFrame(sinceSequence?: number): PolarityFrame | null;

/** Opens a recording, builds its timeline and publishes its first frame. */
export function openPlayback(eventFilePath: string, rgbFilePath?: string): PlaybackDescription;
export function getPlaybackStatus(): PlaybackStatus;
export function getPlaybackTimeline(): PlaybackTimelineEntry[];
export function getLatestPlaybackFrame(sinceSequence?: number): PolarityFrame | null;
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
