'use strict';
// "listParams" and "setParam" on scripted cameras with given tools, and on
// the default simulated camera, whose tools change the stream.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, sim, waitFor, sleep } = require('./helpers');

const SERIAL = 'BVX-PARAMS-0001';
const F32_TENTH = Math.fround(0.1); // 0.10000000149011612

// Key order matters: compare entries as ordered lists of [key, value].
const ordered = (object) => Object.entries(object).map(([k, v]) => [k, Array.isArray(v) ? [...v] : v]);
const assertEntries = (actual, expected, what) =>
  assert.deepStrictEqual(actual.map(ordered), expected.map(ordered), what);

// A scripted camera holding these tools, opened by the module, with an empty
// call log.
function openWithTools(tools) {
  native.closeCamera();
  sim.resetWorld();
  sim.attachScriptedCamera({ serial: SERIAL });
  sim.setCameraTools(SERIAL, tools);
  native.openCamera(SERIAL);
  sim.clearCallLogs();
}

const toolWrites = () => sim.callLog(SERIAL).filter((line) => line.startsWith('tool '));

test.after(() => native.shutdown());

test('listParams with no camera open is an empty array, whatever is passed', () => {
  native.closeCamera();
  assert.deepStrictEqual(native.listParams(), []);
  assert.deepStrictEqual(native.listParams('extra', 1), []);
});

test('registered entries: every shape, in property order', () => {
  const int = (min, max, defaultValue) => ({ kind: 'int', min, max, defaultValue });
  const cases = [
    // [type code, constraint, current value or undefined, expected entry without "name"]
    [0, int(-5, 9, 2), { kind: 'int', value: 7 }, { type: 'int', value: 7, min: -5, max: 9, step: 1 }],
    [0, int(-5, 9, 2), undefined, { type: 'int', min: -5, max: 9, step: 1, value: 2 }],
    [1, { kind: 'float', min: 0.1, max: 2.5, defaultValue: 1 }, { kind: 'float', value: 0.25 },
      { type: 'float', value: 0.25, min: F32_TENTH, max: 2.5, step: 0.01 }],
    [1, { kind: 'float', min: 0.1, max: 2.5, defaultValue: 0.1 }, undefined,
      { type: 'float', min: F32_TENTH, max: 2.5, step: 0.01, value: F32_TENTH }],
    [2, { kind: 'bool', defaultValue: true }, { kind: 'bool', value: false }, { type: 'bool', value: false }],
    [2, { kind: 'bool', defaultValue: true }, undefined, { type: 'bool', value: true }],
    [3, { kind: 'string', defaultValue: 'dflt' }, { kind: 'string', value: 'now' }, { type: 'string', value: 'now' }],
    [3, { kind: 'string', defaultValue: 'dflt' }, undefined, { type: 'string', value: 'dflt' }],
    [4, { kind: 'enum', values: ['roi', 'ronoi'], defaultValue: 'roi' }, { kind: 'string', value: 'ronoi' },
      { type: 'enum', value: 'ronoi', enumValues: ['roi', 'ronoi'] }],
    [4, { kind: 'enum', values: ['roi', 'ronoi'], defaultValue: 'roi' }, undefined,
      { type: 'enum', enumValues: ['roi', 'ronoi'], value: 'roi' }],
    [4, { kind: 'enum', values: [], defaultValue: '' }, undefined, { type: 'enum', enumValues: [], value: '' }],
    // Constraints that do not fit the declared type.
    [0, { kind: 'float', min: 0, max: 1 }, { kind: 'int', value: 4 }, { type: 'int', value: 4 }],
    [0, { kind: 'float', min: 0, max: 1, defaultValue: 0.5 }, undefined, { type: 'int', value: 0 }],
    [1, int(0, 1, 1), undefined, { type: 'float', value: 0 }],
    [2, int(0, 1, 1), undefined, { type: 'bool', value: false }],
    [3, { kind: 'enum', values: ['x'], defaultValue: 'x' }, undefined, { type: 'string', value: '' }],
    [4, { kind: 'string', defaultValue: 'x' }, { kind: 'string', value: 'y' }, { type: 'enum', value: 'y' }],
    [4, { kind: 'string', defaultValue: 'x' }, undefined, { type: 'enum', value: '' }],
    // A type code outside 0..4 reads as "string" and has no fallback.
    [7, int(0, 1, 0), { kind: 'int', value: 3 }, { type: 'string', value: 3 }],
    [7, { kind: 'string', defaultValue: 'x' }, undefined, { type: 'string' }],
    // The current value shows in the kind the SDK gives.
    [0, int(0, 9, 1), { kind: 'string', value: 'five' }, { type: 'int', value: 'five', min: 0, max: 9, step: 1 }],
  ];
  openWithTools([{
    type: 0,
    name: 'reg',
    registered: cases.map(([type, constraint, value], i) => ({ name: `p${i}`, type, constraint, value })),
  }]);
  assertEntries(native.listParams(), cases.map(([, , , rest], i) => ({ name: `reg.p${i}`, ...rest })));
});

