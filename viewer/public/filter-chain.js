// The stream's filter chain, as every status sends it: the filters in the
// order they run, each with its switch and the events it removed in the
// last second.
import { toolInfo } from './param-catalog.js';

const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

// 20483 as "20.5k": the column stays narrow beside the names.
const compact = new Intl.NumberFormat('en-US', { notation: 'compact', maximumSignificantDigits: 3 });

export class FilterChainView {
  // setEnabled(name, on) resolves to whether the camera took it.
  constructor(root, setEnabled) {
    this.root = root;
    this.setEnabled = setEnabled;
    this.items = new Map();
    this.names = null;
  }

  set(filters) {
    filters = Array.isArray(filters) ? filters : [];
    const names = filters.map((f) => f.name).join(',');
    if (names !== this.names) {
      this.names = names;
      this.build(filters);
    }
    for (const f of filters) this.items.get(f.name)?.update(f);
  }

  build(filters) {
    this.items.clear();
    this.root.replaceChildren();
    if (!filters.length) {
      this.root.append(el('li', { className: 'muted empty', textContent: 'No filters (no camera open?)' }));
      return;
    }
    filters.forEach((f, i) => {
      const id = `filter-${f.name}`;
      const box = el('input', { type: 'checkbox', id, className: 'switch' });
      box.setAttribute('role', 'switch');
      const removed = el('span', { className: 'fremoved', id: `${id}-removed` });
      box.setAttribute('aria-describedby', removed.id);
      const note = el('span', { className: 'fnote', id: `${id}-note` });
      note.setAttribute('role', 'status');
      const node = el('li', { className: 'filter' },
        el('span', { className: 'fstage', textContent: String(i + 1), ariaHidden: 'true' }),
        box,
        el('label', { htmlFor: id, className: 'fname', textContent: toolInfo(f.name).short, title: toolInfo(f.name).label }),
        removed, note);
      node.dataset.filter = f.name;
      box.addEventListener('change', async () => {
        const on = box.checked;
        note.textContent = '';
        let accepted = false;
        try {
          accepted = await this.setEnabled(f.name, on);
        } catch (err) {
          note.textContent = err.message;
        }
        if (!accepted) {
          box.checked = !on;
          if (!note.textContent) note.textContent = `the camera refused to switch it ${on ? 'on' : 'off'}`;
        }
      });
      const item = {
        update: ({ enabled, removedPerSecond }) => {
          box.checked = enabled === true;
          box.setAttribute('aria-checked', String(enabled === true));
          node.classList.toggle('on', enabled === true);
          node.dataset.removed = String(removedPerSecond);
          removed.textContent = `${removedPerSecond > 0 ? '−' : ''}${compact.format(removedPerSecond)} ev/s`;
          removed.title = `${removedPerSecond} events removed in the last second`;
        },
      };
      this.items.set(f.name, item);
      this.root.append(node);
    });
  }
}
