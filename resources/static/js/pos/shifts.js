// The terminal this browser works as, and its shift: opening cash, live figures, the count at the
// close and the differences.
import { api, t, tText, toast } from '../app.js';
import { formatMoney, parseMoney, toNumber } from '../numbers.js';
import { renderCart, renderCustomer, renderDocType, restoreCart, saveCart } from './cart.js';
import { closeModal, confirmBox, isOpen, openModal } from './dialogs.js';
import { $, TERMINALS, esc, state } from './page.js';

const TERMINAL_KEY = 'lojix.pos.terminal_id';

function terminal() {
  return TERMINALS.find((x) => parseInt(x.id, 10) === state.terminalId) || null;
}

function terminalName() {
  const term = terminal();
  return term ? tText(term.name || ('#' + term.id)) : '#' + state.terminalId;
}

export async function refreshShift() {
  let answer;
  try {
    answer = await api('/api/shifts/current?terminal_id=' + state.terminalId);
  } catch (err) {
    return null;
  }
  state.shift = answer && answer.open ? answer : null;
  renderShiftChip();
  if (isOpen('dlg-shift') && $('dlg-shift-result').hidden) renderShiftDialog();
  return state.shift;
}

function renderShiftChip() {
  const chip = $('pos-shift-chip');
  chip.classList.toggle('on', !!state.shift);
  chip.classList.toggle('off', !state.shift);
  if (state.shift) {
    const at = String(state.shift.shift.opened_at || '').slice(11, 16);
    $('pos-shift-text').textContent = t('班次进行中') + ' · ' + at;
  } else {
    $('pos-shift-text').textContent = t('未开班');
  }
}

function renderShiftDialog() {
  $('dlg-shift-terminal').textContent = terminalName();
  const open = !!state.shift;
  $('dlg-shift-result').hidden = true;
  $('dlg-shift-closed').hidden = open;
  $('dlg-shift-open-pane').hidden = !open;
  if (open) {
    const s = state.shift;
    const opening = toNumber(s.shift.opening_cash);
    $('shift-opened-at').textContent = s.shift.opened_at || '';
    $('shift-opening').textContent = formatMoney(opening);
    // A blind count: what the drawer should hold shows only after the cashier's count.
  } else {
    const term = terminal();
    const input = $('dlg-shift-opening');
    input.value = term ? String(toNumber(term.opening_cash)) : '0';
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }
}

export async function openShift() {
  openModal('dlg-shift');
  for (const id of ['dlg-shift-declared-cash', 'dlg-shift-declared-card']) {
    $(id).value = '';
    $(id).dispatchEvent(new Event('input', { bubbles: true }));
  }
  renderShiftDialog();
  await refreshShift();
  renderShiftDialog();
  const focus = state.shift ? $('dlg-shift-declared-cash') : $('dlg-shift-opening');
  focus.focus();
  focus.select();
}

function diffCell(el, value) {
  el.textContent = (value > 0 ? '+' : '') + formatMoney(value);
  el.className = value > 0.004 ? 'surplus' : value < -0.004 ? 'shortage' : 'even';
}

function showShiftResult(r) {
  $('dlg-shift-closed').hidden = true;
  $('dlg-shift-open-pane').hidden = true;
  $('dlg-shift-result').hidden = false;
  $('res-exp-cash').textContent = formatMoney(toNumber(r.expected_cash));
  $('res-dec-cash').textContent = formatMoney(toNumber(r.declared_cash));
  diffCell($('res-diff-cash'), toNumber(r.diff));
  $('res-exp-card').textContent = formatMoney(toNumber(r.expected_card));
  $('res-dec-card').textContent = formatMoney(toNumber(r.declared_card));
  diffCell($('res-diff-card'), toNumber(r.diff_card));
  $('res-sales-total').textContent = formatMoney(toNumber(r.sales_total)) + ' CVE';
}

async function openShiftClicked(button) {
  const text = $('dlg-shift-opening').value;
  const cash = text.trim() === '' ? 0 : parseMoney(text);
  if (cash == null || cash < 0) { toast(t('请输入有效的金额'), 'error'); return; }
  button.disabled = true;
  try {
    await api('/api/shifts/open', { terminal_id: state.terminalId, opening_cash: cash });
  } catch (err) {
    button.disabled = false;
    await refreshShift();
    renderShiftDialog();
    return;
  }
  button.disabled = false;
  toast(t('已开班'), 'ok');
  await refreshShift();
  closeModal('dlg-shift');
}

async function closeShiftClicked(button) {
  const cashText = $('dlg-shift-declared-cash').value;
  const cardText = $('dlg-shift-declared-card').value;
  const cash = cashText.trim() === '' ? 0 : parseMoney(cashText);
  const card = cardText.trim() === '' ? 0 : parseMoney(cardText);
  if (cash == null || card == null) { toast(t('请输入有效的金额'), 'error'); return; }
  if (!(await confirmBox(t('确认交班？交班后本班次不能再修改。')))) return;
  button.disabled = true;
  let r;
  try {
    r = await api('/api/shifts/close', { terminal_id: state.terminalId, declared_cash: cash, declared_card: card });
  } catch (err) {
    button.disabled = false;
    await refreshShift();
    renderShiftDialog();
    return;
  }
  button.disabled = false;
  state.shift = null;
  renderShiftChip();
  showShiftResult(r);
}

// The terminal remembered by this browser (terminal 1, or the first one, otherwise).
export function setupTerminal() {
  const select = $('pos-terminal');
  let stored = 0;
  try { stored = parseInt(localStorage.getItem(TERMINAL_KEY), 10) || 0; } catch (e) { stored = 0; }
  const ids = TERMINALS.map((x) => parseInt(x.id, 10));
  state.terminalId = stored && (ids.indexOf(stored) !== -1 || !ids.length) ? stored : (ids.indexOf(1) !== -1 || !ids.length ? 1 : ids[0]);
  select.innerHTML = TERMINALS.map((x) => '<option value="' + esc(x.id) + '">' + esc(tText(x.name || ('#' + x.id))) + '</option>').join('') ||
    '<option value="1">#1</option>';
  select.value = String(state.terminalId);
  select.addEventListener('change', () => {
    saveCart();
    state.terminalId = parseInt(select.value, 10) || 1;
    try { localStorage.setItem(TERMINAL_KEY, String(state.terminalId)); } catch (e) { /* not remembered */ }
    state.lines = []; state.customer = null; state.discount = 0;
    restoreCart();
    renderCustomer(); renderDocType(); renderCart();
    refreshShift();
    select.blur();
  });
}

export function initShifts() {
  $('dlg-shift-open').addEventListener('click', (e) => openShiftClicked(e.currentTarget));
  $('dlg-shift-close').addEventListener('click', (e) => closeShiftClicked(e.currentTarget));
}
