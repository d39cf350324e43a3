// The till's dialogs: a stack of open windows (Esc closes the top one, the focus returns where it
// was), the confirmation box and the on-screen keypads.
import { $ } from './page.js';

const modalStack = [];

export function openModal(id, onClose) {
  const m = $(id);
  if (modalStack.some((e) => e.el === m)) return m;
  m.hidden = false;
  modalStack.push({ el: m, onClose, focus: document.activeElement });
  return m;
}

export function closeModal(id) {
  const m = id ? $(id) : (modalStack.length ? modalStack[modalStack.length - 1].el : null);
  if (!m) return;
  for (let i = modalStack.length - 1; i >= 0; i--) {
    if (modalStack[i].el !== m) continue;
    const entry = modalStack.splice(i, 1)[0];
    m.hidden = true;
    if (entry.onClose) entry.onClose();
    if (!modalStack.length && entry.focus && entry.focus.focus && document.body.contains(entry.focus)) {
      if (entry.focus !== document.body) entry.focus.focus();
    }
    return;
  }
}

export function topModal() { return modalStack.length ? modalStack[modalStack.length - 1].el.id : null; }
export function isOpen(id) { return modalStack.some((e) => e.el.id === id); }

let confirmResolve = null;
// Resolves with true (confirmed) or false (cancelled, closed).
export function confirmBox(text) {
  return new Promise((resolve) => {
    $('dlg-confirm-text').textContent = text;
    confirmResolve = resolve;
    openModal('dlg-confirm', () => {
      if (confirmResolve) { const r = confirmResolve; confirmResolve = null; r(false); }
    });
    $('dlg-confirm-ok').focus();
  });
}

export function initDialogs() {
  document.querySelectorAll('.pos-modal').forEach((m) => {
    m.addEventListener('click', (e) => {
      if (e.target === m || e.target.closest('[data-close]')) closeModal(m.id);
    });
  });

  $('dlg-confirm-ok').addEventListener('click', () => {
    const r = confirmResolve;
    confirmResolve = null;
    closeModal('dlg-confirm');
    if (r) r(true);
  });

  // On-screen keypads for touch tills.
  document.querySelectorAll('.pos-keypad').forEach((pad) => {
    const keys = ['7', '8', '9', '4', '5', '6', '1', '2', '3', '0', '.', '⌫'];
    pad.innerHTML = keys.map((k) => '<button type="button" class="pos-key" data-key="' + k + '">' + k + '</button>').join('');
    pad.addEventListener('click', (e) => {
      const b = e.target.closest('.pos-key');
      if (!b) return;
      const input = $(pad.dataset.target);
      if (b.dataset.key === '⌫') input.value = input.value.slice(0, -1);
      else input.value += b.dataset.key;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.focus();
    });
  });
}
