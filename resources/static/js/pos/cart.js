// The cart: its lines, customer and discount on screen, kept in the browser's storage so that a
// reload or a crash loses no sale, and the operations on it.
import { t, toast } from '../app.js';
import { formatMoney, formatQuantity, parseQuantity, toNumber } from '../numbers.js';
import { isOpen } from './dialogs.js';
import { openVariantPicker, openWeight } from './entry.js';
import { refreshPay } from './checkout.js';
import { byBarcode, els, esc, productById, root, state, variantsByProduct } from './page.js';
import { customerRate, isWholesale, totals, unitPrice } from './pricing.js';

// ---------------------------------------------------------------- storage

function cartKey() { return 'lojix.pos.cart.' + state.terminalId; }

export function saveCart() {
  try {
    if (!state.lines.length && !state.customer && !state.discount) {
      localStorage.removeItem(cartKey());
      return;
    }
    localStorage.setItem(cartKey(), JSON.stringify({
      lines: state.lines, customer: state.customer, discount: state.discount, docType: state.docType
    }));
  } catch (e) { /* storage full or disabled: the cart still lives in the page */ }
}

export function restoreCart() {
  try {
    const saved = JSON.parse(localStorage.getItem(cartKey()) || 'null');
    if (!saved || !Array.isArray(saved.lines)) return;
    state.lines = saved.lines.filter((l) => l && l.product_id && toNumber(l.qty) > 0);
    state.customer = saved.customer || null;
    state.discount = toNumber(saved.discount);
    if (saved.docType && allowedDocs().indexOf(saved.docType) !== -1) state.docType = saved.docType;
  } catch (e) { /* a damaged saved cart is dropped */ }
}

// The cart is written after the screen update.
let savePending = false;
function scheduleSave() {
  if (savePending) return;
  savePending = true;
  setTimeout(() => { savePending = false; saveCart(); }, 0);
}

// ---------------------------------------------------------------- rendering

export function renderCart() {
  const tot = totals();
  const wholesale = isWholesale();
  let html = '';
  for (const l of state.lines) {
    const price = unitPrice(l);
    const p = productById.get(l.product_id);
    const short = !l.variant_id && p && !p.outside && l.qty > p.stock_qty;
    html += '<div class="pos-line' + (l.key === state.lastKey ? ' flash' : '') + '" data-key="' + esc(l.key) + '">' +
      '<div class="info"><div class="name" title="' + esc(l.name) + '">' + esc(l.name) + '</div>' +
      (l.variant ? '<div class="variant">' + esc(l.variant) + '</div>' : '') +
      (wholesale && price !== l.price ? '<span class="tag ws">' + esc(t('批发价')) + '</span> ' : '') +
      (short ? '<span class="tag bad">' + esc(t('库存不足')) + '</span>' : '') + '</div>' +
      '<div class="qty">' +
      '<button type="button" class="step" data-step="-1" aria-label="-">−</button>' +
      '<input class="qty-input" inputmode="decimal" value="' + esc(formatQuantity(l.qty)) + '" aria-label="qty">' +
      '<button type="button" class="step" data-step="1" aria-label="+">+</button></div>' +
      '<div class="amount">' + esc(formatMoney(l.qty * price)) +
      '<span class="unit">' + esc(formatMoney(price)) + (l.unit ? ' / ' + esc(l.unit) : '') + '</span></div>' +
      '<button type="button" class="remove" data-remove aria-label="remove">×</button></div>';
  }
  els.lines.innerHTML = html;
  els.linesEmpty.hidden = state.lines.length > 0;
  els.subtotal.textContent = formatMoney(tot.subtotal);
  els.discountRow.hidden = !(tot.applied > 0);
  els.discount.textContent = '-' + formatMoney(tot.applied);
  els.discountLabel.textContent = tot.applied > 0 && tot.auto >= tot.manual
    ? t('客户折扣') + ' ' + formatQuantity(tot.rate) + '%'
    : t('手动折扣');
  els.count.textContent = formatQuantity(tot.count);
  els.total.textContent = formatMoney(tot.total);
  els.payAmount.textContent = formatMoney(tot.total);
  if (state.lastKey) scheduleScroll();
  scheduleSave();
  if (isOpen('dlg-pay')) refreshPay();
}

// Scrolling the new line into view needs a layout; it waits for the frame that paints the
// cart anyway instead of forcing one in the middle of a scan.
let scrollPending = false;
function scheduleScroll() {
  if (scrollPending) return;
  scrollPending = true;
  requestAnimationFrame(() => {
    scrollPending = false;
    const node = els.lines.querySelector('.pos-line.flash');
    if (!node) return;
    if (node.scrollIntoViewIfNeeded) node.scrollIntoViewIfNeeded(false);
    else node.scrollIntoView({ block: 'nearest' });
  });
}

export function customerTypeLabel(type) {
  if (type === 'vip') return t('VIP 客户');
  if (type === 'wholesale') return t('批发客户');
  return t('普通客户');
}

export function renderCustomer() {
  const c = state.customer;
  if (!c) {
    els.customerName.textContent = t('散客');
    els.customerMeta.textContent = t('选择客户');
    els.customerClear.hidden = true;
    return;
  }
  els.customerName.textContent = c.name || ('#' + c.id);
  const meta = [customerTypeLabel(c.type)];
  if (c.nif) meta.push('NIF ' + c.nif);
  const rate = customerRate();
  if (rate) meta.push(t('折扣') + ' ' + formatQuantity(rate) + '%');
  els.customerMeta.textContent = meta.join(' · ');
  els.customerClear.hidden = false;
}

