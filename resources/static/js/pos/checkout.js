// Taking the payment: the customer data of a formal document, the payment window (cash with
// change, card, transfer, split), the checkout call, the done window and the slip or PDF.
import { api, t, tText, toast } from '../app.js';
import { formatMoney, formatQuantity, parseMoney, round2, toNumber } from '../numbers.js';
import { clearSale } from './cart.js';
import { closeModal, confirmBox, isOpen, openModal } from './dialogs.js';
import { nifLookup } from './customers.js';
import { $, CONFIG, docName, els, esc, isFormal, productById, root, state } from './page.js';
import { totals } from './pricing.js';
import { refreshTile } from './search.js';
import { refreshShift } from './shifts.js';

export function startPay() {
  if (state.busy) return;
  if (!state.lines.length) {
    toast(t('购物车为空'), 'error');
    return;
  }
  if (isFormal(state.docType)) {
    openFormal();
    return;
  }
  if (state.docType === 'orcamento') {
    confirmBox(t('开具预算单？预算单不收款，也不扣减库存。')).then((yes) => { if (yes) submitSale([]); });
    return;
  }
  openPay();
}

// ---------------------------------------------------------------- formal documents

function openFormal() {
  const form = $('dlg-formal-form');
  const c = state.customer || {};
  const prev = state.formalCustomer || {};
  form.nif.value = prev.nif || c.nif || '';
  form.name.value = prev.name || c.name || '';
  form.phone.value = prev.phone || c.phone || '';
  form.email.value = prev.email || c.email || '';
  form.address.value = prev.address || c.address || '';
  $('dlg-formal-doc').textContent = t(docName(state.docType));
  $('dlg-formal-verify').hidden = true;
  openModal('dlg-formal');
  (form.nif.value ? form.name : form.nif).focus();
  if (form.nif.value && form.name.value) nifLookup(form.nif.value, form.name.value, $('dlg-formal-verify'));
}

function formalData() {
  const form = $('dlg-formal-form');
  return {
    nif: form.nif.value.trim(), name: form.name.value.trim(), phone: form.phone.value.trim(),
    email: form.email.value.trim(), address: form.address.value.trim()
  };
}

// The same checks, in the same order and words, as the server makes before issuing.
function formalProblem(c) {
  if (!/^\d{9}$/.test(c.nif)) return ['开票必须填写客户 NIF（9 位数字）', 'nif'];
  if (!c.name) return ['开票必须填写客户全名（需与税务局登记一致）', 'name'];
  if (!c.phone) return ['开票必须填写客户电话', 'phone'];
  if (c.email && (c.email.indexOf('@') === -1 || c.email.indexOf('.') === -1)) return ['email 格式不正确', 'email'];
  return null;
}

export async function confirmFormal() {
  const c = formalData();
  const problem = formalProblem(c);
  const box = $('dlg-formal-verify');
  if (problem) {
    box.hidden = false;
    box.className = 'pos-verify bad';
    box.textContent = t(problem[0]);
    $('dlg-formal-form')[problem[1]].focus();
    return;
  }
  const answer = await nifLookup(c.nif, c.name, box);
  if (!answer) return;
  if (!answer.verified) {
    box.textContent = t('开票前必须核验客户 NIF+姓名：') + tText(answer.message || '');
    return;
  }
  state.formalCustomer = c;
  closeModal('dlg-formal');
  openPay();
}

// ---------------------------------------------------------------- payment window

let payMethod = 'cash';
// Cash received above either figure (CVE, or times the total) is asked again.
const MAX_TENDERED = 1000000;
function openPay() {
  const tot = totals();
  payMethod = 'cash';
  document.querySelectorAll('#dlg-pay-tendered, #dlg-pay [data-split]').forEach((i) => setField(i, ''));
  $('dlg-pay-error').hidden = true;
  $('dlg-pay-doc').textContent = t(docName(state.docType)) +
    (state.customer ? ' · ' + state.customer.name : '') + ' · ' + formatQuantity(tot.count) + ' ' + t('件');
  openModal('dlg-pay');
  setPayMethod('cash');
}

