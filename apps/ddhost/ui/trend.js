// The trend: the variables of the trend menu sampled while the view is open (server-sent events),
// with pause, a time window and CSV export of the samples taken.
import { clear, el, saveAs, settings } from './api.js';

const $ = (id) => document.getElementById(id);
const colours = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b', '#17becf', '#7f7f7f'];

const state = { samples: [], series: [], paused: false, source: null, chart: null, active: false };

function windowed() {
  const w = Number($('trend-window').value);
  if (!w || state.samples.length === 0) return state.samples;
  const last = state.samples[state.samples.length - 1].t;
  return state.samples.filter((s) => s.t >= last - w);
}

function draw() {
  const shown = windowed();
  if (window.Chart && !state.chart && state.series.length) {
    state.chart = new window.Chart($('trend-chart'), {
      type: 'line',
      data: { datasets: state.series.map((s, i) => ({ label: s.unit ? `${s.label} [${s.unit}]` : s.label,
        data: [], borderColor: colours[i % colours.length], pointRadius: 0, borderWidth: 1.5,
        yAxisID: i === 0 ? 'y' : 'y' })) },
      options: { animation: false, parsing: false, normalized: true, maintainAspectRatio: false,
        scales: { x: { type: 'linear', title: { display: true, text: 'seconds' } } } },
    });
  }
  if (state.chart) {
    state.series.forEach((s, i) => {
      state.chart.data.datasets[i].data = shown.filter((p) => p.values[s.name] !== null)
        .map((p) => ({ x: p.t, y: p.values[s.name] }));
    });
    state.chart.update('none');
  }
  const body = clear($('trend-now').tBodies[0]);
  const last = state.samples[state.samples.length - 1];
  for (const s of state.series)
    body.append(el('tr', {}, el('td', {}, s.label), el('td', { className: 'value' },
      last && last.values[s.name] !== null ? String(Number(last.values[s.name].toPrecision(6))) : '—'),
    el('td', {}, s.unit ?? '')));
}

function add(s) {
  state.series = s.series;
  state.samples.push({ t: s.t, values: s.values });
  if (state.samples.length > 20000) state.samples.shift();
  $('trend-state').textContent = `${state.samples.length} samples`;
  draw();
}

function disconnect() {
  if (state.source) state.source.close();
  state.source = null;
}

function connect() {
  disconnect();
  if (state.paused || !state.active) return;
  const interval = encodeURIComponent($('trend-interval').value);
  const source = new EventSource(`/api/trend/stream?interval=${interval}&lang=${encodeURIComponent(settings.lang)}`);
  source.onmessage = (ev) => add(JSON.parse(ev.data));
  source.addEventListener('wait', (ev) => {
    const why = JSON.parse(ev.data);
    $('trend-state').textContent = `waiting: ${why.error}`;
  });
  source.onerror = () => { $('trend-state').textContent = 'no samples: the connection is lost, trying again…'; };
  state.source = source;
}

export function trendActive(on) {
  state.active = on;
  if (on) connect();
  else disconnect();
}

export function initTrend() {
  $('trend-pause').addEventListener('click', () => {
    state.paused = !state.paused;
    $('trend-pause').textContent = state.paused ? 'Resume' : 'Pause';
    connect();
  });
  $('trend-window').addEventListener('change', draw);
  $('trend-interval').addEventListener('change', connect);
  $('trend-csv').addEventListener('click', () => {
    const names = state.series.map((s) => s.name);
    const lines = [['time', ...names].join(',')];
    for (const p of state.samples) lines.push([p.t.toFixed(3), ...names.map((n) => p.values[n] ?? '')].join(','));
    saveAs(new Blob([`${lines.join('\n')}\n`], { type: 'text/csv' }), 'trend.csv');
  });
}