// The document types this cashier may issue: the page shows a button for each.
export function allowedDocs() {
  return Array.from(document.querySelectorAll('#pos-doctypes .pos-doctype'), (b) => b.dataset.doc);
}

export function defaultDoc() {
  const list = allowedDocs();
  return list.indexOf('talao') !== -1 ? 'talao' : (list[0] || 'talao');
}

export function renderDocType() {
  document.querySelectorAll('#pos-doctypes .pos-doctype').forEach((b) => {
    const on = b.dataset.doc === state.docType;
    b.classList.toggle('active', on);
    b.setAttribute('aria-checked', on ? 'true' : 'false');
  });
  root.querySelector('#pos-btn-pay .label').textContent = state.docType === 'orcamento' ? t('开预算单') : t('收款');
}

// ---------------------------------------------------------------- operations

export function findLine(key) {
  return state.lines.find((l) => l.key === key) || null;
}

export function addItem(product, variant, qty, opts = {}) {
  const key = product.id + ':' + (variant ? variant.id : 0);
  const i = state.lines.findIndex((l) => l.key === key);
  if (i !== -1) {
    const line = state.lines[i];
    line.qty = Math.round((line.qty + qty) * 1000) / 1000;
    // The line moves to the bottom, where the cashier's eye is.
    state.lines.splice(i, 1);
    state.lines.push(line);
  } else {
    const price = variant && variant.price ? variant.price : product.price;
    state.lines.push({
      key, product_id: product.id, variant_id: variant ? variant.id : 0,
      name: product.display || product.name, variant: variant ? variant.label : '',
      unit: product.unit || '', price, qty, weight: product.weight_item ? 1 : 0
    });
  }
  state.lastKey = key;
  renderCart();
  if (!opts.silent) beep();
}

// Picks what a product needs before it goes into the cart: a variant, or a weight.
export function chooseProduct(product) {
  if (product.has_variants) {
    const list = variantsByProduct.get(product.id) || [];
    if (!list.length) {
      toast(t('该商品没有可售的规格'), 'error');
      return;
    }
    openVariantPicker(product, list);
    return;
  }
  if (product.weight_item) {
    openWeight(product, null);
    return;
  }
  addItem(product, null, 1);
}

// A barcode of the embedded catalogue goes into the cart; false when the page does not know it.
export function scanCode(code) {
  const hit = byBarcode.get(code);
  if (!hit) return false;
  if (hit.variant) {
    if (hit.product.weight_item) openWeight(hit.product, hit.variant);
    else addItem(hit.product, hit.variant, 1);
  } else {
    chooseProduct(hit.product);
  }
  return true;
}

export function setQty(key, qty) {
  const line = findLine(key);
  if (!line) return;
  if (!(qty > 0)) {
    removeLine(key);
    return;
  }
  line.qty = Math.round(qty * 1000) / 1000;
  state.lastKey = null;
  renderCart();
}

export function removeLine(key) {
  state.lines = state.lines.filter((l) => l.key !== key);
  state.lastKey = null;
  renderCart();
}

export function clearSale() {
  state.lines = [];
  state.customer = null;
  state.discount = 0;
  state.docType = defaultDoc();
  state.lastKey = null;
  renderCustomer();
  renderDocType();
  renderCart();
}

let audio = null;
function beep() {
  try {
    if (!audio) audio = new (window.AudioContext || window.webkitAudioContext)();
    if (audio.state !== 'running') return;
    const o = audio.createOscillator();
    const g = audio.createGain();
    o.frequency.value = 1760;
    g.gain.value = 0.04;
    o.connect(g); g.connect(audio.destination);
    o.start(); o.stop(audio.currentTime + 0.05);
  } catch (e) { /* no sound on this machine */ }
}

export function initCart() {
  els.lines.addEventListener('click', (e) => {
    const row = e.target.closest('.pos-line');
    if (!row) return;
    const key = row.dataset.key;
    const line = findLine(key);
    if (!line) return;
    if (e.target.closest('[data-remove]')) {
      removeLine(key);
      return;
    }
    const step = e.target.closest('[data-step]');
    if (step) setQty(key, line.qty + toNumber(step.dataset.step));
  });

  els.lines.addEventListener('change', (e) => {
    if (!e.target.classList.contains('qty-input')) return;
    const key = e.target.closest('.pos-line').dataset.key;
    const q = parseQuantity(e.target.value);
    if (q == null) {
      toast(t('请输入有效的数量'), 'error');
      renderCart();
      return;
    }
    setQty(key, q);
  });

  els.lines.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target.classList.contains('qty-input')) {
      e.preventDefault();
      e.target.blur();
    }
  });

  els.lines.addEventListener('focusin', (e) => {
    if (e.target.classList.contains('qty-input')) e.target.select();
  });

  document.getElementById('pos-doctypes').addEventListener('click', (e) => {
    const b = e.target.closest('.pos-doctype');
    if (!b) return;
    state.docType = b.dataset.doc;
    renderDocType();
    saveCart();
  });
}