// A value put into a field by the page, with the amount it reads shown beside it.
function setField(input, value) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

function quickCash(total) {
  const out = [total];
  for (const step of [50, 100, 200, 500, 1000, 2000, 5000]) {
    const v = Math.ceil(total / step) * step;
    if (v > total && out.indexOf(v) === -1) out.push(v);
  }
  return out.slice(0, 6);
}

function setPayMethod(method) {
  payMethod = method;
  document.querySelectorAll('#dlg-pay-methods .pos-method').forEach((b) => {
    b.classList.toggle('active', b.dataset.method === method);
  });
  document.querySelectorAll('#dlg-pay [data-pane]').forEach((p) => { p.hidden = p.dataset.pane !== method; });
  refreshPay();
  if (method === 'cash') $('dlg-pay-tendered').focus();
  else if (method === 'split') document.querySelector('#dlg-pay [data-split="cash"]').focus();
  else $('dlg-pay-ok').focus();
}

function splitValues() {
  const out = {};
  document.querySelectorAll('#dlg-pay [data-split]').forEach((i) => { out[i.dataset.split] = parseMoney(i.value) || 0; });
  return out;
}

export function refreshPay() {
  const total = round2(totals().total);
  $('dlg-pay-total').textContent = formatMoney(total);
  $('dlg-pay-quick').innerHTML = quickCash(total).map((v) => (
    '<button type="button" class="pos-btn" data-cash="' + v + '">' + esc(formatMoney(v)) + '</button>')).join('');
  const tendered = parseMoney($('dlg-pay-tendered').value);
  const change = tendered == null ? 0 : tendered - total;
  const changeEl = $('dlg-pay-change');
  changeEl.textContent = formatMoney(Math.max(change, 0));
  changeEl.parentNode.classList.toggle('short', tendered != null && change < -0.001);
  if (tendered != null && change < -0.001) changeEl.textContent = t('还差') + ' ' + formatMoney(-change);
  const split = splitValues();
  const remaining = round2(total - split.cash - split.card - split.transfer);
  const remEl = $('dlg-pay-remaining');
  remEl.textContent = formatMoney(remaining);
  remEl.parentNode.classList.toggle('short', Math.abs(remaining) > 0.01);
}

function payError(message) {
  const box = $('dlg-pay-error');
  box.textContent = message;
  box.hidden = false;
}

export function confirmPay() {
  const total = round2(totals().total);
  let payments;
  let tendered = null;
  if (payMethod === 'cash') {
    tendered = parseMoney($('dlg-pay-tendered').value);
    if ($('dlg-pay-tendered').value.trim() && tendered == null) return payError(t('请输入有效的金额'));
    if (tendered == null) tendered = total;
    if (tendered < total - 0.001) return payError(t('实收金额不足'));
    // A scanner's digits that landed in the field are no amount anyone hands over.
    if (tendered > MAX_TENDERED || tendered > total * 100) {
      $('dlg-pay-tendered').select();
      return payError(t('实收金额过大，请核对后重新输入'));
    }
    payments = [{ method: 'cash', amount: total }];
  } else if (payMethod === 'card' || payMethod === 'transfer') {
    payments = [{ method: payMethod, amount: total }];
  } else {
    const split = splitValues();
    payments = ['cash', 'card', 'transfer']
      .filter((m) => split[m] > 0)
      .map((m) => ({ method: m, amount: round2(split[m]) }));
    const paid = payments.reduce((s, p) => s + p.amount, 0);
    if (!payments.length && total > 0) return payError(t('请输入各方式的金额'));
    if (Math.abs(paid - total) > 0.01) return payError(t('各方式金额合计须等于应收金额'));
    if (!payments.length) payments = [{ method: 'cash', amount: 0 }];
  }
  return submitSale(payments, tendered);
}