test('basic entries: every shape, in property order', () => {
  const cases = [
    // [basic parameter (name and type filled in), expected entry without "name"]
    [{ type: 0, value: { kind: 'int', value: 42 }, intMin: -3, intMax: 77 },
      { type: 'int', value: 42, min: -3, max: 77, step: 1 }],
    [{ type: 1, value: { kind: 'float', value: 0.5 }, floatMin: 0.1, floatMax: 2 },
      { type: 'float', value: 0.5, min: F32_TENTH, max: 2, step: 0.01 }],
    [{ type: 2, value: { kind: 'bool', value: true } }, { type: 'bool', value: true }],
    [{ type: 3, value: { kind: 'string', value: 'cam' } }, { type: 'string', value: 'cam' }],
    [{ type: 4, value: { kind: 'string', value: 'ronoi' }, enumValues: ['roi', 'ronoi'] },
      { type: 'enum', value: 'ronoi', enumValues: ['roi', 'ronoi'] }],
    // A getter that leaves its variable untouched shows the preset value.
    [{ type: 0, value: { kind: 'int', value: 42 }, getterWrites: false, intMin: 1, intMax: 2 },
      { type: 'int', value: 0, min: 1, max: 2, step: 1 }],
    [{ type: 4, value: { kind: 'string', value: 'x' }, getterWrites: false, enumValues: ['x'] },
      { type: 'enum', value: '', enumValues: ['x'] }],
    // An info operation answering false leaves "name" and "type" only.
    [{ type: 0, infoAnswers: false }, { type: 'int' }],
    [{ type: 2, infoAnswers: false }, { type: 'bool' }],
    [{ type: 9, value: { kind: 'int', value: 5 } }, { type: 'string' }],
    [{ type: -1, value: { kind: 'int', value: 5 } }, { type: 'string' }],
  ];
  const names = cases.map((_, i) => `b${String(i).padStart(2, '0')}`);
  openWithTools([{ type: 1, name: 'bas', basic: cases.map(([param], i) => ({ name: names[i], ...param })) }]);
  assertEntries(native.listParams(), cases.map(([, rest], i) => ({ name: `bas.${names[i]}`, ...rest })));
});

