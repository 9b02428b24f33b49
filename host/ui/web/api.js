// Requests to the server's JSON API, and small helpers to build the page's elements. Every text
// from the device or the server is put into the page as text (textContent), never as markup.

export const settings = { lang: 'en' };

// The access token: taken out of the address the page was opened with (after '#', which the
// browser never sends to a server), kept for this tab in its session storage (this origin's
// alone: another port of the same host has its own), and sent with every request of the API in
// the Authorization header. Nothing else carries it: no cookie, no address of a request.
const TOKEN_KEY = 'ddhost-ui-token';

export function takeToken() {
  const m = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem(TOKEN_KEY, m[1]);
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

// An address of this page's own (another of its pages) that hands it the token.
export function withToken(path) {
  return `${path}#token=${token()}`;
}

// The headers of a request of the API: the token.
export function authHeaders(headers = {}) {
  return { ...headers, Authorization: `Bearer ${token()}` };
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function withLang(path) {
  const sep = path.includes('?') ? '&' : '?';
  return `${path}${sep}lang=${encodeURIComponent(settings.lang)}`;
}

// GET or POST a request; the answer's JSON, or an ApiError with the server's message.
export async function api(path, { method = 'GET', body, raw = false } = {}) {
  const options = { method, headers: authHeaders(), credentials: 'omit', cache: 'no-store' };
  if (body !== undefined) {
    if (typeof body === 'string') {
      options.body = body;
      options.headers['Content-Type'] = 'text/plain';
    } else {
      options.body = JSON.stringify(body);
      options.headers['Content-Type'] = 'application/json';
    }
  }
  const res = await fetch(withLang(path), options);
  if (raw) {
    if (!res.ok) {
      const data = await res.json().catch(() => ({}));
      throw new ApiError(res.status, data.error || res.statusText);
    }
    return res;
  }
  const data = await res.json().catch(() => ({ error: res.statusText }));
  if (!res.ok) throw new ApiError(res.status, (data && data.error) || res.statusText);
  return data;
}

// The chart library: large, and wanted by the trend and the table's views alone, so it is not part
// of the page's start (its parsing would hold the page back); app.js loads it once the page has
// started, and a view with a chart asks for it when it is shown first. The same promise for all.
let chartLoading = null;
export function chartLibrary() {
  if (!chartLoading)
    chartLoading = new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.id = 'chart-library';
      // Beside this file: under the page's versioned folder, kept by the browser for good.
      script.src = new URL('./vendor/chart.js', import.meta.url).href;
      script.onload = () => resolve(window.Chart);
      script.onerror = () => reject(new Error('the chart library could not be loaded'));
      document.head.append(script);
    });
  return chartLoading;
}

// An element with properties, attributes (attrs), handlers (on) and children (texts or elements).
export function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'attrs') for (const [a, av] of Object.entries(v)) e.setAttribute(a, av);
    else if (k === 'on') for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else e[k] = v;
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

export function clear(e) {
  while (e.firstChild) e.removeChild(e.firstChild);
  return e;
}

// Shows a message in a box: kind 'error', 'warning' or 'ok'.
export function message(box, text, kind = 'ok') {
  box.hidden = !text;
  box.className = `message ${kind}`;
  box.textContent = text || '';
}

// Offers a text or a response's body to the user as a file.
export async function saveAs(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function fileName(res, fallback) {
  const cd = res.headers.get('Content-Disposition') || '';
  const m = /filename="([^"]+)"/.exec(cd);
  return m ? m[1] : fallback;
}
