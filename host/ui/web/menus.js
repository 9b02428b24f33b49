// The menu tree, a menu's entries with their values, the editor and the methods.
import { api, clear, el, message } from './api.js';
import { runJob } from './wizard.js';

const $ = (id) => document.getElementById(id);

const state = {
  offline: false,      // the data set's offline tree instead of the device's
  menu: null,          // the menu open in the middle
  pending: [],         // [{name, label, value, shown, unit, unitOf}] collected edits, in order
};

// The unit a value typed now is in: the variable's unit, or the one an edit already collected
// sets for it (the batch sends that edit first).
function unitInForce(v) {
  let unit = v.unit;
  for (const p of state.pending) if (v.unit_variable && p.name === v.unit_variable && p.unitOf) unit = p.unitOf;
  return unit;
}

const q = () => (state.offline ? '&offline=1' : '');

// When a value was read: the clock time (the age the server gives, counted back from now).
function age(seconds) {
  if (seconds === null || seconds === undefined) return '';
  const at = new Date(Date.now() - seconds * 1000);
  return `read ${at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false })}`;
}

export async function loadTree() {
  const tree = clear($('menu-tree'));
  try {
    const root = await api(`/api/outline${state.offline ? "?offline=1" : ""}`);
    const build = (node, depth) => {
      const link = el('a', { href: '#', className: 'menu-link', dataset: { menu: node.name },
        on: { click: (e) => { e.preventDefault(); openMenu(node.name); } } }, node.label || node.name);
      if (!node.children.length) return el('li', {}, link);
      const ul = el('ul', {});
      for (const c of node.children) ul.append(build(c, depth + 1));
      return el('li', {}, el('details', { open: depth < 2 }, el('summary', {}, link), ul));
    };
    tree.append(el('ul', {}, build(root, 0)));
    if (!state.menu) await openMenu(root.name);
  } catch (e) {
    tree.append(el('p', { className: 'error' }, e.message));
  }
}

export async function loadMethods() {
  const box = clear($('method-list'));
  try {
    const methods = await api('/api/methods');
    for (const m of methods)
      box.append(el('button', { className: 'method', dataset: { method: m.name }, disabled: !m.valid,
        on: { click: () => runMethod(m.name) } }, m.label));
  } catch (e) {
    box.append(el('p', { className: 'small' }, e.message));
  }
}

async function runMethod(name) {
  if (state.offline) return;
  const job = await runJob({ kind: 'method', name });
  if (job) await openMenu(state.menu);
}

export async function openMenu(name) {
  state.menu = name;
  for (const a of document.querySelectorAll('.menu-link')) a.classList.toggle('current', a.dataset.menu === name);
  const body = $('entries').tBodies[0];
  $('menu-title').textContent = '…';
  message($('menu-error'), '');
  // Reading a menu from the device takes seconds over a serial line: said while it lasts.
  const busy = $('menu-busy');
  busy.hidden = false;
  busy.textContent = state.offline ? 'loading…' : 'reading the device…';
  let menu;
  try {
    menu = await api(`/api/menu?name=${encodeURIComponent(name)}${q()}${$('show-all').checked ? '&all=1' : ''}`);
  } catch (e) {
    message($('menu-error'), e.message, 'error');
    return;
  } finally {
    if (state.menu === name) busy.hidden = true;
  }
  $('menu-title').textContent = menu.label || menu.name;
  if (menu.error) message($('menu-error'), menu.error, 'warning');
  clear(body);
  for (const c of menu.children) body.append(row(c));
}

function row(c) {
  const label = c.label || c.name;
  const marks = [];
  if (c.read_only) marks.push('read-only');
  if (!c.valid) marks.push('n/a');
  const tr = el('tr', { dataset: { name: c.name, kind: c.kind }, className: c.valid ? '' : 'na' });
  if (c.kind === 'menu') {
    tr.append(el('td', { colSpan: 5 }, el('a', { href: '#', className: 'submenu',
      on: { click: (e) => { e.preventDefault(); openMenu(c.name); } } }, `▸ ${label}`)));
  } else if (c.kind === 'method') {
    tr.append(el('td', { colSpan: 5 }, el('button', { className: 'method', disabled: !c.valid || state.offline,
      on: { click: () => runMethod(c.name) } }, label)));
  } else if (c.kind === 'variable') {
    const value = el('td', { className: 'value' }, c.value ?? '—');
    const edit = c.read_only || !c.valid ? marks.join(', ')
      : el('button', { className: 'edit', on: { click: () => openEditor(c.name) } }, 'Edit');
    tr.append(el('td', { title: c.name }, label), value, el('td', {}, c.unit ?? ''), el('td', { className: 'marks' }, edit),
      el('td', { className: 'age small' }, state.offline ? '' : age(c.age)));
  } else {
    tr.append(el('td', { colSpan: 5, className: 'small' }, `${label} (${c.kind})`));
  }
  return tr;
}

