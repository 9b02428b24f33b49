// The linearisation table: 32 points of level and volume as an editable table with the curve of
// volume over level; read from and written to the device, kept in the data set, CSV in and out.
import { api, clear, el, message, saveAs } from './api.js';
import { runJob } from './wizard.js';

const $ = (id) => document.getElementById(id);
const POINTS = 32;
let chart = null;

const offline = () => document.querySelector('input[name=lin-source]:checked').value === 'dataset';

function showTable(points) {
  const body = clear($('lin-table').tBodies[0]);
  for (let k = 0; k < POINTS; ++k) {
    const p = points[k] || [0, 0];
    const input = (v, what) => el('input', { type: 'number', step: 'any', value: String(v), className: what,
      on: { input: drawChart } });
    body.append(el('tr', {}, el('td', {}, String(k)), el('td', {}, input(p[0], 'level')), el('td', {}, input(p[1], 'volume'))));
  }
  drawChart();
}

// The table's length: the rows up to the last one that is not (0, 0).
function points() {
  const rows = [...$('lin-table').tBodies[0].rows].map((r) => [Number(r.querySelector('.level').value),
    Number(r.querySelector('.volume').value)]);
  let used = rows.length;
  while (used > 1 && rows[used - 1][0] === 0 && rows[used - 1][1] === 0) --used;
  return rows.slice(0, used);
}

function drawChart() {
  if (!window.Chart) return;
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
  showTable(t.points);
}

export function linShown() {
  if (offline()) guarded($('lin-message'), loadDataset);
}

export function initLin() {
  const box = $('lin-message');
  showTable([]);
  for (const r of document.querySelectorAll('input[name=lin-source]'))
    r.addEventListener('change', () => { message(box, ''); if (offline()) guarded(box, loadDataset); });
  $('lin-read').addEventListener('click', () => guarded(box, async () => {
    const job = await runJob({ kind: 'lin_read' });
    if (job.state === 'done') {
      showTable(job.result.points);
      message(box, `read: ${job.result.state}`, 'ok');
    } else message(box, job.error, 'error');
  }));
  $('lin-write').addEventListener('click', () => guarded(box, async () => {
    const job = await runJob({ kind: 'lin_write', points: points() });
    if (job.state === 'done') {
      showTable(job.result.points);
      message(box, `write: ${job.result.state}`, 'ok');
    } else message(box, job.error, 'error');
  }));
  $('lin-save').addEventListener('click', () => guarded(box, async () => {
    const r = await api('/api/lin?offline=1', { method: 'POST', body: { points: points() } });
    showTable(r.points);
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
    showTable(r.points);
    message(box, `${r.points.length} rows imported from ${file.name}; check, then write or save`, 'ok');
  }));
  $('lin-export').addEventListener('click', () => guarded(box, async () => {
    const res = await api('/api/lin/export', { method: 'POST', body: { points: points() }, raw: true });
    saveAs(await res.blob(), 'table.csv');
  }));
}
