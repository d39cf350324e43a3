// Shared helpers of every page: translation of script texts (from i18n.js), JSON calls with error
// messages, short messages, and the small behaviours of the layout (navigation drawer, wizard role
// panels). A module: page modules import { t, tText, api, toast } from it; classic page scripts
// find the same functions on window.lojix.

import { echoMoneyFields, formatMoney, formatQuantity, parseMoney, parseQuantity } from './numbers.js';

// The translation of script texts comes from i18n.js, a classic script that runs before every
// module (classic page scripts placed before it look window.lojix up when they need it).
const i18n = window.lojix || {};
export const dict = i18n.dict || {};
export const lang = i18n.lang || 'zh';
export const t = i18n.t || ((text) => (text == null ? '' : String(text)));
export const tText = i18n.tText || t;

function stack() {
  let el = document.querySelector('.toast-stack');
  if (!el) {
    el = document.createElement('div');
    el.className = 'toast-stack';
    el.setAttribute('role', 'status');
    el.setAttribute('aria-live', 'polite');
    document.body.appendChild(el);
  }
  return el;
}

// A short message; kind is "error", "ok" or empty. The page's .toast-stack holds it (one is
// added in the corner when the page has none).
export function toast(message, kind, ms) {
  const el = document.createElement('div');
  el.className = 'toast' + (kind ? ' toast-' + kind : '');
  el.textContent = message;
  stack().appendChild(el);
  const shown = ms || (kind === 'error' ? 5200 : 2600);
  setTimeout(() => el.classList.add('gone'), shown);
  setTimeout(() => el.remove(), shown + 400);
  return el;
}

function httpMessage(status) {
  if (status === 403) return t('没有权限执行此操作');
  if (status === 404) return t('记录不存在或已被处理');
  if (status === 413) return t('数据太大，无法提交');
  return t('服务器处理失败，操作未完成，请重试');
}

function failure(message, status, data) {
  const error = new Error(message);
  error.status = status || 0;
  error.data = data === undefined ? null : data;
  return error;
}

// Posts `body` as JSON (GET when body is undefined) and resolves with the parsed answer. Every
// failure rejects with an Error whose message is in the user's language (the server's own message
// when it sent one, a plain sentence otherwise, never a bare status), `status` and `data` (the
// answer, when there was one); the message is also shown, unless options.quiet.
export async function api(url, body, options = {}) {
  const init = { method: body === undefined ? 'GET' : 'POST', headers: { Accept: 'application/json' }, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  try {
    let response;
    try {
      response = await fetch(url, init);
    } catch (e) {
      throw failure(t('无法连接服务器，请检查网络'), 0);
    }
    let path = '';
    try { path = new URL(response.url).pathname; } catch (e) { path = ''; }
    if (response.redirected && path === '/login') {
      setTimeout(() => { window.location.href = '/login'; }, 1500);
      throw failure(t('登录已过期，请重新登录'), 401);
    }
    const text = await response.text();
    let data = null;
    try { data = JSON.parse(text); } catch (e) { data = null; }
    if (data && data.ok === false && data.error) throw failure(tText(data.error), response.status, data);
    if (!response.ok) throw failure(httpMessage(response.status), response.status, data);
    if (data === null) throw failure(t('服务器返回了无法识别的数据'), response.status);
    return data;
  } catch (error) {
    if (!options.quiet) toast(error.message, 'error');
    throw error;
  }
}

// Navigation drawer on small screens.
document.addEventListener('click', (event) => {
  const toggle = event.target.closest('[data-nav-toggle]');
  if (toggle) {
    const open = document.body.classList.toggle('nav-open');
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    return;
  }
  if (document.body.classList.contains('nav-open') && !event.target.closest('.sidebar')) {
    document.body.classList.remove('nav-open');
  }
});
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') document.body.classList.remove('nav-open');
});

// Installation wizard: show the fields of the chosen role.
function syncRolePanels() {
  const chosen = document.querySelector('[data-role-choice]:checked');
  if (!chosen) return;
  document.querySelectorAll('[data-role-panel]').forEach((panel) => {
    panel.hidden = panel.getAttribute('data-role-panel') !== chosen.value;
  });
}
document.addEventListener('change', (event) => {
  if (event.target.matches('[data-role-choice]')) syncRolePanels();
});
syncRolePanels();

// Every money field shows the amount as it was read.
echoMoneyFields(document, t('请输入有效的金额'));

// Classic page scripts find the shared helpers (and the number rules of numbers.js) here.
window.lojix = Object.assign(window.lojix || {}, { t, tText, api, toast, dict, lang, parseMoney, parseQuantity,
  formatMoney, formatQuantity });
