// The printable configuration report: the variables of the print menu with identity, date and status.
import { api, el, settings, takeToken } from './api.js';

const $ = (id) => document.getElementById(id);

function section(node, level, out) {
  const rows = [];
  const sub = [];
  for (const c of node.children) {
    if (c.kind === 'variable') rows.push(el('tr', {}, el('td', {}, c.label || c.name), el('td', { className: 'value' }, c.value ?? '—'),
      el('td', {}, c.unit ?? '')));
    else if (c.kind === 'menu' && c.children.length) sub.push(c);
  }
  const box = el('section', { className: 'report-section' }, el(`h${Math.min(level, 6)}`, {}, node.label || node.name));
  if (rows.length) box.append(el('table', { className: 'entries' }, el('tbody', {}, rows)));
  out.append(box);
  for (const s of sub) section(s, level + 1, out);
}

async function start() {
  const offline = new URLSearchParams(location.search).get('offline') === '1';
  if (!takeToken()) throw new Error('no access token: open the report from the page of ddhost ui');
  const info = await api('/api/info');
  settings.lang = info.language || (navigator.language || 'en').slice(0, 2).toLowerCase();
  const r = await api(`/api/report${offline ? '?offline=1' : ''}`);
  const id = r.identity;
  $('report-title').textContent = `Configuration report: ${id.device_name}${offline ? ' (data set)' : ''}`;
  const facts = [['Date', r.date], ['Device', `${id.device_name} (${id.device_description})`], ['Manufacturer', id.manufacturer],
    ['Component', id.version]];
  if (!offline && id.identity) facts.push(['Device id', String(id.identity.device_id)],
    ['Revisions', `device ${id.identity.device_revision}, software ${id.identity.software_revision}, hardware ${id.identity.hardware_revision}`]);
  if (!offline && r.status && r.status.tag) facts.push(['Tag', r.status.tag]);
  if (offline && id.dataset) facts.push(['Data set', `${id.dataset.name}, taken ${id.dataset.timestamp}`]);
  const body = $('report-identity').tBodies[0];
  for (const [k, v] of facts) body.append(el('tr', {}, el('th', {}, k), el('td', {}, v)));
  if (r.status) {
    $('report-status').hidden = false;
    const sb = $('report-status').querySelector('tbody');
    for (const s of r.status.status) sb.append(el('tr', { className: s.bad ? 'bad' : '' }, el('td', {}, s.label), el('td', {}, s.text)));
  }
  if (r.menu.error) {
    $('report-error').hidden = false;
    $('report-error').textContent = r.menu.error;
  }
  section(r.menu, 2, $('report-body'));
  document.body.dataset.ready = '1';
}

$('print').addEventListener('click', () => window.print());
start().catch((e) => {
  $('report-error').hidden = false;
  $('report-error').textContent = `The report could not be made: ${e.message}`;
});