// The field for a variable's type: a number with its limits, a choice list, bit boxes, packed
// ASCII text, a date.
function field(v) {
  const t = v.type || {};
  if (v.editor === 'enum') {
    const s = el('select', { id: 'edit-value' });
    for (const c of v.choices) s.append(el('option', { value: String(c.value), selected: c.value === v.value }, c.text));
    return [s, () => s.value];
  }
  if (v.editor === 'bits') {
    const boxes = v.choices.map((c) => el('input', { type: 'checkbox', value: String(c.value),
      checked: typeof v.value === 'number' && (v.value & c.value) !== 0 }));
    const list = el('div', { id: 'edit-value', className: 'bits' },
      v.choices.map((c, i) => el('label', {}, boxes[i], ` ${c.text}`)));
    return [list, () => String(boxes.reduce((sum, b) => sum + (b.checked ? Number(b.value) : 0), 0))];
  }
  if (v.editor === 'date') {
    const i = el('input', { id: 'edit-value', type: 'date', value: /^\d{4}-\d\d-\d\d$/.test(v.text) ? v.text : '' });
    return [i, () => i.value];
  }
  if (v.editor === 'packed_ascii' || v.editor === 'text') {
    const i = el('input', { id: 'edit-value', type: 'text', value: typeof v.value === 'string' ? v.value.trimEnd() : '' });
    if (v.max_chars) i.maxLength = v.max_chars;
    if (v.editor === 'packed_ascii') {
      i.addEventListener('input', () => { i.value = i.value.toUpperCase(); });
      i.title = 'packed ASCII: blank, digits, upper-case letters and signs';
    }
    return [i, () => i.value];
  }
  const i = el('input', { id: 'edit-value', type: 'number', step: 'any',
    value: typeof v.value === 'number' ? String(Number(v.value.toPrecision(7))) : '' });
  if (typeof t.min === 'number') i.min = String(t.min);
  if (typeof t.max === 'number') i.max = String(t.max);
  return [i, () => i.value];
}

async function openEditor(name) {
  const box = clear($('editor'));
  let v;
  try {
    v = await api(`/api/variable?name=${encodeURIComponent(name)}${q()}`);
  } catch (e) {
    box.append(el('p', { className: 'error' }, e.message));
    return;
  }
  const [input, read] = field(v);
  const t = v.type || {};
  const unit = unitInForce(v);
  const changed = unit !== v.unit;
  const limits = typeof t.min === 'number' || typeof t.max === 'number'
    ? `limits ${typeof t.min === 'number' ? Number(t.min.toPrecision(7)) : '−∞'} … ${typeof t.max === 'number' ? Number(t.max.toPrecision(7)) : '∞'}${v.unit ? ` ${v.unit}` : ''}` : '';
  box.append(...[el('h3', {}, v.label),
    el('div', { className: 'small' }, v.name),
    v.help ? el('p', { className: 'help' }, v.help) : null,
    el('p', {}, 'Now: ', el('strong', { id: 'edit-now' }, v.text.trim())),
    v.writable ? null : el('p', { className: 'warning' }, 'Cannot be written now (locked or not applicable): the device will refuse it.'),
    el('label', { className: 'field' }, input, unit ? el('span', { id: 'edit-unit', className: 'unit' }, ` ${unit}`) : null),
    changed ? el('p', { className: 'small' }, `in ${unit}, the unit the changes to send set (now ${v.unit})`) : null,
    limits && !changed ? el('div', { className: 'small' }, limits) : null,
    el('div', { className: 'buttons' },
      el('button', { id: 'edit-send', className: 'primary', on: { click: () => send([entry(v, read(), unit)]) } }, 'Write now'),
      el('button', { id: 'edit-collect', on: { click: () => collect(entry(v, read(), unit)) } }, 'Add to changes'))].filter(Boolean));
}

// An edit as typed: the value, its text as the user saw it, the unit beside it (a number is sent
// with it, so that the host writes what was meant whatever the batch changes before it) and, for
// a unit variable, the unit it sets.
function entry(v, value, unit) {
  const choice = (v.choices || []).find((c) => String(c.value) === value);
  const numeric = v.editor === 'real' || v.editor === 'integer';
  return { name: v.name, label: v.label, value, shown: choice ? choice.text : value,
    unit: numeric && unit ? unit : null, unitOf: choice ? choice.unit : null };
}

function collect(e) {
  state.pending = state.pending.filter((p) => p.name !== e.name);
  state.pending.push(e);
  showPending();
}

function showPending() {
  $('pending').hidden = state.pending.length === 0;
  const list = clear($('pending-list'));
  for (const p of state.pending)
    list.append(el('li', { dataset: { name: p.name } }, `${p.label} = ${p.shown}${p.unit ? ` ${p.unit}` : ''}`));
}

async function send(assignments) {
  const answer = $('answer');
  const job = await runJob({ kind: 'set', offline: state.offline,
    assignments: assignments.map(({ name, value, unit }) => ({ name, value, unit })) });
  answer.hidden = false;
  clear(answer);
  if (job.state === 'done') {
    answer.className = 'answer ok';
    answer.append(el('strong', {}, 'Written.'));
    for (const [n, text] of Object.entries(job.result.values || {})) answer.append(el('div', {}, `${n} = ${text}`));
  } else {
    answer.className = 'answer error';
    answer.append(el('strong', {}, 'Not written: '), job.error || '');
  }
  for (const t of job.texts) answer.append(el('pre', {}, t));
  if (job.state === 'done' && assignments === state.pending) {
    state.pending = [];
    showPending();
  }
  await openMenu(state.menu);
}

export function initMenus(hasDevice, hasDataset) {
  for (const r of document.querySelectorAll('input[name=source]')) {
    if (r.value === 'device') r.disabled = !hasDevice;
    if (r.value === 'dataset') r.disabled = !hasDataset;
    r.addEventListener('change', () => {
      state.offline = r.value === 'dataset' && r.checked;
      state.menu = null;
      clear($('editor'));
      loadTree();
    });
  }
  if (!hasDevice && hasDataset) {
    state.offline = true;
    document.querySelector('input[name=source][value=dataset]').checked = true;
  }
  $('show-all').addEventListener('change', () => openMenu(state.menu));
  $('menu-refresh').addEventListener('click', () => openMenu(state.menu));
  $('pending-send').addEventListener('click', () => send(state.pending));
  $('pending-clear').addEventListener('click', () => { state.pending = []; showPending(); });
  loadTree();
  loadMethods();
}

export function enableDataset() {
  const r = document.querySelector('input[name=source][value=dataset]');
  r.disabled = false;
}
