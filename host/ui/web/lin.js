// The linearisation table: its points of level and volume as an editable table with the curve of
// volume over level; read from and written to the device, kept in the data set, CSV in and out.
import { api, chartLibrary, clear, el, message, saveAs } from './api.js';
import { runJob } from './wizard.js';

const $ = (id) => document.getElementById(id);
// The table's size, as the server tells it (/api/info).
let tablePoints = 0;
let chart = null;

const offline = () => document.querySelector('input[name=lin-source]:checked').value === 'dataset';

// Where the table shown came from: null (nothing yet: the fields are empty, and nothing can be
// written to the device), 'device' (read from it), 'import' (a CSV file), 'dataset'.
let source = null;

function showSource() {
  $('lin-write').disabled = offline() || source === null;
  $('lin-write').title = source === null ? 'read the device\'s table or import one first' : '';
}

// The table from `from`; null: no table yet (empty fields, not zeros that nobody read).
function showTable(points, from) {
  source = from;
  showSource();
  const body = clear($('lin-table').tBodies[0]);
  for (let k = 0; k < tablePoints; ++k) {
    const p = points ? points[k] || [0, 0] : ['', ''];
    const input = (v, what) => el('input', { type: 'number', step: 'any', value: String(v), className: what,
      disabled: points === null, on: { input: drawChart } });
    body.append(el('tr', {}, el('td', {}, String(k)), el('td', {}, input(p[0], 'level')), el('td', {}, input(p[1], 'volume'))));
  }
  drawChart();
}

// The table's length: the rows up to the last one that is not (0, 0).
function points() {
  if (source === null) return [];
  const rows = [...$('lin-table').tBodies[0].rows].map((r) => [Number(r.querySelector('.level').value),
    Number(r.querySelector('.volume').value)]);
  let used = rows.length;
  while (used > 1 && rows[used - 1][0] === 0 && rows[used - 1][1] === 0) --used;
  return rows.slice(0, used);
}

// The chart library may come after the table: a table shown before it came is drawn when it does.
function drawChart() {
  if (!window.Chart) {
    chartLibrary().then((Chart) => { if (Chart && source !== null) drawChart(); }, () => {});
    return;
  }
  const data = points().map(([x, y]) => ({ x, y }));
  if (!chart) {
    chart = new window.Chart($('lin-chart'), {
      type: 'scatter',
      data: { datasets: [{ label: 'volume over level', data, showLine: true, borderColor: '#1f77b4', pointRadius: 3 }] },
      options: { animation: false, maintainAspectRatio: false,
        scales: { x: { title: { display: true, text: 'level' } }, y: { title: { display: true, text: 'volume' } } } },
    });
  } else {
    chart.data.datasets[0].data = data;
    chart.update('none');
  }
}

async function guarded(box, work) {
  try {
    await work();
  } catch (e) {
    message(box, e.message, 'error');
  }
}

async function loadDataset() {
  const t = await api('/api/lin?offline=1');
  showTable(t.points, 'dataset');
}

export function linShown() {
  if (offline()) guarded($('lin-message'), loadDataset);
  else if (source === null) message($('lin-message'), 'Read the table from the device (or import a CSV file) to see and edit it.', 'ok');
}

// Asks before the device's table is replaced: yes or no, in the page.
function confirmWrite(count) {
  const dialog = $('lin-confirm');
  $('lin-confirm-text').textContent = `Replace the device's linearisation table with this one (${count} point${count === 1 ? '' : 's'}${source === 'device' ? ', as read from the device and edited here' : source === 'import' ? ', imported from a file' : ', from the data set'})? The points after them are cleared.`;
  dialog.showModal();
  return new Promise((resolve) => {
    $('lin-confirm-yes').onclick = () => { dialog.close(); resolve(true); };
    $('lin-confirm-no').onclick = () => { dialog.close(); resolve(false); };
    dialog.oncancel = () => resolve(false);
  });
}

export function initLin(size) {
  tablePoints = size;
  const box = $('lin-message');
  showTable(null, null);
  for (const r of document.querySelectorAll('input[name=lin-source]'))
    r.addEventListener('change', () => {
      message(box, '');
      showSource();
      if (offline()) guarded(box, loadDataset);
    });
  $('lin-read').addEventListener('click', () => guarded(box, async () => {
    const job = await runJob({ kind: 'lin_read' });
    if (job.state === 'done') {
      showTable(job.result.points, 'device');
      message(box, `read: ${job.result.state}`, 'ok');
    } else message(box, job.error, 'error');
  }));
  $('lin-write').addEventListener('click', () => guarded(box, async () => {
    if (offline() || source === null) return;
    const table = points();
    if (!await confirmWrite(table.length)) {
      message(box, 'not written: the device keeps its table', 'ok');
      return;
    }
    const job = await runJob({ kind: 'lin_write', points: table });
    if (job.state === 'done') {
      showTable(job.result.points, 'device');
      message(box, `write: ${job.result.state}`, 'ok');
    } else message(box, job.error, 'error');
  }));
  $('lin-save').addEventListener('click', () => guarded(box, async () => {
    const r = await api('/api/lin?offline=1', { method: 'POST', body: { points: points() } });
    showTable(r.points, 'dataset');
    message(box, r.saved ? 'saved in the data set file' : 'kept in the data set (save its file from Data sets)', 'ok');
  }));
  $('lin-check').addEventListener('click', () => guarded(box, async () => {
    await api(`/api/lin/check${offline() ? '?offline=1' : ''}`, { method: 'POST', body: { points: points() } });
    message(box, 'the table is valid', 'ok');
  }));
  $('lin-import').addEventListener('change', (e) => guarded(box, async () => {
    const file = e.target.files[0];
    e.target.value = '';
    if (!file) return;
    const r = await api('/api/lin/csv', { method: 'POST', body: await file.text() });
    showTable(r.points, 'import');
    message(box, `${r.points.length} rows imported from ${file.name}; check, then write or save`, 'ok');
  }));
  $('lin-export').addEventListener('click', () => guarded(box, async () => {
    const res = await api('/api/lin/export', { method: 'POST', body: { points: points() }, raw: true });
    saveAs(await res.blob(), 'table.csv');
  }));
}
