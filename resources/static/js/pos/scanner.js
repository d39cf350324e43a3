// The keyboard of the till: the barcode scanner, the function keys and the keys of the dialogs.
//
// A scanner types a code in a burst of keys and ends it with Enter. A burst is recognised by
// the gap between keys, so a scan works wherever the focus is, even in a text field: the
// characters it left there are taken out again. Keys typed outside any field are held back;
// when they come slowly (a person typing), they move to the search box, where Enter takes them.
import { removeLine, setQty } from './cart.js';
import { confirmFormal, confirmPay } from './checkout.js';
import { closeModal, topModal } from './dialogs.js';
import { confirmDiscount, confirmWeight, pickVariant } from './entry.js';
import { resumeCart } from './held.js';
import { $, byBarcode, els, state } from './page.js';
import { clearSearch, lookupCode } from './search.js';

// Scanners differ: the gaps between their keys vary between about 20 and 60 ms.
const BURST_GAP_MS = 90;     // the longest gap between two keys of one scan
const BURST_MEAN_MS = 70;    // the longest mean gap of a scan, its Enter included
const HUMAN_GAP_MS = 100;    // held keys followed by a pause this long were typed by a person
const DIGITS = /^\d+$/;
const scan = { text: '', first: 0, last: 0, target: null, before: null, held: false, timer: 0 };

export function editable(el) {
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable);
}

// The held keys (and `extra`) move into the search box, which has the focus from then on.
function releaseToSearch(extra = '') {
  clearTimeout(scan.timer);
  scan.held = false;
  scan.text += extra;
  els.search.focus();
  els.search.value = scan.text;
  els.search.dispatchEvent(new Event('input', { bubbles: true }));
  scan.target = els.search;
  scan.before = { value: '', start: 0, end: 0 };
}

function restoreField(target, before) {
  if (!target || !before || !editable(target)) return;
  target.value = before.value;
  try { target.setSelectionRange(before.start, before.end); } catch (e) { /* not a text field */ }
  target.dispatchEvent(new Event('input', { bubbles: true }));
}

// True when the key was the scanner's and is taken care of.
function scanKeydown(e) {
  // The time the key was pressed, not the time it is handled: a busy page handles keys late and
  // in a bunch, which must not turn typing into a scan or a scan into typing.
  const now = e.timeStamp || performance.now();
  if (e.ctrlKey || e.altKey || e.metaKey) return false;
  if (e.key && e.key.length === 1 && /[0-9A-Za-z\-.]/.test(e.key)) {
    const gap = now - scan.last;
    if (scan.held && gap > HUMAN_GAP_MS) {
      // A person typing with no field focused: what was held and this key go to the search box.
      e.preventDefault();
      releaseToSearch(e.key);
      scan.last = now;
      return true;
    }
    if (!scan.held && (gap > BURST_GAP_MS || !scan.text)) {
      scan.text = '';
      scan.first = now;
      scan.target = e.target;
      scan.before = editable(e.target) && e.target.tagName !== 'SELECT'
        ? { value: e.target.value, start: e.target.selectionStart, end: e.target.selectionEnd } : null;
      scan.held = !editable(e.target) && !topModal() && /[0-9A-Za-z]/.test(e.key);
    }
    scan.last = now;
    scan.text += e.key;
    if (!scan.held) return false;
    e.preventDefault();
    clearTimeout(scan.timer);
    scan.timer = setTimeout(() => { if (scan.held) releaseToSearch(); }, HUMAN_GAP_MS);
    return true;
  }
  if (e.key === 'Enter') {
    const text = scan.text;
    const held = scan.held;
    clearTimeout(scan.timer);
    // In a dialog's field (cash tendered, a weight) a short quick entry is an amount, not a
    // code: only a burst as long as a retail barcode counts as a scan there.
    const shortest = editable(e.target) && e.target.closest('.pos-modal') ? 8 : 4;
    const fast = held || (text.length >= shortest && now - scan.last <= BURST_GAP_MS &&
      (now - scan.first) / text.length <= BURST_MEAN_MS);
    const target = scan.target;
    const before = scan.before;
    scan.text = '';
    scan.held = false;
    if (!fast || !text) return false;
    // A scan is never the Enter of a dialog.
    e.preventDefault();
    e.stopPropagation();
    if (!byBarcode.has(text) && !DIGITS.test(text) && (held || e.target === els.search)) {
      // Quick typing of a name: the search box answers it.
      if (held) {
        scan.text = text;
        releaseToSearch();
        scan.text = '';
      }
      els.search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      return true;
    }
    restoreField(target, before);
    if (topModal() === 'dlg-done') closeModal('dlg-done');
    // The page's catalogue, then the server (products beyond the embedded ones), else "not found".
    lookupCode(text);
    return true;
  }
  if (scan.held && e.key === 'Backspace') {
    e.preventDefault();
    scan.text = scan.text.slice(0, -1);
    return true;
  }
  return false;
}

