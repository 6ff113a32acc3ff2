'use strict';
// Times as people write them: "2.5s", "300ms", "1500us" are offsets from a
// recording's start; a plain number is an absolute timestamp in µs, as the
// files hold them. Pure JavaScript, so arguments can be checked before any
// file is opened.

const UNIT_US = { us: 1, ms: 1e3, s: 1e6 };
const MAX_US = 2 ** 53;

function argError(Kind, message, argument, value) {
  const error = new Kind(message);
  error.code = 'ERR_BREVOXA_ARG';
  error.argument = argument;
  error.value = value;
  return error;
}

// An offset with a unit ("2.5s", "300ms", "1500us") in whole µs, or null
// when `text` is not one.
function parseOffset(text) {
  const match = /^(\d+(?:\.\d+)?)\s*(us|µs|ms|s)$/.exec(String(text).trim());
  if (!match) return null;
  const us = Math.round(Number(match[1]) * UNIT_US[match[2] === 'µs' ? 'us' : match[2]]);
  return us <= MAX_US ? us : null;
}

// A time as the range functions take it: a number (absolute µs), a string
// with a unit (an offset from the start), or { absolute, us }. Returns
// { absolute, us }; throws a TypeError (code ERR_BREVOXA_ARG, .argument =
// name) for anything else.
function toTime(value, name = 'time') {
  if (typeof value === 'number') {
    if (!Number.isInteger(value) || value < 0 || value > MAX_US) {
      throw argError(RangeError, `${name} must be a whole number of microseconds from 0 to 2^53, not ${value}`, name, value);
    }
    return { absolute: true, us: value };
  }
  if (typeof value === 'string') {
    const us = parseOffset(value);
    if (us === null) throw argError(TypeError, `${name} must be a time with a unit such as '2.5s', '300ms' or '1500us', not '${value}'`, name, value);
    return { absolute: false, us };
  }
  if (value && typeof value === 'object' && typeof value.absolute === 'boolean') {
    const us = toTime(value.us, name).us;
    return { absolute: value.absolute, us };
  }
  throw argError(TypeError, `${name} must be microseconds (a number) or a time with a unit (a string such as '2s'), not ${value}`, name, value);
}

function resolveTime(time, startUs) {
  return time.absolute ? time.us : startUs + time.us;
}

// "1.250 s", "8.073 ms", "12 us": an offset or a duration in µs.
function formatDuration(us) {
  if (Math.abs(us) >= 1e6) return `${(us / 1e6).toFixed(3)} s`;
  if (Math.abs(us) >= 1e3) return `${(us / 1e3).toFixed(3)} ms`;
  return `${us} us`;
}

module.exports = { UNIT_US, MAX_US, argError, parseOffset, toTime, resolveTime, formatDuration };
