// The parameters panel, built from the module's parameter entries and what
// param-catalog.js knows of them: one group per tool, each parameter with
// its label, unit and a line of help. A change is sent at once; the
// camera's answer decides what the control shows: a refused value is
// marked, the reason stays beside the control, and the control returns to
// the camera's value.
import { paramInfo, splitName, toolInfo } from './param-catalog.js';

const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

let lastId = 0;
const newId = (prefix) => `${prefix}-${++lastId}`;

const integers = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

// Floats arrive widened from 32 bits (0.1 as 0.10000000149011612).
function shown(value, type) {
  if (type === 'float' && typeof value === 'number') return String(Number(value.toPrecision(6)));
  return value;
}

// A value as text, with its unit.
function withUnit(value, type, unit) {
  let text;
  if (typeof value === 'number') text = type === 'int' && Math.abs(value) >= 10000 ? integers.format(value) : String(shown(value, type));
  else if (typeof value === 'boolean') text = value ? 'on' : 'off';
  else text = value === undefined ? 'unknown' : String(value);
  return unit && typeof value === 'number' ? `${text} ${unit}` : text;
}

// Ranges over two decades or more (rates, periods) get a logarithmic slider.
export function isLogRange(p) {
  return (p.type === 'int' || p.type === 'float') && typeof p.min === 'number' && typeof p.max === 'number' &&
    p.min > 0 && p.max / p.min >= 100;
}

// Positions of a logarithmic slider: 0 at min, SLIDER_STEPS at max, each step
// the same factor.
const SLIDER_STEPS = 1000;

function logValue(p, position) {
  const lo = Math.log(p.min);
  const v = Math.exp(lo + (position / SLIDER_STEPS) * (Math.log(p.max) - lo));
  const round = Number(v.toPrecision(3));
  const value = p.type === 'int' ? Math.round(round) : round;
  return Math.min(p.max, Math.max(p.min, value));
}

function logPosition(p, value) {
  if (!(value > 0)) return 0;
  const lo = Math.log(p.min);
  const at = ((Math.log(value) - lo) / (Math.log(p.max) - lo)) * SLIDER_STEPS;
  return Math.min(SLIDER_STEPS, Math.max(0, Math.round(at)));
}

// Why the camera would refuse a value, as far as the entry tells.
function refusalReason(p, value, unit) {
  const u = unit ? ` ${unit}` : '';
  if (p.type === 'int' || p.type === 'float') {
    if (typeof value !== 'number' || !Number.isFinite(value)) return 'not a number';
    if (p.type === 'int' && !Number.isInteger(value)) return 'not a whole number';
    if (typeof p.min === 'number' && value < p.min) return `below the minimum ${shown(p.min, p.type)}${u}`;
    if (typeof p.max === 'number' && value > p.max) return `above the maximum ${shown(p.max, p.type)}${u}`;
  }
  if (p.type === 'enum' && Array.isArray(p.enumValues) && !p.enumValues.includes(value)) {
    return `not one of ${p.enumValues.join(', ')}`;
  }
  return 'the camera does not take it now';
}

export class ParamsPanel {
  // setParam(name, value) resolves to { accepted, params }. refresh()
  // resolves to the listing read again; streaming() tells whether the
  // stream runs (a learning run waits for it).
  constructor(root, setParam, { refresh = null, streaming = () => true } = {}) {
    this.root = root;
    this.setParam = setParam;
    this.refresh = refresh;
    this.streaming = streaming;
    this.rows = new Map();
    this.signature = '';
  }

  // Rebuilds the controls when the set of parameters changed, otherwise
  // only updates the values (so a control being used keeps its focus).
  set(params) {
    params = Array.isArray(params) ? params : [];
    this.params = params;
    const signature = JSON.stringify(params.map((p) => [p.name, p.type, p.min, p.max, p.enumValues]));
    if (signature !== this.signature) {
      this.signature = signature;
      this.build(params);
    } else {
      for (const p of params) this.rows.get(p.name)?.update(p.value);
    }
  }

