// Dialogs that complete an item or the sale before it goes on: the variant picker, the weight
// of weighed goods and the manual discount.
import { t, toast } from '../app.js';
import { formatMoney, parseMoney, parseQuantity, round2, toNumber } from '../numbers.js';
import { addItem, renderCart } from './cart.js';
import { closeModal, openModal } from './dialogs.js';
import { $, CONFIG, esc, productById, productFromVariant, state, variantById } from './page.js';
import { totals } from './pricing.js';

// ---------------------------------------------------------------- variant picker

export function openVariantPicker(product, list) {
  $('dlg-variant-title').textContent = product.display + ' · ' + t('选择规格');
  $('dlg-variant-list').innerHTML = list.map((v, i) => (
    '<button type="button" class="pos-variant" data-variant="' + v.id + '">' +
    '<span class="name">' + esc(v.label) + '</span>' +
    '<span class="price">' + esc(formatMoney(v.price || product.price)) + '</span>' +
    (i < 9 ? '<kbd>' + (i + 1) + '</kbd>' : '') + '</button>')).join('');
  $('dlg-variant-list').dataset.product = product.id;
  openModal('dlg-variant');
  const first = $('dlg-variant-list').querySelector('button');
  if (first) first.focus();
}

export function pickVariant(id) {
  const v = variantById.get(id);
  if (!v) return;
  const p = productById.get(v.product_id) || productFromVariant(v);
  closeModal('dlg-variant');
  if (p.weight_item) openWeight(p, v);
  else addItem(p, v, 1);
}

// ---------------------------------------------------------------- weight

let weighing = null;
export function openWeight(product, variant) {
  weighing = { product, variant };
  $('dlg-weight-name').textContent = product.display + (variant ? ' · ' + variant.label : '');
  $('dlg-weight-unit').textContent = product.unit || 'kg';
  const input = $('dlg-weight-input');
  input.value = '';
  updateWeightPrice();
  openModal('dlg-weight', () => { weighing = null; });
  input.focus();
}

function updateWeightPrice() {
  if (!weighing) return;
  const w = parseQuantity($('dlg-weight-input').value);
  const price = weighing.variant && weighing.variant.price ? weighing.variant.price : weighing.product.price;
  $('dlg-weight-price').textContent = formatMoney(price) + ' / ' + (weighing.product.unit || 'kg') +
    (w && w > 0 ? '  →  ' + formatMoney(w * price) + ' CVE' : '');
}

export function confirmWeight() {
  if (!weighing) return;
  const w = parseQuantity($('dlg-weight-input').value);
  if (w == null || !(w > 0)) {
    toast(t('请输入重量'), 'error');
    $('dlg-weight-input').focus();
    return;
  }
  const item = weighing;
  closeModal('dlg-weight');
  addItem(item.product, item.variant, Math.round(w * 1000) / 1000);
}

// ---------------------------------------------------------------- manual discount

export function openDiscount() {
  if (!CONFIG.permDiscount) {
    toast(t('没有折扣权限'), 'error');
    return;
  }
  if (!state.lines.length) {
    toast(t('购物车为空'), 'error');
    return;
  }
  const input = $('dlg-discount-input');
  input.value = state.discount ? String(state.discount) : '';
  input.dispatchEvent(new Event('input', { bubbles: true }));
  openModal('dlg-discount');
  input.focus();
  input.select();
}

export function confirmDiscount() {
  const text = $('dlg-discount-input').value;
  const value = text.trim() === '' ? 0 : parseMoney(text);
  if (value == null || value < 0) {
    toast(t('请输入有效的金额'), 'error');
    return;
  }
  state.discount = round2(value);
  closeModal('dlg-discount');
  renderCart();
}

export function initEntry() {
  $('dlg-variant-list').addEventListener('click', (e) => {
    const b = e.target.closest('[data-variant]');
    if (b) pickVariant(parseInt(b.dataset.variant, 10));
  });
  $('dlg-weight-input').addEventListener('input', updateWeightPrice);
  $('dlg-weight-ok').addEventListener('click', confirmWeight);
  $('dlg-discount-quick').addEventListener('click', (e) => {
    const b = e.target.closest('[data-pct]');
    if (!b) return;
    const pct = toNumber(b.dataset.pct);
    const input = $('dlg-discount-input');
    input.value = pct ? String(round2(totals().subtotal * pct / 100)) : '';
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  $('dlg-discount-ok').addEventListener('click', confirmDiscount);
}
