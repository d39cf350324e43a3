// The customer of the sale: search (the page's list, then the server), creation at the till and
// the NIF + name verification.
import { api, t, tText, toast } from '../app.js';
import { customerTypeLabel, renderCart, renderCustomer } from './cart.js';
import { closeModal, openModal } from './dialogs.js';
import { $, CUSTOMERS, customerRow, els, esc, state } from './page.js';

export function openCustomers() {
  const q = $('dlg-customer-q');
  q.value = '';
  $('dlg-customer-verify').hidden = true;
  $('dlg-customer-form').reset();
  renderCustomerList([]);
  openModal('dlg-customer');
  q.focus();
}

function localCustomers(query) {
  const q = query.toLowerCase();
  const out = [];
  for (const c of CUSTOMERS) {
    if (out.length >= 30) break;
    if ((c.name || '').toLowerCase().indexOf(q) !== -1 || (c.nif || '').indexOf(q) !== -1 ||
        (c.phone || '').toLowerCase().indexOf(q) !== -1) out.push(c);
  }
  return out;
}

function renderCustomerList(list, q) {
  const box = $('dlg-customer-list');
  if (!list.length) {
    box.innerHTML = '<div class="pos-muted pad">' + esc(q ? t('没有找到客户') : t('输入姓名、NIF 或电话查找客户')) + '</div>';
    return;
  }
  box.innerHTML = list.map((c) => (
    '<button type="button" class="pos-customer-row" data-customer="' + c.id + '">' +
    '<span class="name">' + esc(c.name) + '</span>' +
    '<span class="meta">' + esc([customerTypeLabel(c.type), c.nif ? 'NIF ' + c.nif : '', c.phone].filter(Boolean).join(' · ')) + '</span>' +
    '</button>')).join('');
}

// Rows from the server join (or replace) the page's list.
export function mergeCustomers(list) {
  for (const row of list) {
    const c = customerRow(row);
    const i = CUSTOMERS.findIndex((x) => x.id === c.id);
    if (i === -1) CUSTOMERS.push(c);
    else CUSTOMERS[i] = c;
  }
}

export function customerById(id) {
  const wanted = parseInt(id, 10);
  return CUSTOMERS.find((c) => c.id === wanted) || null;
}

function selectCustomer(c) {
  state.customer = c;
  state.formalCustomer = null;
  closeModal('dlg-customer');
  renderCustomer();
  renderCart();
  toast(t('已选择客户') + ': ' + c.name, 'ok');
}

function showVerify(box, kind, text) {
  box.hidden = false;
  box.className = 'pos-verify ' + kind;
  box.textContent = text;
}

// Asks the server whether NIF and name match the customer file; the answer shows in `box`.
// Resolves with the answer, or null when the NIF is malformed or the call failed.
export async function nifLookup(nifGiven, name, box) {
  const nif = String(nifGiven || '').trim();
  if (!/^\d{9}$/.test(nif)) {
    showVerify(box, 'bad', t('NIF 应为 9 位数字'));
    return null;
  }
  try {
    const answer = await api('/api/nif-lookup?nif=' + encodeURIComponent(nif) + '&name=' +
      encodeURIComponent(String(name || '').trim()), undefined, { quiet: true });
    showVerify(box, answer.verified ? 'ok' : 'warn', tText(answer.message || ''));
    if (answer.customer) mergeCustomers([answer.customer]);
    return answer;
  } catch (err) {
    showVerify(box, 'bad', err.message);
    return null;
  }
}

let customerSearchTimer = 0;

export function initCustomers() {
  $('dlg-customer-q').addEventListener('input', (e) => {
    const q = e.target.value.trim();
    clearTimeout(customerSearchTimer);
    if (!q) { renderCustomerList([]); return; }
    renderCustomerList(localCustomers(q), q);
    // Customers created at another till since this page loaded come from the server.
    customerSearchTimer = setTimeout(async () => {
      let rows;
      try {
        rows = await api('/api/customers/search?q=' + encodeURIComponent(q), undefined, { quiet: true });
      } catch (err) {
        return;   // the local list stays
      }
      if (!Array.isArray(rows) || $('dlg-customer-q').value.trim() !== q) return;
      mergeCustomers(rows);
      renderCustomerList(localCustomers(q), q);
    }, 250);
  });

  $('dlg-customer-list').addEventListener('click', (e) => {
    const b = e.target.closest('[data-customer]');
    if (!b) return;
    const c = customerById(b.dataset.customer);
    if (c) selectCustomer(c);
  });

  $('dlg-customer-lookup').addEventListener('click', async () => {
    const form = $('dlg-customer-form');
    const answer = await nifLookup(form.nif.value, form.name.value, $('dlg-customer-verify'));
    if (!answer || !answer.customer) return;
    const c = answer.customer;
    if (!form.name.value.trim()) form.name.value = c.name || '';
    if (!form.phone.value.trim()) form.phone.value = c.phone || '';
    mergeCustomers([c]);
    renderCustomerList(CUSTOMERS.filter((x) => x.id === parseInt(c.id, 10)), c.nif);
    $('dlg-customer-list').scrollTop = 0;
  });

  $('dlg-customer-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const form = e.currentTarget;
    const body = {
      name: form.name.value.trim(), nif: form.nif.value.trim(), phone: form.phone.value.trim(), type: form.type.value
    };
    if (!body.name) {
      toast(t('客户名称必填'), 'error');
      form.name.focus();
      return;
    }
    let answer;
    try {
      answer = await api('/api/customers/create', body);
    } catch (err) {
      return;   // the message is shown
    }
    mergeCustomers([answer.customer]);
    selectCustomer(customerById(answer.customer.id));
  });

  els.customerClear.addEventListener('click', () => {
    state.customer = null;
    state.formalCustomer = null;
    renderCustomer();
    renderCart();
  });
}