  // set(), then the named row back to the camera's value even mid-edit.
  setAll(params, name) {
    this.set(params);
    const row = this.rows.get(name);
    const now = params.find((q) => q.name === name);
    if (row && now) row.update(now.value, { force: true });
    return { row, now };
  }

  // The removed counts that come with every status.
  setFilters(filters) {
    for (const f of Array.isArray(filters) ? filters : []) this.rows.get(`${f.name}.removed_per_s`)?.update(f.removedPerSecond);
  }

  build(params) {
    this.rows.clear();
    this.root.replaceChildren();
    if (!params.length) {
      this.root.append(el('p', { className: 'muted', textContent: 'No parameters (no camera open?)' }));
      return;
    }
    // Groups in the order their tools' first parameters come.
    const groups = new Map();
    for (const p of params) {
      const tool = splitName(p.name)[0];
      if (!groups.has(tool)) groups.set(tool, []);
      groups.get(tool).push(p);
    }
    for (const [tool, members] of groups) {
      const info = toolInfo(tool);
      const titleId = newId('pgroup');
      const summary = el('summary', {},
        el('span', { className: 'glabel', id: titleId, textContent: info.label }),
        info.help ? el('span', { className: 'ghelp', textContent: info.help }) : '');
      const body = el('div', { className: 'pgroup-body' });
      body.setAttribute('role', 'group');
      body.setAttribute('aria-labelledby', titleId);
      const group = el('details', { className: 'pgroup', open: true }, summary, body);
      group.dataset.tool = tool;
      for (const p of members) {
        const row = this.makeRow(p);
        this.rows.set(p.name, row);
        body.append(row.node);
      }
      this.root.append(group);
    }
  }

