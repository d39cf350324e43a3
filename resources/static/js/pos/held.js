// Held carts: a sale parked on the server, listed, resumed at this or another till, or deleted.
import { api, t, toast } from '../app.js';
import { formatMoney, toNumber } from '../numbers.js';
import { clearSale, renderCart, renderCustomer } from './cart.js';
import { closeModal, confirmBox, openModal } from './dialogs.js';
import { customerById, mergeCustomers } from './customers.js';
import { $, els, esc, productById, state, variantById } from './page.js';

// Resolves with whether the cart was parked.
export async function holdCart() {
  if (state.busy) return false;
  if (!state.lines.length) {
    toast(t('购物车为空'), 'error');
    return false;
  }
  const body = {
    cart: state.lines.map((l) => ({
      product_id: l.product_id, variant_id: l.variant_id, qty: l.qty, price: l.price,
      name: l.name, variant: l.variant, unit: l.unit, weight: l.weight
    })),
    customer_id: state.customer ? state.customer.id : 0,
    discount: toNumber(state.discount),
    terminal_id: state.terminalId
  };
  state.busy = true;
  let answer;
  try {
    answer = await api('/api/pos/suspend', body);
  } catch (err) {
    return false;
  } finally {
    state.busy = false;
  }
  clearSale();
  toast(t('已挂单') + ' #' + answer.id, 'ok');
  refreshHeldCount();
  return true;
}

export function openHeld() {
  $('dlg-held-list').innerHTML = '<div class="pos-muted pad">' + esc(t('正在加载…')) + '</div>';
  openModal('dlg-held');
  loadHeld();
}

async function loadHeld() {
  const list = $('dlg-held-list');
  let rows;
  try {
    rows = await api('/api/pos/suspended', undefined, { quiet: true });
  } catch (err) {
    list.innerHTML = '<div class="pos-verify bad">' + esc(err.message) + '</div>';
    return;
  }
  rows = Array.isArray(rows) ? rows : [];
  setHeldCount(rows.length);
  if (!rows.length) {
    list.innerHTML = '<div class="pos-muted pad">' + esc(t('没有挂起的购物车')) + '</div>';
    return;
  }
  list.innerHTML = rows.map((r, i) => (
    '<div class="pos-held-row" data-cart="' + esc(r.id) + '">' +
    '<span class="no">#' + esc(r.id) + '</span>' +
    '<span class="who">' + esc(r.customer_name || t('散客')) + '<small>' + esc(r.created_at || '') + '</small></span>' +
    '<span class="items">' + esc(r.item_count) + ' ' + esc(t('行商品')) + '</span>' +
    // The held total counts the manual discount but not the customer's, which the till applies on resuming.
    '<span class="sum">' + esc(formatMoney(toNumber(r.total))) +
    (r.customer_name ? '<small>' + esc(t('未含客户折扣')) + '</small>' : '') + '</span>' +
    '<button type="button" class="pos-btn primary" data-resume>' + esc(t('恢复')) + (i < 9 ? ' <kbd>' + (i + 1) + '</kbd>' : '') + '</button>' +
    '<button type="button" class="pos-btn danger" data-delete>' + esc(t('删除')) + '</button></div>')).join('');
  const first = list.querySelector('[data-resume]');
  if (first) first.focus();
}

// The lines of a held cart as the cart keeps them; the page's catalogue names what it knows.
function cartLinesOf(saved) {
  const lines = [];
  for (const el of saved || []) {
    const pid = parseInt(el.product_id, 10);
    const vid = parseInt(el.variant_id, 10) || 0;
    const p = productById.get(pid);
    const v = vid ? variantById.get(vid) : null;
    const key = pid + ':' + vid;
    const existing = lines.find((l) => l.key === key);
    if (existing) { existing.qty += toNumber(el.qty); continue; }
    lines.push({
      key, product_id: pid, variant_id: vid,
      name: p ? p.display : String(el.name || ('#' + pid)),
      variant: v ? v.label : String(el.variant || ''),
      unit: p ? (p.unit || '') : String(el.unit || ''),
      price: toNumber(el.price), qty: toNumber(el.qty), weight: p ? p.weight_item : (el.weight ? 1 : 0)
    });
  }
  return lines;
}

export async function resumeCart(id) {
  try {
    // A cart in progress is parked first, so resuming never throws away a sale.
    if (state.lines.length && !(await holdCart())) return;
    const answer = await api('/api/pos/resume/' + encodeURIComponent(id), {});
    state.lines = cartLinesOf(answer.cart);
    state.discount = toNumber(answer.discount);
    state.customer = null;
    if (answer.customer) {
      mergeCustomers([answer.customer]);
      state.customer = customerById(answer.customer.id);
    }
    state.lastKey = null;
    closeModal('dlg-held');
    renderCustomer();
    renderCart();
    refreshHeldCount();
    toast(t('已恢复挂单') + ' #' + id, 'ok');
  } catch (err) {
    loadHeld();
  }
}

function setHeldCount(n) {
  els.heldCount.hidden = !n;
  els.heldCount.textContent = n;
}

export async function refreshHeldCount() {
  try {
    const rows = await api('/api/pos/suspended', undefined, { quiet: true });
    setHeldCount(Array.isArray(rows) ? rows.length : 0);
  } catch (err) { /* the badge stays */ }
}

export function initHeld() {
  $('dlg-held-list').addEventListener('click', async (e) => {
    const row = e.target.closest('[data-cart]');
    if (!row) return;
    const id = row.dataset.cart;
    if (e.target.closest('[data-resume]')) {
      resumeCart(id);
      return;
    }
    if (!e.target.closest('[data-delete]')) return;
    if (!(await confirmBox(t('删除挂起的购物车') + ' #' + id + '?'))) return;
    try {
      await api('/api/pos/suspended/' + encodeURIComponent(id) + '/delete', {});
    } catch (err) {
      return;
    }
    toast(t('已删除') + ' #' + id, 'ok');
    loadHeld();
  });
}
