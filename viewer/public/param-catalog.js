// What the page knows of the camera's tools beyond their entries: labels,
// units and a line of help (the bundled driver's descriptions of its tools,
// checked against them in test/js/viewer-param-catalog.test.js), which
// values only the camera sets, and which parameters are actions rather than
// settings. The module's entries say name, type, range and value only; a
// parameter this table lacks is shown by its name, with its unit guessed
// from the name's suffix.

export const TOOLS = {
  biases: { label: 'Biases', help: 'contrast thresholds and noise of the pixels' },
  roi: { label: 'Region of interest', short: 'Region', help: 'crops the stream to a rectangle, or cuts the rectangle out' },
  hot_pixels: { label: 'Hot pixel filter', short: 'Hot pixels', help: 'masks pixels that fire far more than the others' },
  refractory: { label: 'Refractory filter', short: 'Refractory', help: 'refractory period per pixel' },
  activity_filter: { label: 'Background activity filter', short: 'Background activity', help: 'drops isolated events' },
  erc: { label: 'Event rate limiter', short: 'Rate limiter', help: 'caps the events per second' },
  trigger_in: { label: 'Trigger input', help: 'external trigger input (simulated signal)' },
  device: { label: 'Device', help: 'device identity and scene' },
  defects: { label: 'Sensor defects', help: 'defects of the simulated sensor (scenes only)' },
};

// The figures every filter of the stream reports.
const STAGE = { label: 'Place in the filter chain', help: 'the filters run in this order, 1 first', readOnly: true };
const REMOVED = { label: 'Removed', unit: 'ev/s', help: 'events this filter removed in the stream\'s last second', readOnly: true };

// Per public name. action: the control is a button that sends `value`
// (or, with `input`, the number typed beside it) and shows `result`.
export const PARAMS = {
  'biases.bias_diff_on': { label: 'ON threshold', help: 'contrast threshold of brighter changes; higher gives fewer ON events' },
  'biases.bias_diff_off': { label: 'OFF threshold', help: 'contrast threshold of darker changes; higher gives fewer OFF events' },
  'biases.bias_noise': { label: 'Noise level', unit: '×', help: 'multiplies the background noise rate' },

  'erc.enabled': { label: 'Limit the event rate', help: 'drops events evenly once the rate is above the cap' },
  'erc.max_event_rate': { label: 'Cap', unit: 'ev/s', help: 'events per second at most' },
  'erc.stage': STAGE,
  'erc.removed_per_s': REMOVED,

  'roi.enabled': { label: 'Crop the stream', help: 'passes only the events the mode keeps' },
  'roi.mode': { label: 'Mode', help: 'keep (roi) or drop (ronoi) the rectangle' },
  'roi.x': { label: 'Left', unit: 'px', help: 'left column' },
  'roi.y': { label: 'Top', unit: 'px', help: 'top row' },
  'roi.width': { label: 'Width', unit: 'px', help: 'columns' },
  'roi.height': { label: 'Height', unit: 'px', help: 'rows' },
  'roi.stage': STAGE,
  'roi.removed_per_s': REMOVED,

  'trigger_in.enabled': { label: 'Record trigger pulses', help: 'a simulated signal gives a rising and a falling pulse per period' },
  'trigger_in.channel': { label: 'Input channel', help: 'trigger id of the pulses' },
  'trigger_in.period_us': { label: 'Signal period', unit: 'µs', help: 'microseconds between rising pulses' },

  'device.label': { label: 'Label', help: 'free text stored in recordings\' writer identity' },
  'device.scene': { label: 'Scene', help: 'synthetic scene in front of the sensor' },

  'hot_pixels.enabled': { label: 'Mask hot pixels', help: 'drops the events of the masked pixels' },
  'hot_pixels.factor': {
    label: 'Hot above', unit: '× median',
    help: 'a pixel is hot when its rate over the learning time exceeds this times the median rate of the pixels that fired',
  },
  'hot_pixels.learn_ms': {
    label: 'Learning run', unit: 'ms',
    help: 'learns a new mask over that many milliseconds of the stream; it replaces the current one',
    action: { button: 'Learn', input: true, result: 'learning' },
  },
  'hot_pixels.count': { label: 'Masked pixels', unit: 'px', help: 'number of pixels the mask holds; the learning sets it', readOnly: true },
  'hot_pixels.clear': { label: 'Mask', help: 'empties the mask', action: { button: 'Clear the mask', value: true, result: 'mask' } },
  'hot_pixels.stage': STAGE,
  'hot_pixels.removed_per_s': REMOVED,

  'refractory.enabled': { label: 'Refractory period', help: 'drops events that follow their pixel\'s last passed event too closely' },
  'refractory.period_us': { label: 'Period', unit: 'µs', help: 'microseconds after a passed event in which its pixel\'s events are dropped' },
  'refractory.stage': STAGE,
  'refractory.removed_per_s': REMOVED,

  'activity_filter.enabled': { label: 'Filter background activity', help: 'passes only events with a recent event at a neighbouring pixel' },
  'activity_filter.window_us': { label: 'Window', unit: 'µs', help: 'how recent, in microseconds, a neighbour\'s event must be' },
  'activity_filter.stage': STAGE,
  'activity_filter.removed_per_s': REMOVED,

  'defects.hot_pixel_count': { label: 'Hot pixels', unit: 'px', help: 'pixels that fire on their own at a high rate (at most 1 % of the sensor)' },
  'defects.threshold_mismatch': { label: 'Threshold mismatch', help: 'spread of the pixels\' contrast thresholds, as a share of the threshold range' },
  'defects.refractory_us': { label: 'Pixel refractory period', unit: 'µs', help: 'a pixel fires at most once in this many microseconds' },
};

const UNIT_SUFFIXES = [['_us', 'µs'], ['_ms', 'ms'], ['_per_s', 'ev/s'], ['_hz', 'Hz']];

// "bias_diff_on" as "Bias diff on".
function labelOf(bare) {
  const words = bare.replace(/_/g, ' ').trim();
  return words ? words[0].toUpperCase() + words.slice(1) : bare;
}

// The public name split at the first full stop: tool, bare name.
export function splitName(name) {
  const dot = name.indexOf('.');
  return dot < 0 ? ['', name] : [name.slice(0, dot), name.slice(dot + 1)];
}

// label, help, and short: the label where room is scarce.
export function toolInfo(tool) {
  const info = TOOLS[tool] ?? { label: tool ? labelOf(tool) : 'Other', help: '' };
  return { short: info.label, ...info };
}

export function paramInfo(name) {
  const known = PARAMS[name];
  if (known) return { unit: '', help: '', readOnly: false, action: null, ...known };
  const bare = splitName(name)[1];
  const [suffix, unit] = UNIT_SUFFIXES.find(([end]) => bare.endsWith(end) && bare.length > end.length) ?? ['', ''];
  return { label: labelOf(bare.slice(0, bare.length - suffix.length)), unit, help: '', readOnly: false, action: null };
}
