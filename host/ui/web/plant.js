// The plant: the inventory with each device's last backup, approved version and drift as last
// found; a device opened in this window; a device's history (its versions, their differences,
// approving one, restoring one to the device) and its audit trail with the chain's state.
import { api, clear, el, message } from './api.js';
import { runJob } from './wizard.js';

const $ = (id) => document.getElementById(id);
let chosen = null;      // the device the History and Audit trail views show (tag or unique id)
let showView = () => {};

const q = (v) => encodeURIComponent(v);
const or = (v, none = '') => (v === null || v === undefined || v === '' ? none : String(v));

function headRow(table, names) {
  clear(table.tHead).append(el('tr', {}, names.map((n) => el('th', {}, n))));
  return clear(table.tBodies[0]);
}

// The device the History and Audit views show: the one chosen on the Plant page, else the
// window's own when the inventory has it.
async function deviceToShow(box) {
  if (chosen) return chosen;
  const plant = await api('/api/plant');
  if (plant.window && plant.devices.some((d) => d.uid === plant.window)) chosen = plant.window;
  if (!chosen) message(box, 'Choose a device on the Plant page.', 'warning');
  return chosen;
}

function choose(device, view) {
  chosen = device;
  showView(view);
}

export async function showPlant() {
  const box = $('plant-message');
  message(box, '');
  const body = headRow($('plant-table'), ['Tag', 'Unique id', 'Connection', 'Status', 'Last seen', 'Last backup',
    'Approved', 'Drift (as last found)', '']);
  let plant;
  try {
    plant = await api('/api/plant');
  } catch (e) {
    message(box, e.message, 'error');
    return;
  }
  $('plant-store').textContent = `plant store ${plant.store}`;
  if (!plant.devices.length) message(box, 'The inventory is empty: ddhost plant scan finds the devices.', 'warning');
  for (const d of plant.devices) {
    const status = !d.managed ? 'unmanaged: another device type' : d.window ? 'managed · open in this window' : 'managed';
    const error = el('div', { className: 'row-error error', hidden: true });
    const open = el('button', { className: 'plant-open', disabled: !d.managed || d.window || !plant.can_open,
      title: d.managed ? 'open the device in this window (read from it now)' : 'a device of another type' }, 'Open');
    open.addEventListener('click', async () => {
      open.disabled = true;
      error.hidden = true;
      try {
        await api('/api/plant/open', { method: 'POST', body: { device: d.uid } });
        // The page starts again on the device now open: nothing of the other one stays on it.
        location.reload();
      } catch (e) {
        error.hidden = false;
        error.textContent = e.message;
        open.disabled = false;
      }
    });
    const history = el('button', { className: 'plant-history', disabled: !d.managed }, 'History');
    history.addEventListener('click', () => choose(d.uid, 'history'));
    const audit = el('button', { className: 'plant-audit' }, 'Audit trail');
    audit.addEventListener('click', () => choose(d.uid, 'audit'));
    const backup = d.last_backup ? `version ${d.last_backup.version} at ${d.last_backup.time}` : (d.managed ? 'none' : '');
    const drift = d.drift ? `${d.drift.state} (${d.drift.time})` : (d.managed ? 'not checked' : '');
    body.append(el('tr', { className: d.window ? 'window' : '', dataset: { uid: d.uid } },
      el('td', {}, or(d.tag, '?')), el('td', {}, d.uid), el('td', {}, d.connection), el('td', {}, status),
      el('td', {}, d.last_seen), el('td', {}, backup),
      el('td', {}, d.approved ? `version ${d.approved}` : (d.managed ? 'not approved' : '')),
      el('td', { className: d.drift && d.drift.state !== 'no drift' ? 'warning' : '' }, drift),
      el('td', {}, el('div', { className: 'buttons' }, open, history, audit), error)));
  }
}

function diffTable(c) {
  $('history-diff-title').hidden = false;
  $('history-diff-title').textContent =
    `${c.differences.length} difference${c.differences.length === 1 ? '' : 's'}: ${c.left} against ${c.right}` +
    (c.time ? ` (device read ${c.time})` : '');
  const t = $('history-diff');
  t.hidden = false;
  const body = headRow(t, ['Parameter', 'Name', c.left, c.right]);
  for (const d of c.differences) body.append(el('tr', {}, el('td', {}, d.label), el('td', {}, d.name),
    el('td', {}, d.left), el('td', {}, d.right)));
}

function restoreText(r) {
  const lines = [`restore of version ${r.version} to ${r.device}: ${r.written} written, ${r.unchanged} unchanged, ${r.refused} refused` +
    (r.table_written ? `; table: ${r.table_points_changed} points changed` : '')];
  return lines.concat(r.verdict).join('\n');
}

// Asks before a restore writes to the device.
function confirmRestore(text) {
  const dialog = $('restore-confirm');
  $('restore-confirm-text').textContent = text;
  return new Promise((resolve) => {
    const done = (yes) => {
      $('restore-confirm-yes').onclick = null;
      $('restore-confirm-no').onclick = null;
      dialog.close();
      resolve(yes);
    };
    $('restore-confirm-yes').onclick = () => done(true);
    $('restore-confirm-no').onclick = () => done(false);
    dialog.oncancel = () => done(false);
    dialog.showModal();
  });
}

