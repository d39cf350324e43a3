// The till: catalogue grid, barcode scanner, cart, customer, payments, held carts and shifts.
// This module starts the page; each part lives in its own module beside it.
import { t, toast } from '../app.js';
import {
  allowedDocs, clearSale, defaultDoc, initCart, renderCart, renderCustomer, renderDocType, restoreCart, scanCode,
} from './cart.js';
import { initCheckout, startPay } from './checkout.js';
import { initCustomers, openCustomers } from './customers.js';
import { confirmBox, initDialogs } from './dialogs.js';
import { initEntry, openDiscount } from './entry.js';
import { holdCart, initHeld, openHeld, refreshHeldCount } from './held.js';
import { $, CONFIG, els, root, state } from './page.js';
import { totals } from './pricing.js';
import { initKeyboard } from './scanner.js';
import { buildGrid, filterGrid, initSearch } from './search.js';
import { initShifts, openShift, refreshShift, setupTerminal } from './shifts.js';

async function newSale() {
  if (!state.lines.length && !state.customer && !state.discount) {
    clearSale();
    els.search.focus();
    return;
  }
  if (await confirmBox(t('清空当前购物车，开始新的一单？'))) {
    clearSale();
    toast(t('已开始新单'), 'ok');
  }
}

const ACTIONS = {
  pay: startPay, hold: holdCart, held: openHeld, discount: openDiscount, new: newSale,
  customer: openCustomers, shift: openShift
};
function runAction(action) {
  if (ACTIONS[action]) ACTIONS[action]();
}

function tick() {
  const d = new Date();
  const pad = (n) => (n < 10 ? '0' : '') + n;
  $('pos-clock').textContent = pad(d.getHours()) + ':' + pad(d.getMinutes());
}

function start() {
  initDialogs();
  initEntry();
  initCustomers();
  initCheckout();
  initHeld();
  initShifts();
  initSearch();
  initCart();
  initKeyboard(runAction);
  root.addEventListener('click', (e) => {
    const b = e.target.closest('[data-action]');
    if (b && root.contains(b)) runAction(b.dataset.action);
  });

  setupTerminal();
  buildGrid();
  filterGrid();
  restoreCart();
  if (allowedDocs().indexOf(state.docType) === -1) state.docType = defaultDoc();
  renderCustomer();
  renderDocType();
  renderCart();
  refreshShift();
  refreshHeldCount();
  tick();
  setInterval(tick, 15000);
  setInterval(() => { if (!state.busy) refreshShift(); }, 60000);
  if (!allowedDocs().length) {
    $('pos-btn-pay').disabled = true;
    toast(t('没有开票权限，无法收款'), 'error');
  }
  if (!CONFIG.permDiscount) $('pos-btn-discount').classList.add('locked');

  // Measurements and tests read the till's state through this handle.
  window.lojixPos = {
    state,
    totals,
    scan: scanCode,
    terminalId: () => state.terminalId
  };
}

if (root) start();