test('listing order, tools and the shared index', () => {
  const reg = (name) => ({ name, type: 2, constraint: { kind: 'bool' }, value: { kind: 'bool', value: true } });
  const bas = (name, extra = {}) => ({ name, type: 2, value: { kind: 'bool', value: true }, ...extra });
  const cases = [
    ['no tools', [], []],
    ['only tools not handed out', [{ type: 0, name: 'h', handedOut: false, registered: [reg('p')] }], []],
    ['registered then basic, with a hidden tool between', [
      { type: 0, name: 'reg', registered: [reg('p'), reg('q')] },
      { type: 1, name: 'hidden', handedOut: false, registered: [reg('h')] },
      { type: 2, name: 'bas', parameterNames: ['b', 'gone', 'a', 'b'], basic: [bas('c'), bas('a'), bas('b')] },
    ], ['reg.p', 'reg.q', 'bas.b', 'bas.a', 'bas.b', 'bas.c']],
    ['descriptors hide the basic map', [
      { type: 0, name: 'both', parameterNames: ['x'], registered: [reg('r')], basic: [bas('x')] },
    ], ['both.r']],
    ['same bare name in two tools', [
      { type: 0, name: 'one', basic: [bas('p')] }, { type: 1, name: 'two', basic: [bas('p')] },
    ], ['one.p', 'two.p']],
    ['empty tool name and names with full stops', [
      { type: 0, name: '', basic: [bas('e')] }, { type: 1, name: 'a.b', registered: [reg('c.d')] },
    ], ['.e', 'a.b.c.d']],
    ['info answering false keeps its place', [
      { type: 0, name: 't', basic: [bas('a', { infoAnswers: false }), bas('b')] },
    ], ['t.a', 't.b']],
  ];
  for (const [what, tools, names] of cases) {
    openWithTools(tools);
    const list = native.listParams();
    assert.ok(Array.isArray(list), what);
    assert.deepStrictEqual(Object.keys(list), names.map((_, i) => String(i)), `${what}: dense indices`);
    assert.deepStrictEqual(list.map((e) => e.name), names, what);
  }
});

test('an SDK exception in listParams or setParam becomes an Error and releases the lock', () => {
  openWithTools([{ type: 0, name: 't', basic: [{ name: 'p', type: 0 }] }]);
  for (const call of [() => native.listParams(), () => native.setParam('p', 1)]) {
    sim.setFault(SERIAL, 'getToolsInfo', 'throw', 'tools unavailable');
    assert.throws(call, (error) => error instanceof Error && error.message === 'tools unavailable' && !error.code);
    sim.clearFaults();
    assert.equal(native.listParams().length, 1);
  }
});

// Tools for the setParam cases: first match by bare or public name, in
// ToolInfo order, registered parameters before basic ones.
const SET_TOOLS = [
  {
    type: 0,
    name: 'a',
    registered: [
      { name: 'p', type: 0, constraint: { kind: 'int', min: 0, max: 9 } },
      { name: 'f', type: 1, constraint: { kind: 'float', min: 0, max: 1 } },
      { name: 'on', type: 2, constraint: { kind: 'bool' } },
      { name: 'x.y', type: 3, constraint: { kind: 'string' } },
      { name: 'mode', type: 4, constraint: { kind: 'enum', values: ['roi', 'ronoi'] } },
      { name: 'odd', type: 7 },
    ],
    basic: [{ name: 'extra', type: 2 }],
  },
  { type: 1, name: 'hidden', handedOut: false, basic: [{ name: 'h', type: 0 }] },
  {
    type: 2,
    name: 'b',
    basic: [
      { name: 'p', type: 1, acceptsSet: false },
      { name: 'i', type: 0 },
      { name: 'q', type: 4, enumValues: ['u', 'v'] },
      { name: 's', type: 3 },
      { name: 'neg', type: -3 },
      { name: 'hid', type: 0 },
    ],
  },
  { type: 3, name: '', basic: [{ name: 'e', type: 2 }] },
  { type: 4, name: 'c', basic: [{ name: 'hid', type: 0 }] },
];

