// The sales register: conversion of a slip (customer picked or NIF and name typed, verified before
// sending), void, delete, mark uploaded and credit note, each confirmed first; the server's
// refusals are shown in the page's language.
(function () {
  'use strict';
  const lojix = window.lojix;
  // The page's own texts, written in the template so that they are translated with it.
  const texts = {};
  for (const span of document.querySelectorAll('#sales-texts [data-text]')) texts[span.dataset.text] = span.textContent;
  const CJK = /[\u4e00-\u9fff]/;
  let sortedKeys = null;

  // A server message in the page's language: the exact entry, else its known pieces replaced
  // (messages such as the verification refusal end with a text of their own).
  function tText(text) {
    text = String(text == null ? '' : text);
    const dict = lojix.dict || {};
    if (typeof dict[text] === 'string') return dict[text];
    if (!CJK.test(text)) return text;
    if (!sortedKeys) {
      sortedKeys = Object.keys(dict).filter((k) => Array.from(k).length >= 2);
      sortedKeys.sort((a, b) => Array.from(b).length - Array.from(a).length);
    }
    for (const key of sortedKeys) if (text.indexOf(key) !== -1) text = text.split(key).join(dict[key]);
    return text;
  }

  async function post(url, body) {
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify(body || {}),
    });
    let data = null;
    try { data = await response.json(); } catch (e) { data = null; }
    if (!response.ok || !data || data.ok === false) {
      const message = data && data.error ? tText(data.error) : texts.failed + ' (' + response.status + ')';
      throw new Error(message);
    }
    return data;
  }

  const confirmDialog = document.getElementById('confirm-dialog');
  function confirmAction(text) {
    return new Promise((resolve) => {
      document.getElementById('confirm-text').textContent = text;
      confirmDialog.returnValue = '';
      confirmDialog.addEventListener('close', () => resolve(confirmDialog.returnValue === 'ok'), { once: true });
      confirmDialog.showModal();
    });
  }

  const ACTIONS = {
    void: { question: texts.void, done: (a) => a.voided },
    delete: { question: texts.delete, done: (a) => a.deleted },
    'mark-uploaded': { question: texts.mark, done: () => '' },
    'credit-note': { question: texts.credit, done: (a) => a.nc_no },
  };

  async function runAction(row, action) {
    const spec = ACTIONS[action];
    if (!(await confirmAction(spec.question + ' ' + row.dataset.receiptNo))) return;
    try {
      const answer = await post('/api/sales/' + row.dataset.saleId + '/' + action);
      lojix.toast(texts.done + ' ' + (spec.done(answer) || ''), 'ok');
      setTimeout(() => window.location.reload(), 600);
    } catch (error) {
      lojix.toast(error.message, 'error');
    }
  }

  // Conversion.
  const dialog = document.getElementById('convert-dialog');
  const form = document.getElementById('convert-form');
  const picker = document.getElementById('convert-customer');
  const nifInput = document.getElementById('convert-nif');
  const nameInput = document.getElementById('convert-name');
  const verifyBox = document.getElementById('convert-verify');
  let convertRow = null;

  function showVerify(message, good) {
    verifyBox.textContent = message;
    verifyBox.className = 'sales-verify' + (message ? (good ? ' ok' : ' bad') : '');
  }

  function chosenCustomer() {
    const option = picker.selectedOptions[0];
    if (option && option.value) return { nif: option.dataset.nif || '', name: option.dataset.name || '' };
    return { nif: nifInput.value.trim(), name: nameInput.value.trim() };
  }

  // The same check the server makes, asked first so the cashier sees why before sending.
  async function verify() {
    const customer = chosenCustomer();
    if (!customer.nif && !customer.name) {
      showVerify(texts.needCustomer, false);
      return false;
    }
    const query = '?nif=' + encodeURIComponent(customer.nif) + '&name=' + encodeURIComponent(customer.name);
    try {
      const response = await fetch('/api/nif-lookup' + query, { credentials: 'same-origin' });
      const answer = await response.json();
      if (!answer.ok) {
        showVerify(tText(answer.error), false);
        return false;
      }
      showVerify(tText(answer.message), answer.verified);
      return answer.verified;
    } catch (error) {
      showVerify(texts.network, false);
      return false;
    }
  }

  picker.addEventListener('change', () => {
    const manual = !picker.value;
    nifInput.disabled = !manual;
    nameInput.disabled = !manual;
    const customer = chosenCustomer();
    if (!manual) {
      nifInput.value = customer.nif;
      nameInput.value = customer.name;
    }
    showVerify('', true);
  });
  for (const input of [nifInput, nameInput]) input.addEventListener('input', () => showVerify('', true));
  document.getElementById('convert-check').addEventListener('click', verify);
  document.getElementById('convert-cancel').addEventListener('click', () => dialog.close());

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!(await verify())) return;
    const body = { to_type: document.getElementById('convert-type').value };
    if (picker.value) {
      body.customer_id = Number(picker.value);
    } else {
      body.nif = nifInput.value.trim();
      body.customer_name = nameInput.value.trim();
    }
    const submit = document.getElementById('convert-submit');
    submit.disabled = true;
    try {
      const answer = await post('/api/sales/' + convertRow.dataset.saleId + '/convert', body);
      dialog.close();
      lojix.toast(texts.converted + ' ' + answer.receipt_no, 'ok');
      setTimeout(() => window.location.reload(), 600);
    } catch (error) {
      showVerify(error.message, false);
    } finally {
      submit.disabled = false;
    }
  });

  function openConvert(row) {
    convertRow = row;
    document.getElementById('convert-number').textContent = row.dataset.receiptNo;
    picker.value = '';
    nifInput.value = '';
    nameInput.value = '';
    nifInput.disabled = false;
    nameInput.disabled = false;
    showVerify('', true);
    dialog.showModal();
  }

  document.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button) return;
    const row = button.closest('tr[data-sale-id]');
    if (!row) return;
    if (button.dataset.action === 'convert') openConvert(row);
    else runAction(row, button.dataset.action);
  });
})();
