// Data sets: upload the device's configuration, save and load data set files, compare the device
// (or another file) with the data set, and download it with its plan shown first.
import { api, clear, el, fileName, message, saveAs } from './api.js';
import { runJob } from './wizard.js';

const $ = (id) => document.getElementById(id);
let onLoaded = () => {};

export async function showDataset() {
  const info = clear($('dataset-info'));
  const d = await api('/api/dataset').catch(() => null);
  if (!d) {
    info.append(el('p', {}, 'No data set loaded: upload one from the device or load a file.'));
    return null;
  }
  const id = d.identity || {};
  info.append(el('p', {}, 'Data set ', el('strong', {}, d.name), d.file ? ` (file ${d.file}, changes are saved to it)` : ' (kept here; save its file to keep it)'),
    el('p', { className: 'small' }, `${d.values} values, taken ${d.timestamp || '?'}, component ${d.version || '?'}, device id ${id.device_id ?? '?'}, tag ${id.tag ?? '?'}`));
  for (const n of d.notes || []) info.append(el('p', { className: 'warning' }, n));
  onLoaded();
  return d;
}

function table(title, head, rows) {
  $('ds-result-title').hidden = false;
  $('ds-result-title').textContent = title;
  const t = $('ds-result');
  t.hidden = false;
  const thead = clear(t.tHead);
  thead.append(el('tr', {}, head.map((h) => el('th', {}, h))));
  const body = clear(t.tBodies[0]);
  for (const r of rows) body.append(el('tr', { className: r.className || '' }, r.cells.map((c) => el('td', {}, c))));
}

function compareTable(c) {
  table(`${c.differences.length} difference${c.differences.length === 1 ? '' : 's'}: ${c.left} against ${c.right}`,
    ['Parameter', 'Name', c.left, c.right],
    c.differences.map((d) => ({ cells: [d.label, d.name, d.left, d.right] })));
}

export function initDatasets(loaded) {
  onLoaded = loaded;
  const box = $('ds-message');
  const guarded = (work) => async (...args) => {
    message(box, '');
    try {
      await work(...args);
    } catch (e) {
      message(box, e.message, 'error');
    }
  };
  $('ds-upload').addEventListener('click', guarded(async () => {
    const job = await runJob({ kind: 'upload' });
    if (job.state === 'done') {
      message(box, `${job.result.values} values uploaded; save the file to keep them`, 'ok');
      await showDataset();
    } else message(box, job.error, 'error');
  }));
  $('ds-save').addEventListener('click', guarded(async () => {
    const res = await api('/api/dataset/file', { raw: true });
    saveAs(await res.blob(), fileName(res, 'dataset.json'));
  }));
  $('ds-load').addEventListener('change', guarded(async (e) => {
    const file = e.target.files[0];
    e.target.value = '';
    if (!file) return;
    await api(`/api/dataset?name=${encodeURIComponent(file.name)}`, { method: 'POST', body: await file.text() });
    message(box, `${file.name} loaded`, 'ok');
    await showDataset();
  }));
  $('ds-compare').addEventListener('click', guarded(async () => {
    message(box, 'reading the device…', 'ok');
    compareTable(await api('/api/dataset/compare'));
    message(box, '');
  }));
  $('ds-compare-file').addEventListener('change', guarded(async (e) => {
    const file = e.target.files[0];
    e.target.value = '';
    if (!file) return;
    compareTable(await api(`/api/dataset/compare?name=${encodeURIComponent(file.name)}`, { method: 'POST', body: await file.text() }));
  }));
  $('ds-plan').addEventListener('click', guarded(async () => {
    message(box, 'reading the device…', 'ok');
    const plan = await api('/api/dataset/plan');
    const rank = { write: 0, unchanged: 1, 'left out': 2 };
    const writes = plan.entries.filter((e) => e.action === 'write').length;
    const same = plan.entries.filter((e) => e.action === 'unchanged').length;
    const out = plan.entries.length - writes - same;
    table(`Download plan: ${writes} to write, ${same} unchanged, ${out} left out`,
      ['Parameter', 'Name', 'Action', 'Device now', 'Data set', 'Why left out'],
      [...plan.entries].sort((a, b) => rank[a.action] - rank[b.action]).map((e) => ({ className: e.action.replace(' ', '-'),
        cells: [e.label, e.name, e.action, e.device, e.wanted, e.reason] })));
    const notes = [...plan.faults.map((f) => `bad value: ${f}`), ...plan.warnings.map((w) => `warning: ${w}`)];
    message(box, notes.join('\n'), plan.faults.length ? 'error' : notes.length ? 'warning' : 'ok');
    $('ds-download').disabled = plan.faults.length > 0;
  }));
  $('ds-download').addEventListener('click', guarded(async () => {
    $('ds-download').disabled = true;
    const job = await runJob({ kind: 'download' });
    if (job.state !== 'done') {
      message(box, job.error, 'error');
      return;
    }
    const r = job.result;
    const text = `download: ${r.written} written, ${r.unchanged} unchanged, ${r.refused} refused; ` +
      (r.verified ? 'verified: the device holds the data set\'s values (read back)'
        : `the device does not hold the data set's values: ${r.mismatches.join('; ')}`);
    message(box, text, r.verified ? 'ok' : 'error');
  }));
}