function setBusy(busy) {
  state.busy = busy;
  root.classList.toggle('busy', busy);
  $('dlg-pay-ok').disabled = busy;
}

async function submitSale(payments, tendered) {
  if (state.busy) return;
  const body = {
    items: state.lines.map((l) => ({ product_id: l.product_id, variant_id: l.variant_id, qty: l.qty, price: l.price })),
    customer_id: state.customer ? state.customer.id : 0,
    discount: toNumber(state.discount),
    terminal_id: state.terminalId,
    doc_type: state.docType,
    payments
  };
  if (isFormal(state.docType) && state.formalCustomer) body.customer = state.formalCustomer;
  setBusy(true);
  const soldLines = state.lines.slice();
  let answer;
  try {
    answer = await api('/api/pos/checkout', body, { quiet: true });
  } catch (err) {
    setBusy(false);
    const message = readableOptions(err.message);
    if (isOpen('dlg-pay')) payError(message);
    toast(message, 'error');
    return;
  }
  setBusy(false);
  closeModal('dlg-pay');
  for (const l of soldLines) {
    const p = productById.get(l.product_id);
    if (p && !l.variant_id && state.docType !== 'orcamento') {
      p.stock_qty = Math.round((p.stock_qty - l.qty) * 1000) / 1000;
      refreshTile(p);
    }
  }
  const docType = answer.doc_type || state.docType;
  state.formalCustomer = null;
  clearSale();
  showDone(answer, docType, tendered, payments);
  refreshShift();
}

// ---------------------------------------------------------------- done window, slip and PDF

const METHOD_NAMES = { cash: '现金', card: '刷卡', transfer: '转账' };

// The server names a variant by its options as stored ('{"size":"S","color":"Azul"}'); the till
// shows them as the variant buttons do ("S / Azul").
export function readableOptions(message) {
  return String(message).replace(/\{[^{}]*\}/g, (text) => {
    try {
      const options = JSON.parse(text);
      if (!options || typeof options !== 'object' || Array.isArray(options)) return text;
      const parts = Object.values(options).filter((v) => v !== '' && v != null && typeof v !== 'object').map(String);
      return parts.length ? parts.join(' / ') : text;
    } catch (e) {
      return text;
    }
  });
}

let lastSale = null;
function showDone(answer, docType, tendered, payments) {
  lastSale = { id: answer.sale_id, no: answer.receipt_no, docType };
  const total = toNumber(answer.total);
  $('dlg-done-title').textContent = docType === 'orcamento' ? t('预算单已开具') : t('收款完成');
  $('dlg-done-no').textContent = t(docName(docType)) + ' ' + (answer.receipt_no || '');
  $('dlg-done-total').textContent = formatMoney(total);
  const cash = tendered != null;
  $('dlg-done-paid-row').hidden = !cash;
  $('dlg-done-change-row').hidden = !cash;
  if (cash) {
    $('dlg-done-paid').textContent = formatMoney(tendered);
    $('dlg-done-change').textContent = formatMoney(Math.max(0, tendered - total));
  }
  // How it was paid, when it was not all in cash.
  const methods = $('dlg-done-methods');
  const paid = (payments || []).filter((p) => p.amount > 0);
  methods.hidden = !paid.length || (paid.length === 1 && paid[0].method === 'cash');
  methods.innerHTML = methods.hidden ? '' : paid.map((p) => (
    '<div data-method="' + esc(p.method) + '"><span>' + esc(t(METHOD_NAMES[p.method] || p.method)) + '</span><b>' +
    esc(formatMoney(p.amount)) + '</b></div>')).join('');
  // A slip prints on the receipt printer; every other document is an A4/A5 page.
  $('dlg-done-print').hidden = docType !== 'talao';
  $('dlg-done-pdf').hidden = docType !== 'talao';
  $('dlg-done-a4').hidden = docType === 'talao';
  $('dlg-done-printing').hidden = true;
  openModal('dlg-done');
  $('dlg-done-ok').focus();
  if (CONFIG.autoPrint && docType === 'talao') printSlip(answer.sale_id);
}