test('setParam: search order, conversion by declared type and what the SDK receives', () => {
  openWithTools(SET_TOOLS);
  const cases = [
    // [name, value, result, writes the SDK logged]
    ['p', 2.5, true, ['tool a set p int:3']],
    ['a.p', -2.5, true, ['tool a set p int:-3']],
    ['p', 7.49, true, ['tool a set p int:7']],
    ['p', -0.5, true, ['tool a set p int:-1']],
    ['p', 1000, true, ['tool a set p int:1000']], // no clamping by the module
    ['p', 2147483647, true, ['tool a set p int:2147483647']],
    ['p', -2147483648.4, true, ['tool a set p int:-2147483648']],
    ['p', '5', true, ['tool a set p int:0']], // wrong kind reads as 0
    ['f', 0.1, true, ['tool a set f float:0.1']],
    ['on', true, true, ['tool a set on bool:true']],
    ['on', 1, true, ['tool a set on bool:false']], // a number is no boolean
    ['x.y', 'text', true, ['tool a set x.y string:text']],
    ['a.x.y', 'é✓', true, ['tool a set x.y string:é✓']],
    ['mode', 'ronoi', true, ['tool a set mode string:ronoi']],
    ['mode', 'bogus', true, ['tool a set mode string:bogus']], // the SDK decides
    ['mode', 2, true, ['tool a set mode string:']], // never an index
    ['extra', true, true, ['tool a setBoolParameter extra true']], // basic of a tool with descriptors
    ['a.extra', true, true, ['tool a setBoolParameter extra true']],
    ['b.p', 0.25, false, ['tool b setFloatParameter p 0.25']], // refused by the SDK
    ['i', 3.5, true, ['tool b setIntParameter i 4']],
    ['b.i', {}, true, ['tool b setIntParameter i 0']],
    ['q', 'v', true, ['tool b setStringParameter q v']],
    ['s', null, true, ['tool b setStringParameter s ']],
    ['hid', 1, true, ['tool b setIntParameter hid 1']], // first tool holding the bare name
    ['c.hid', 1, true, ['tool c setIntParameter hid 1']],
    ['e', true, true, ['tool  setBoolParameter e true']],
    ['.e', true, true, ['tool  setBoolParameter e true']],
    // Refusals: no SDK call at all.
    ['odd', 1, false, []],
    ['neg', 1, false, []],
    ['hidden.h', 1, false, []],
    ['h', 1, false, []],
    ['b.x.y', 'z', false, []],
    ['nothing', 1, false, []],
    ['P', 1, false, []],
    ['', 1, false, []],
    [42, 1, false, []], // a non-string name reads as ""
  ];
  for (const [name, value, result, writes] of cases) {
    sim.clearCallLogs();
    assert.equal(native.setParam(name, value, 'ignored'), result, `setParam(${String(name)}, ${String(value)})`);
    assert.deepStrictEqual(toolWrites(), writes, `setParam(${String(name)}, ${String(value)})`);
  }
});

test('setParam refuses int values that are not finite or outside the 32-bit range', () => {
  openWithTools(SET_TOOLS);
  for (const value of [NaN, Infinity, -Infinity, 2147483647.5, -2147483648.5, 2 ** 32, -(2 ** 40), 1e300]) {
    for (const name of ['p', 'i']) {
      sim.clearCallLogs();
      assert.equal(native.setParam(name, value), false, `${name} = ${value}`);
      assert.deepStrictEqual(toolWrites(), [], `${name} = ${value}`);
    }
  }
});

test('setParam with fewer than two arguments throws; with no camera it is false', () => {
  openWithTools(SET_TOOLS);
  for (const args of [[], ['p']]) {
    sim.clearCallLogs();
    assert.throws(() => native.setParam(...args), {
      name: 'Error',
      message: 'setParam requires a parameter name and value',
    });
    assert.deepStrictEqual(sim.callLog(SERIAL), []);
  }
  native.closeCamera();
  for (const name of ['p', 'a.p', 'nothing']) assert.equal(native.setParam(name, 1), false);
});

test('a value set is what listParams shows next', () => {
  openWithTools(SET_TOOLS);
  assert.equal(native.setParam('a.mode', 'ronoi'), true);
  assert.equal(native.setParam('q', 'u'), true);
  const byName = Object.fromEntries(native.listParams().map((e) => [e.name, e]));
  assert.equal(byName['a.mode'].value, 'ronoi');
  assert.equal(byName['b.q'].value, 'u');
});

// ---------------------------------------------------------------- the default simulated camera

