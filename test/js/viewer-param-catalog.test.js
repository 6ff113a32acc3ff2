'use strict';
// The page's catalogue of the camera's tools (viewer/public/param-catalog.js)
// against the bundled driver's own texts for them, which the module's
// listing leaves out: every tool and parameter of a simulated camera has a
// label, and each line of help is the driver's description of it.
const test = require('node:test');
const assert = require('node:assert/strict');

const { sim } = require('./helpers');

const same = (a, b) => a.trim().toLowerCase() === b.trim().toLowerCase();

test('every default tool and parameter is in the catalogue, with the driver\'s description as its help', async () => {
  const { TOOLS, PARAMS, paramInfo, toolInfo } = await import('../../viewer/public/param-catalog.js');
  const tools = sim.toolDescriptions({ serial: 'BVX-CATALOG', width: 320, height: 240 });
  assert.ok(tools.length >= 9, JSON.stringify(tools.map((t) => t.tool)));
  const known = new Set();
  for (const { tool, description, params } of tools) {
    assert.ok(TOOLS[tool], `tool ${tool} has a label`);
    // A description that only repeats the label is said more fully.
    if (!same(description, TOOLS[tool].label)) assert.equal(TOOLS[tool].help, description, `help of ${tool}`);
    for (const p of params) {
      const name = `${tool}.${p.name}`;
      known.add(name);
      const entry = PARAMS[name];
      assert.ok(entry, `${name} has a label`);
      // Registered parameters have a label and a description; basic ones
      // only one text, which is either.
      const texts = [p.label, p.description].filter(Boolean);
      if (entry.action) {
        // The driver's text tells what setting the value does; the button's help what pressing it does.
        assert.ok(entry.help, `${name}: help for its button`);
      } else if (p.description) {
        assert.equal(entry.help, p.description, `help of ${name}`);
      } else {
        assert.ok(texts.some((t) => same(t, entry.label) || t === entry.help), `${name}: ${JSON.stringify(texts)} against ${JSON.stringify(entry)}`);
      }
    }
  }
  // Nothing stale: every catalogued parameter exists.
  assert.deepEqual(Object.keys(PARAMS).filter((name) => !known.has(name)), []);
  // One the catalogue lacks is shown by its name, its unit from its suffix.
  assert.deepEqual([paramInfo('other.settle_time_us').label, paramInfo('other.settle_time_us').unit], ['Settle time', 'µs']);
  assert.equal(toolInfo('other_tool').label, 'Other tool');
});
