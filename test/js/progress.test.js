'use strict';
// The figures of the progress bar: units people read, totals of the work
// actually done, and no time left shown before there is an estimate.
const { test } = require('node:test');
const assert = require('node:assert');

const { describe } = require('../../bin/progress');

test('progress shows counts, seconds of a range, and the time left only once it can be estimated', () => {
  const cases = [
    // value, total, elapsed ms, options -> done, rate, time left
    [0, 40000, 1200, { unit: 'events' }, '0/40.0 k events', ' | 0 events/s', ''],
    [10000, 40000, 2000, { unit: 'events' }, '10.0 k/40.0 k events', ' | 5.0 k events/s', ' | 6s left'],
    [40000, 40000, 2000, { unit: 'events' }, '40.0 k/40.0 k events', ' | 20.0 k events/s', ''],
    // A 2 s cut, half done after 1.5 s of work.
    [1e6, 2e6, 1500, { kind: 'time' }, '1.00/2.00 s', ' | 0.7x real time', ' | 2s left'],
    [125000, 500000, 1000, { kind: 'time' }, '0.125/0.500 s', ' | 0.1x real time', ' | 3s left'],
    [0, 600e6, 1000, { kind: 'time' }, '0/600 s', ' | 0.0x real time', ''],
    // A 3 s recording one second in: the wall clock sets the time left.
    [1e6, 3e6, 1000, { kind: 'time', realTime: true }, '1.00/3.00 s', '', ' | 2s left'],
    [0, 3600e6, 1000, { kind: 'time', realTime: true }, '0/3600 s', '', ' | 1h 00m left'],
  ];
  for (const [value, total, elapsed, options, done, rate, left] of cases) {
    assert.deepStrictEqual(describe(value, total, elapsed, options), { done, rate, left }, `${value}/${total}`);
  }
});