// The slip prints through the receipt page in a hidden frame, so the till never leaves the sale.
// The page is fetched first: an error page or the sign-in page is reported, never printed.
async function printSlip(saleId) {
  const frame = $('pos-print-frame');
  const note = $('dlg-done-printing');
  note.hidden = false;
  let html;
  try {
    const res = await fetch('/receipt/' + encodeURIComponent(saleId) + '?print=1', { credentials: 'same-origin' });
    let path = '';
    try { path = new URL(res.url).pathname; } catch (e) { path = ''; }
    if (!res.ok || path.indexOf('/receipt/') !== 0) throw new Error(t('小票打印失败'));
    html = await res.text();
  } catch (err) {
    note.hidden = true;
    toast(err && err.message ? err.message : t('小票打印失败'), 'error');
    return;
  }
  frame.onload = () => {
    frame.onload = null;
    note.hidden = true;
    try {
      // The receipt page asked with ?print=1 prints itself once loaded; only a page that
      // does not is asked here, so the slip never comes out twice.
      const doc = frame.contentDocument;
      if (!doc || !doc.documentElement.hasAttribute('data-autoprint')) {
        frame.contentWindow.focus();
        frame.contentWindow.print();
      }
    } catch (e) { toast(t('小票打印失败'), 'error'); }
    takeFocusBack();
  };
  frame.srcdoc = html;
}

// Printing moves the focus into the hidden frame; the till's keys (Enter for the next sale, the
// scanner) must keep arriving at the till.
function takeFocusBack() {
  const frame = $('pos-print-frame');
  if (document.activeElement === frame) frame.blur();
  window.focus();
  if (isOpen('dlg-done')) $('dlg-done-ok').focus();
}

// In the desktop window the bridge saves the PDF on this till and opens it in the system's viewer;
// a browser shows it in a new tab.
async function openPdf(sale) {
  try {
    await window.lojix_open_document('/receipt/pdf/' + encodeURIComponent(sale.id));
  } catch (err) {
    toast(t('无法打开 PDF'), 'error');
  }
}

export function initCheckout() {
  $('dlg-formal-check').addEventListener('click', () => {
    const c = formalData();
    nifLookup(c.nif, c.name, $('dlg-formal-verify'));
  });
  $('dlg-formal-ok').addEventListener('click', confirmFormal);

  $('dlg-pay-methods').addEventListener('click', (e) => {
    const b = e.target.closest('[data-method]');
    if (b) setPayMethod(b.dataset.method);
  });
  $('dlg-pay-quick').addEventListener('click', (e) => {
    const b = e.target.closest('[data-cash]');
    if (!b) return;
    setField($('dlg-pay-tendered'), b.dataset.cash);
    $('dlg-pay-ok').focus();
  });
  $('dlg-pay').addEventListener('input', (e) => {
    if (e.target.matches('input')) refreshPay();
  });
  $('dlg-pay').addEventListener('click', (e) => {
    const b = e.target.closest('[data-fill]');
    if (!b) return;
    const input = document.querySelector('#dlg-pay [data-split="' + b.dataset.fill + '"]');
    input.value = '';
    const split = splitValues();
    const rest = round2(round2(totals().total) - split.cash - split.card - split.transfer);
    setField(input, rest > 0 ? String(rest) : '');
  });
  $('dlg-pay-ok').addEventListener('click', confirmPay);

  $('pos-print-frame').addEventListener('focus', () => { setTimeout(takeFocusBack, 0); });
  $('dlg-done-print').addEventListener('click', () => { if (lastSale) printSlip(lastSale.id); });
  $('dlg-done-pdf').addEventListener('click', () => { if (lastSale) openPdf(lastSale); });
  $('dlg-done-a4').addEventListener('click', () => { if (lastSale) openPdf(lastSale); });
  $('dlg-done-ok').addEventListener('click', () => {
    closeModal('dlg-done');
    els.search.value = '';
  });
}