  makeRow(p) {
    const info = paramInfo(p.name);
    const id = newId('param');
    const node = el('div', { className: 'param' });
    node.dataset.param = p.name;
    node.dataset.type = p.type;
    const help = el('div', { className: 'phelp', id: `${id}-help`, textContent: info.help });
    const note = el('div', { className: 'pnote', id: `${id}-note` });
    note.setAttribute('role', 'status');
    const control = el('div', { className: 'pcontrol' });
    const head = el('div', { className: 'phead' });
    const label = el(info.action && !info.action.input ? 'span' : 'label', { className: 'plabel', id: `${id}-label`, textContent: info.label, title: p.name });
    if (label.tagName === 'LABEL') label.htmlFor = id;
    head.append(label);
    // A read-only value carries its unit itself.
    if (info.unit && !info.readOnly) head.append(el('span', { className: 'punit', textContent: info.unit }));
    // A switch sits before its label; a read-only value after it.
    if (p.type === 'bool' && !info.readOnly && !info.action) head.prepend(control);
    else if (info.readOnly) head.append(control);
    else node.append(control);
    node.prepend(head);
    if (info.help) node.append(help);
    node.append(note);
    const describe = (input) => input.setAttribute('aria-describedby', [info.help ? help.id : '', note.id].filter(Boolean).join(' '));

    let update;
    const numeric = p.type === 'int' || p.type === 'float';
    if (info.readOnly) {
      node.dataset.readonly = 'true';
      const out = el('output', { id, className: 'pvalue' });
      describe(out);
      control.append(out);
      update = (v) => { out.value = withUnit(v, p.type, info.unit); };
    } else if (info.action) {
      node.dataset.action = 'true';
      const result = el('span', { className: 'presult', id: `${id}-result` });
      result.setAttribute('role', 'status');
      let box = null;
      if (info.action.input && numeric) {
        box = el('input', { type: 'number', id, step: String(p.step ?? 1) });
        if (typeof p.min === 'number') box.min = String(p.min);
        if (typeof p.max === 'number') box.max = String(p.max);
        describe(box);
        control.append(box);
      }
      const button = el('button', { type: 'button', className: 'paction', textContent: info.action.button });
      button.setAttribute('aria-describedby', [info.help ? help.id : '', result.id, note.id].filter(Boolean).join(' '));
      if (!box) button.setAttribute('aria-labelledby', `${id}-label ${id}-button`);
      button.id = `${id}-button`;
      control.append(button, result);
      button.addEventListener('click', () => {
        const value = box ? Number(box.value) : info.action.value;
        this.runAction(row, info, value, result);
      });
      update = (v) => {
        if (box) box.value = typeof v === 'number' ? String(v) : '';
      };
    } else if (numeric) {
      const box = el('input', { type: 'number', id, step: String(p.step ?? (p.type === 'int' ? 1 : 'any')) });
      describe(box);
      // Wide enough for the longest value of the range.
      const digits = Math.max(String(shown(p.min ?? 0, p.type)).length, String(shown(p.max ?? 0, p.type)).length, 4);
      box.style.width = `calc(${digits}ch + 30px)`;
      let range = null;
      let log = false;
      if (typeof p.min === 'number' && typeof p.max === 'number') {
        box.min = shown(p.min, p.type);
        box.max = shown(p.max, p.type);
        log = isLogRange(p);
        range = log
          ? el('input', { type: 'range', min: '0', max: String(SLIDER_STEPS), step: '1' })
          : el('input', { type: 'range', min: String(p.min), max: String(p.max), step: String(p.step ?? 1) });
        range.dataset.scale = log ? 'log' : 'linear';
        range.setAttribute('aria-label', `${info.label} slider${log ? ', logarithmic' : ''}`);
        describe(range);
        const valueOf = () => (log ? logValue(p, Number(range.value)) : Number(range.value));
        range.addEventListener('input', () => {
          const v = valueOf();
          box.value = shown(v, p.type);
          range.setAttribute('aria-valuetext', withUnit(v, p.type, info.unit));
        });
        range.addEventListener('change', () => this.send(row, valueOf()));
        control.append(range);
      }
      control.append(box);
      box.addEventListener('change', () => {
        const v = Number(box.value);
        if (box.value.trim() === '' || !Number.isFinite(v)) {
          update(row.value);
          return;
        }
        if (range) range.value = String(log ? logPosition(p, v) : v);
        this.send(row, v);
      });
      update = (v) => {
        box.value = typeof v === 'number' ? shown(v, p.type) : '';
        if (range && typeof v === 'number') {
          range.value = String(log ? logPosition(p, v) : v);
          range.setAttribute('aria-valuetext', withUnit(v, p.type, info.unit));
        }
      };
    } else if (p.type === 'bool') {
      const box = el('input', { type: 'checkbox', id, className: 'switch' });
      box.setAttribute('role', 'switch');
      describe(box);
      box.addEventListener('change', () => this.send(row, box.checked));
      control.append(box);
      update = (v) => {
        box.checked = v === true;
        box.setAttribute('aria-checked', String(v === true));
      };
    } else if (p.type === 'enum' && Array.isArray(p.enumValues)) {
      const select = el('select', { id });
      describe(select);
      for (const name of p.enumValues) select.append(el('option', { value: name, textContent: name }));
      select.addEventListener('change', () => this.send(row, select.value));
      control.append(select);
      update = (v) => {
        if (typeof v === 'string' && v !== '' && !p.enumValues.includes(v)) {
          select.append(el('option', { value: v, textContent: v }));
        }
        select.value = String(v ?? '');
      };
    } else {
      const box = el('input', { type: 'text', id, spellcheck: false });
      describe(box);
      box.addEventListener('change', () => this.send(row, box.value));
      control.append(box);
      update = (v) => { box.value = v === undefined ? '' : String(v); };
    }

    // A control the user is typing into is not overwritten by values that
    // arrive meanwhile; the camera's answer to the edit decides.
    control.addEventListener('input', () => { row.dirty = true; });
    control.addEventListener('focusout', (e) => {
      if (control.contains(e.relatedTarget)) return; // to the slider or the button beside
      if (row.dirty && !row.sending) row.update(row.value, { force: true });
    });
    const row = {
      node,
      entry: p,
      info,
      value: p.value,
      dirty: false,
      update: (v, { force = false } = {}) => {
        row.value = v;
        if (row.dirty && !force) return;
        row.dirty = false;
        update(v);
      },
      // A refusal stays until the next change; other notes fade.
      note(text, kind) {
        node.classList.remove('refused', 'accepted');
        if (kind) node.classList.add(kind);
        note.textContent = text;
        clearTimeout(row.noteTimer);
        if (text && kind !== 'refused') row.noteTimer = setTimeout(() => row.note('', null), 4000);
      },
    };
    row.update(p.value);
    if (p.value === undefined) row.note('current value unknown', null);
    return row;
  }

