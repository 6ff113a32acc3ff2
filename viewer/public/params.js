// The parameters panel, built from the module's parameter entries. A change
// is sent at once; the camera's answer decides what the control shows: a
// refused value is marked and the control returns to the camera's value.

const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

// Floats arrive widened from 32 bits (0.1 as 0.10000000149011612).
function shown(value, type) {
  if (type === 'float' && typeof value === 'number') return String(Number(value.toPrecision(6)));
  return value;
}

export class ParamsPanel {
  // setParam(name, value) resolves to { accepted, params }.
  constructor(root, setParam) {
    this.root = root;
    this.setParam = setParam;
    this.rows = new Map();
    this.signature = '';
  }

  // Rebuilds the controls when the set of parameters changed, otherwise
  // only updates the values (so a control being used keeps its focus).
  set(params) {
    params = Array.isArray(params) ? params : [];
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

  build(params) {
    this.rows.clear();
    this.root.replaceChildren();
    if (!params.length) {
      this.root.append(el('p', { className: 'muted', textContent: 'No parameters (no camera open?)' }));
      return;
    }
    for (const p of params) {
      const row = this.makeRow(p);
      this.rows.set(p.name, row);
      this.root.append(row.node);
    }
  }

  makeRow(p) {
    const node = el('div', { className: 'param' });
    node.dataset.param = p.name;
    node.dataset.type = p.type;
    const note = el('div', { className: 'pnote' });
    const control = el('div', { className: 'pcontrol' });
    node.append(el('div', { className: 'pname', textContent: p.name, title: p.name }),
      el('div', { className: 'ptype', textContent: p.type }), control, note);

    let read;
    let update;
    const numeric = p.type === 'int' || p.type === 'float';
    if (numeric) {
      const box = el('input', { type: 'number', step: String(p.step ?? (p.type === 'int' ? 1 : 'any')) });
      box.setAttribute('aria-label', p.name);
      let range = null;
      if (typeof p.min === 'number' && typeof p.max === 'number') {
        box.min = shown(p.min, p.type);
        box.max = shown(p.max, p.type);
        range = el('input', { type: 'range', min: String(p.min), max: String(p.max), step: String(p.step ?? 1) });
        range.setAttribute('aria-label', `${p.name} slider`);
        range.addEventListener('input', () => { box.value = shown(Number(range.value), p.type); });
        range.addEventListener('change', () => this.send(row, Number(range.value)));
        control.append(range);
      }
      control.append(box);
      box.addEventListener('change', () => {
        const v = Number(box.value);
        if (box.value.trim() === '' || !Number.isFinite(v)) update(row.value);
        else this.send(row, v);
      });
      read = () => Number(box.value);
      update = (v) => {
        box.value = typeof v === 'number' ? shown(v, p.type) : '';
        if (range && typeof v === 'number') range.value = String(v);
      };
    } else if (p.type === 'bool') {
      const box = el('input', { type: 'checkbox' });
      box.setAttribute('aria-label', p.name);
      box.addEventListener('change', () => this.send(row, box.checked));
      control.append(box, el('span', { className: 'muted', textContent: 'enabled' }));
      read = () => box.checked;
      update = (v) => { box.checked = v === true; };
    } else if (p.type === 'enum' && Array.isArray(p.enumValues)) {
      const select = el('select');
      select.setAttribute('aria-label', p.name);
      for (const name of p.enumValues) select.append(el('option', { value: name, textContent: name }));
      select.addEventListener('change', () => this.send(row, select.value));
      control.append(select);
      read = () => select.value;
      update = (v) => {
        if (typeof v === 'string' && v !== '' && !p.enumValues.includes(v)) {
          select.append(el('option', { value: v, textContent: v }));
        }
        select.value = String(v ?? '');
      };
    } else {
      const box = el('input', { type: 'text', spellcheck: false });
      box.setAttribute('aria-label', p.name);
      box.addEventListener('change', () => this.send(row, box.value));
      control.append(box);
      read = () => box.value;
      update = (v) => { box.value = v === undefined ? '' : String(v); };
    }

    // A control the user is typing into is not overwritten by values that
    // arrive meanwhile; the camera's answer to the edit decides.
    control.addEventListener('input', () => { row.dirty = true; });
    control.addEventListener('focusout', () => {
      if (row.dirty && !row.sending) row.update(row.value, { force: true });
    });
    const row = {
      node,
      value: p.value,
      dirty: false,
      read,
      update: (v, { force = false } = {}) => {
        row.value = v;
        if (row.dirty && !force) return;
        row.dirty = false;
        update(v);
      },
      note(text, kind) {
        node.classList.remove('refused', 'accepted');
        if (kind) node.classList.add(kind);
        note.textContent = text;
        clearTimeout(row.noteTimer);
        if (text) row.noteTimer = setTimeout(() => row.note('', null), 4000);
      },
    };
    row.update(p.value);
    if (p.value === undefined) row.note('current value unknown', null);
    return row;
  }

  async send(row, value) {
    const name = row.node.dataset.param;
    row.sending = true;
    try {
      const { accepted, params } = await this.setParam(name, value);
      const { row: fresh, now } = this.setAll(params, name);
      const current = fresh || row;
      if (accepted) current.note('', 'accepted');
      else current.note(`refused ${shown(value, row.node.dataset.type)}; the camera keeps ${now ? shown(now.value, now.type) : 'its value'}`, 'refused');
    } catch (err) {
      row.update(row.value, { force: true });
      row.note(err.message, 'refused');
    } finally {
      row.sending = false;
    }
  }
}