const meanRate = async (samples = 8) => {
  let sum = 0;
  for (let i = 0; i < samples; i += 1) {
    await sleep(150);
    sum += native.getStatus().eventsMeps;
  }
  return sum / samples;
};

test('on the simulated camera, the rate limit caps the event rate that getStatus reports', async () => {
  native.closeCamera();
  sim.resetWorld();
  const [camera] = native.listCameras();
  native.openCamera(camera.serial);
  const names = native.listParams().map((e) => e.name);
  for (const name of ['erc.enabled', 'erc.max_event_rate']) assert.ok(names.includes(name), name);
  try {
    assert.equal(native.startLive(), true);
    await waitFor(() => native.getStatus().eventsMeps > 0, { what: 'a first statistics record', timeoutMs: 20000 });
    const before = await meanRate();

    const capMeps = 0.2;
    assert.equal(native.setParam('erc.max_event_rate', capMeps * 1e6), true);
    assert.equal(native.setParam('erc.enabled', true), true);
    assert.equal(native.setParam('erc.max_event_rate', 1), false); // out of range: the driver refuses
    await waitFor(() => native.getStatus().eventsMeps < capMeps * 1.5, { what: 'the capped rate', timeoutMs: 20000 });
    const capped = await meanRate();
    assert.ok(before > capMeps * 4, `rate before the cap: ${before} Mev/s`);
    assert.ok(capped < capMeps * 1.5, `rate under the cap: ${capped} Mev/s (before ${before})`);

    assert.equal(native.setParam('erc.enabled', false), true);
    await waitFor(() => native.getStatus().eventsMeps > capMeps * 3, { what: 'the rate after lifting the cap', timeoutMs: 20000 });
  } finally {
    native.stopLive();
    native.closeCamera();
  }
});

test('on the simulated camera, the region of interest crops the live frames', async () => {
  native.closeCamera();
  sim.resetWorld();
  const [camera] = native.listCameras();
  const opened = native.openCamera(camera.serial);
  const rect = { x: 200, y: 120, width: 320, height: 200 };
  const inside = (i) => {
    const x = i % opened.width;
    const y = Math.floor(i / opened.width);
    return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
  };
  // Counts event pixels inside and outside the rectangle in a frame whose
  // window began after the settings took effect.
  const settledFrame = async () => {
    let frame = await waitFor(() => native.getLatestFrame(0), { what: 'a live frame', timeoutMs: 20000 });
    const start = frame.sequence;
    frame = await waitFor(() => native.getLatestFrame(start + 2), { what: 'a later live frame', timeoutMs: 20000 });
    const pixels = new Uint8Array(frame.buffer);
    let inCount = 0;
    let outCount = 0;
    for (let i = 0; i < pixels.length; i += 1) {
      if (pixels[i] === 0) continue;
      if (inside(i)) inCount += 1;
      else outCount += 1;
    }
    return { inCount, outCount };
  };
  try {
    for (const [key, value] of Object.entries(rect)) assert.equal(native.setParam(`roi.${key}`, value), true, key);
    assert.equal(native.setParam('roi.mode', 'square'), false); // unknown enum name: the driver refuses
    assert.equal(native.startLive(), true);
    const open = await settledFrame();
    assert.ok(open.outCount > 0 && open.inCount > 0, `without a region: ${JSON.stringify(open)}`);

    assert.equal(native.setParam('roi.enabled', true), true);
    const kept = await settledFrame();
    assert.equal(kept.outCount, 0, `keeping the region: ${JSON.stringify(kept)}`);
    assert.ok(kept.inCount > 0, `keeping the region: ${JSON.stringify(kept)}`);

    assert.equal(native.setParam('roi.mode', 'ronoi'), true);
    const dropped = await settledFrame();
    assert.equal(dropped.inCount, 0, `dropping the region: ${JSON.stringify(dropped)}`);
    assert.ok(dropped.outCount > 0, `dropping the region: ${JSON.stringify(dropped)}`);
  } finally {
    native.stopLive();
    native.closeCamera();
  }
});