  async send(row, value) {
    const name = row.node.dataset.param;
    row.sending = true;
    // Only the answer to the latest change sets the control: an earlier
    // answer that arrives after a newer edit leaves that edit shown.
    const mine = (row.sent = (row.sent ?? 0) + 1);
    try {
      const { accepted, params } = await this.setParam(name, value);
      const latest = this.rows.get(name) ?? row;
      if ((latest.sent ?? mine) !== mine) {
        this.set(params);
        return accepted;
      }
      const { row: fresh, now } = this.setAll(params, name);
      const current = fresh || row;
      if (accepted) current.note('', 'accepted');
      else this.refused(current, value, now);
      return accepted;
    } catch (err) {
      row.update(row.value, { force: true });
      row.note(err.message, 'refused');
      return false;
    } finally {
      row.sending = false;
    }
  }

  refused(row, value, now) {
    const { entry, info } = row;
    const keeps = now ? withUnit(now.value, now.type, info.unit) : 'its value';
    row.note(`Refused ${withUnit(shown(value, entry.type), entry.type, info.unit)}: ${refusalReason(now ?? entry, value, info.unit)}. The camera keeps ${keeps}.`, 'refused');
  }

  // An action's button: sends its value, then shows what it did.
  async runAction(row, info, value, result) {
    const name = row.node.dataset.param;
    const [tool] = splitName(name);
    const count = () => this.params?.find((p) => p.name === `${tool}.count`)?.value;
    result.textContent = 'sending…';
    row.node.dataset.state = 'running';
    const countBefore = count();
    const accepted = await this.send(row, value);
    const current = this.rows.get(name) ?? row;
    const out = current.node.querySelector('.presult') ?? result;
    if (!accepted) {
      out.textContent = 'refused';
      current.node.dataset.state = 'refused';
      return;
    }
    if (info.action.result === 'learning') {
      if (!this.streaming()) {
        out.textContent = 'waiting for the stream to start';
        current.node.dataset.state = 'waiting';
        return;
      }
      out.textContent = `learning over ${value} ms…`;
      // The run ends on sensor time, which the stream keeps close to the
      // wall clock, and the server sends the mask's new count when it sees
      // it; a run that finds as many pixels as before changes nothing, so
      // the count is read again once a while has passed.
      const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      await sleep(value);
      const deadline = Date.now() + 10000;
      while (count() === countBefore && Date.now() < deadline) await sleep(200);
      if (count() === countBefore && this.refresh) await this.refresh().catch(() => null);
      const done = this.rows.get(name) ?? current;
      const shownOut = done.node.querySelector('.presult') ?? out;
      shownOut.textContent = `done: ${count()} pixels masked`;
      done.node.dataset.state = 'done';
      return;
    }
    const done = this.rows.get(name) ?? current;
    const doneOut = done.node.querySelector('.presult') ?? out;
    doneOut.textContent = info.action.result === 'mask' ? `done: ${count()} pixels masked` : 'done';
    done.node.dataset.state = 'done';
  }
}