export async function showHistory() {
  const box = $('history-message');
  message(box, '');
  $('history-diff').hidden = true;
  $('history-diff-title').hidden = true;
  const body = headRow($('history-table'), ['Version', 'Time', 'User', 'Host', 'What changed', 'Approved', '']);
  let h;
  try {
    const device = await deviceToShow(box);
    if (!device) return;
    h = await api(`/api/plant/history?device=${q(device)}`);
  } catch (e) {
    message(box, e.message, 'error');
    return;
  }
  const d = h.device;
  $('history-device').textContent = `${or(d.tag, '?')} (${d.uid}) at ${d.connection}` +
    (h.window ? ' · open in this window' : ' · not open in this window: open it from the Plant page to compare with it or restore');
  if (!h.versions.length) message(box, 'No stored version: ddhost plant backup stores one.', 'warning');
  const from = clear($('history-from')), to = clear($('history-to'));
  to.append(el('option', { value: 'device', disabled: !h.window }, 'the device now'));
  for (const v of [...h.versions].reverse()) {
    from.append(el('option', { value: v.version }, `version ${v.version}`));
    to.append(el('option', { value: v.version }, `version ${v.version}`));
  }
  if (h.window) to.value = 'device';
  else if (h.versions.length > 1) to.value = String(h.versions[h.versions.length - 2].version);
  $('history-compare').disabled = !h.versions.length;
  for (const v of [...h.versions].reverse()) {
    const approve = el('button', { className: 'history-approve', disabled: v.approved }, 'Approve');
    approve.addEventListener('click', async () => {
      try {
        const a = await api('/api/plant/approve', { method: 'POST', body: { device: d.uid, version: v.version } });
        await showHistory();
        message(box, `version ${a.approved} (${a.time}) is the approved baseline of ${a.device}`, 'ok');
      } catch (e) {
        message(box, e.message, 'error');
      }
    });
    const restore = el('button', { className: 'history-restore', disabled: !h.window,
      title: h.window ? 'download this version to the device, verified by reading back' : 'open the device in this window first' }, 'Restore…');
    restore.addEventListener('click', async () => {
      const yes = await confirmRestore(`Restore version ${v.version} (${v.time}) to ${or(d.tag, d.uid)}? ` +
        'The values of the device that differ are written to it and every value is read back.');
      if (!yes) {
        message(box, 'restore cancelled: nothing was written', 'warning');
        return;
      }
      try {
        const job = await runJob({ kind: 'restore', device: d.uid, version: v.version, confirm: true });
        if (job.state === 'done') message(box, restoreText(job.result), job.result.verified ? 'ok' : 'error');
        else message(box, `restore: ${job.error}`, 'error');
      } catch (e) {
        message(box, e.message, 'error');
      }
    });
    body.append(el('tr', { className: v.approved ? 'approved' : '', dataset: { version: v.version } },
      el('td', {}, String(v.version)), el('td', {}, v.time), el('td', {}, v.user), el('td', {}, v.host),
      el('td', { className: 'changes' }, v.changes || '(no value changed)'), el('td', {}, v.approved ? 'approved' : ''),
      el('td', {}, el('div', { className: 'buttons' }, approve, restore))));
  }
}

export async function showAudit() {
  const box = $('audit-message');
  message(box, '');
  const body = headRow($('audit-table'), ['#', 'Time', 'User', 'Browser session', 'Host', 'Action', 'Variable', 'Before',
    'Written', 'Read back', 'Outcome', 'Completes']);
  let a;
  try {
    const device = await deviceToShow(box);
    if (!device) return;
    a = await api(`/api/plant/audit?device=${q(device)}`);
  } catch (e) {
    message(box, e.message, 'error');
    return;
  }
  $('audit-device').textContent = `${or(a.device.tag, '?')} (${a.device.uid})`;
  const c = a.chain;
  const chain = $('audit-chain');
  chain.className = `message ${c.whole ? 'ok' : 'error'}`;
  chain.textContent = c.whole
    ? `chain whole: ${c.records} record${c.records === 1 ? '' : 's'} in the store` + (c.last_seq ? `, the last ${c.last_seq} with hash ${c.last_hash}` : '')
    : `chain broken at record ${c.first_bad}: ${c.problem} (${c.records} records)`;
  if (!a.records.length) message(box, 'No write to this device is recorded.', 'ok');
  for (const r of a.records)
    body.append(el('tr', { className: r.outcome === 'done' || r.outcome === 'pending' ? '' : 'bad', dataset: { seq: r.seq } },
      el('td', {}, String(r.seq)), el('td', {}, r.time), el('td', {}, r.user), el('td', {}, or(r.session, '(command line)')),
      el('td', {}, r.host), el('td', {}, r.action), el('td', {}, r.variable), el('td', {}, r.before), el('td', {}, r.written),
      el('td', {}, r.read_back), el('td', {}, r.outcome), el('td', {}, r.refers_to ? String(r.refers_to) : '')));
}

export function initPlant(show) {
  showView = show;
  $('plant-refresh').addEventListener('click', () => showPlant());
  $('audit-refresh').addEventListener('click', () => showAudit());
  $('history-compare').addEventListener('click', async () => {
    const box = $('history-message');
    message(box, '');
    const to = $('history-to').value;
    try {
      if (to === 'device') message(box, 'reading the device…', 'ok');
      diffTable(await api(`/api/plant/diff?device=${q(chosen)}&from=${q($('history-from').value)}&to=${q(to)}`));
      message(box, '');
    } catch (e) {
      message(box, e.message, 'error');
    }
  });
}
