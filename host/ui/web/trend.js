// The trend: the variables of the trend menu sampled while the view is open (server-sent events),
// with pause, a time window and CSV export of the samples taken.
import { authHeaders, chartLibrary, clear, el, saveAs, settings } from './api.js';

const $ = (id) => document.getElementById(id);
const colours = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b', '#17becf', '#7f7f7f'];

const state = { samples: [], series: [], paused: false, source: null, chart: null, active: false };

function windowed() {
  const w = Number($('trend-window').value);
  if (!w || state.samples.length === 0) return state.samples;
  const last = state.samples[state.samples.length - 1].t;
  return state.samples.filter((s) => s.t >= last - w);
}

// The wall-clock time a sample was read, as the page's clock shows it.
function clock(ms) {
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
}

// One y axis per unit (a volume would flatten a level on a shared one), on alternating sides.
function axisOf(s) {
  return `y_${s.unit || '-'}`;
}

function axes() {
  const out = { x: { type: 'linear', title: { display: true, text: 'time' }, ticks: { callback: (v) => clock(v) } } };
  const units = [...new Set(state.series.map((s) => axisOf(s)))];
  units.forEach((id, i) => {
    const unit = id.slice(2);
    out[id] = { type: 'linear', position: i % 2 ? 'right' : 'left', grid: { drawOnChartArea: i === 0 },
      title: { display: true, text: unit === '-' ? '' : unit } };
  });
  return out;
}

function draw() {
  const shown = windowed();
  if (window.Chart && !state.chart && state.series.length) {
    state.chart = new window.Chart($('trend-chart'), {
      type: 'line',
      data: { datasets: state.series.map((s, i) => ({ label: s.unit ? `${s.label} [${s.unit}]` : s.label,
        data: [], borderColor: colours[i % colours.length], pointRadius: 0, borderWidth: 1.5,
        yAxisID: axisOf(s) })) },
      options: { animation: false, parsing: false, normalized: true, maintainAspectRatio: false, scales: axes() },
    });
    $('trend-chart').dataset.axes = Object.keys(state.chart.options.scales).filter((k) => k !== 'x').join(' ');
  }
  if (state.chart) {
    state.series.forEach((s, i) => {
      state.chart.data.datasets[i].data = shown.filter((p) => p.values[s.name] !== null)
        .map((p) => ({ x: p.time, y: p.values[s.name] }));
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
  // A unit changed (the distance unit written meanwhile): the axes are made anew.
  const key = (series) => series.map((x) => `${x.name}:${x.unit}`).join(',');
  if (state.chart && key(s.series) !== key(state.series)) {
    state.chart.destroy();
    state.chart = null;
  }
  state.series = s.series;
  // A server of before the wall-clock time: its seconds since start, counted from the page's now.
  const time = typeof s.time === 'number' ? s.time : Date.now();
  state.samples.push({ t: s.t, time, values: s.values });
  if (state.samples.length > 20000) state.samples.shift();
  $('trend-state').textContent = `${state.samples.length} samples`;
  draw();
}

function disconnect() {
  if (state.source) state.source.abort();
  state.source = null;
}

// The stream's events (`data: JSON` or `event: wait` with `data: JSON`), read from a response of
// fetch: an EventSource could not send the token.
async function follow(res, controller) {
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
    let end;
    while ((end = text.indexOf('\n\n')) >= 0) {
      const block = text.slice(0, end);
      text = text.slice(end + 2);
      let kind = 'message';
      let data = '';
      for (const line of block.split('\n')) {
        if (line.startsWith('event: ')) kind = line.slice(7);
        else if (line.startsWith('data: ')) data += line.slice(6);
      }
      if (controller.signal.aborted) return;
      if (kind === 'wait') $('trend-state').textContent = `waiting: ${JSON.parse(data).error}`;
      else add(JSON.parse(data));
    }
  }
}

async function stream(controller) {
  const interval = encodeURIComponent($('trend-interval').value);
  while (!controller.signal.aborted) {
    try {
      const res = await fetch(`/api/trend/stream?interval=${interval}&lang=${encodeURIComponent(settings.lang)}`,
        { headers: authHeaders(), credentials: 'omit', cache: 'no-store', signal: controller.signal });
      if (!res.ok) {
        const why = await res.json().catch(() => ({ error: res.statusText }));
        $('trend-state').textContent = `no samples: ${why.error}`;
        if (res.status === 401 || res.status === 403) return;
      } else {
        await follow(res, controller);
      }
    } catch (e) {
      if (controller.signal.aborted) return;
      $('trend-state').textContent = 'no samples: the connection is lost, trying again…';
    }
    // The stream ended (the server stopped, or refused it for now): again after a pause.
    await new Promise((resolve) => { setTimeout(resolve, 3000); });
  }
}

function connect() {
  disconnect();
  if (state.paused || !state.active) return;
  const controller = new AbortController();
  state.source = controller;
  stream(controller);
}

export function trendActive(on) {
  state.active = on;
  // The samples that came before the chart library are drawn when it comes.
  if (on) chartLibrary().then(draw, () => {});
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
    for (const p of state.samples)
      lines.push([new Date(p.time).toISOString(), ...names.map((n) => p.values[n] ?? '')].join(','));
    saveAs(new Blob([`${lines.join('\n')}\n`], { type: 'text/csv' }), 'trend.csv');
  });
}
