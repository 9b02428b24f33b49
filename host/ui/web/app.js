// The page: the header with identity and status, the views and their switching.
import { api, chartLibrary, clear, el, settings, takeToken, withToken, authHeaders } from './api.js';
import { initMenus, enableDataset } from './menus.js';
import { initTrend, trendActive } from './trend.js';
import { initLin, linShown } from './lin.js';
import { initDatasets, showDataset } from './datasets.js';
import { initPlant, showAudit, showHistory, showPlant } from './plant.js';

const $ = (id) => document.getElementById(id);

async function refreshStatus() {
  const box = $('status');
  try {
    const s = await api('/api/status');
    $('connection').textContent = 'connected';
    $('connection').className = 'connection ok';
    $('device-tag').textContent = s.tag ? `tag ${s.tag}` : '';
    clear(box);
    for (const item of s.status)
      box.append(el('span', { className: `chip ${item.bad ? 'bad' : 'good'}`, title: `${item.name}: ${item.text}` },
        el('span', { className: 'chip-label' }, item.label), ' ', item.text));
    box.title = `read ${s.time}`;
  } catch (e) {
    if (e.status === 409) return;  // the device is busy with a job: keep the last status
    $('connection').textContent = e.status === 503 ? 'no device' : `no answer: ${e.message}`;
    $('connection').className = 'connection bad';
    // The pills are what the device said before: not shown as good while it does not answer.
    for (const chip of box.querySelectorAll('.chip')) chip.className = 'chip unreachable';
    box.title = `the device did not answer; last read ${box.title.replace(/^read /, '')}`;
  }
}

function showView(name) {
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.view === name);
  for (const v of document.querySelectorAll('.view')) v.classList.toggle('active', v.id === `view-${name}`);
  trendActive(name === 'trend');
  if (name === 'lin') linShown();
  if (name === 'datasets') showDataset();
  if (name === 'plant') showPlant();
  if (name === 'history') showHistory();
  if (name === 'audit') showAudit();
}

// The device icon, fetched with the token (an image element would ask without it).
async function showIcon() {
  try {
    const res = await fetch('/api/icon.bmp', { headers: authHeaders(), credentials: 'omit' });
    if (res.ok) $('device-icon').src = URL.createObjectURL(await res.blob());
  } catch (e) {
    // no icon
  }
}

async function start() {
  if (!takeToken()) throw new Error('no access token: open the address ddhost ui printed, with its token');
  const info = await api('/api/info');
  showIcon();
  for (const a of document.querySelectorAll('a.with-token')) a.href = withToken(a.getAttribute('href'));
  // The language: ddhost ui --lang, else the browser's, else English.
  settings.lang = info.language || (navigator.language || 'en').slice(0, 2).toLowerCase() || 'en';
  document.documentElement.lang = settings.lang;
  $('device-name').textContent = info.device_name;
  document.title = `ddhost · ${info.device_name}`;
  const facts = [`${info.manufacturer}`, `${info.device_description}`];
  if (info.identity) {
    const id = info.identity;
    facts.push(`device id ${id.device_id}`, `device rev. ${id.device_revision}`, `software rev. ${id.software_revision}`,
      `hardware rev. ${id.hardware_revision}`, `HART ${id.universal_revision}`);
  }
  facts.push(`component ${info.version}`);
  $('device-facts').textContent = facts.join(' · ');
  $('wizard').addEventListener('cancel', (e) => { if ($('wizard-close').disabled) e.preventDefault(); });
  for (const b of document.querySelectorAll('#tabs button')) b.addEventListener('click', () => showView(b.dataset.view));
  initMenus(info.connected, !!info.dataset);
  initTrend();
  initLin(info.table_points);
  initDatasets(enableDataset);
  initPlant(showView);
  if (info.connected) {
    refreshStatus();
    setInterval(refreshStatus, 10000);
  } else {
    $('connection').textContent = 'no device: data set only';
  }
  document.body.dataset.ready = '1';
  // The chart library, now that the page is up (the trend and the table need it).
  chartLibrary().catch(() => {});
}

start().catch((e) => {
  document.body.prepend(el('p', { className: 'message error' }, `The page could not start: ${e.message}`));
});