const SHORTCUTS = { F2: 'pay', F4: 'hold', F6: 'held', F7: 'discount', F8: 'new', F9: 'customer' };

// The primary button of each dialog, which Enter presses.
const ENTER_ACTIONS = {
  'dlg-weight': confirmWeight, 'dlg-discount': confirmDiscount, 'dlg-pay': confirmPay,
  'dlg-formal': confirmFormal, 'dlg-done': () => $('dlg-done-ok').click(),
  'dlg-confirm': () => $('dlg-confirm-ok').click(),
  'dlg-shift': () => { if (!$('dlg-shift-closed').hidden) $('dlg-shift-open').click(); }
};
const PRIMARY = ['dlg-pay-ok', 'dlg-done-ok', 'dlg-confirm-ok', 'dlg-weight-ok', 'dlg-discount-ok', 'dlg-formal-ok', 'dlg-shift-open'];

function keydown(e, runAction) {
  if (scanKeydown(e)) return;
  const top = topModal();
  if (e.key === 'Escape') {
    if (top) { e.preventDefault(); closeModal(); }
    else if (document.activeElement === els.search && els.search.value) clearSearch();
    return;
  }
  if (e.key === 'F3') {
    e.preventDefault();
    if (!top) { els.search.focus(); els.search.select(); }
    return;
  }
  if (SHORTCUTS[e.key]) {
    e.preventDefault();
    if (top === 'dlg-done' && e.key === 'F8') { closeModal('dlg-done'); return; }
    if (!top) runAction(SHORTCUTS[e.key]);
    return;
  }
  if (e.key === 'Enter' && top) {
    const act = ENTER_ACTIONS[top];
    const focused = document.activeElement;
    // Any other focused button of the dialog answers Enter itself.
    if (!act || (focused && focused.tagName === 'BUTTON' && $(top).contains(focused) && PRIMARY.indexOf(focused.id) === -1)) return;
    e.preventDefault();
    act();
    return;
  }
  if (top === 'dlg-variant' && /^[1-9]$/.test(e.key)) {
    const b = $('dlg-variant-list').querySelectorAll('[data-variant]')[parseInt(e.key, 10) - 1];
    if (b) { e.preventDefault(); pickVariant(parseInt(b.dataset.variant, 10)); }
    return;
  }
  if (top === 'dlg-held' && /^[1-9]$/.test(e.key)) {
    const row = $('dlg-held-list').querySelectorAll('[data-cart]')[parseInt(e.key, 10) - 1];
    if (row) { e.preventDefault(); resumeCart(row.dataset.cart); }
    return;
  }
  if (!top && !editable(e.target) && state.lines.length) {
    // + and - change the quantity of the last line, Delete removes it.
    const last = state.lines[state.lines.length - 1];
    if (e.key === '+') { e.preventDefault(); setQty(last.key, last.qty + 1); }
    else if (e.key === '-') { e.preventDefault(); setQty(last.key, last.qty - 1); }
    else if (e.key === 'Delete') { e.preventDefault(); removeLine(last.key); }
  }
}

// runAction(name) runs one of the till's buttons ("pay", "hold", ...).
export function initKeyboard(runAction) {
  document.addEventListener('keydown', (e) => keydown(e, runAction), true);
}
