// Numbers on the pages: amounts shown as the server rounds and prints them, and numbers a person
// types read back.

// A number from embedded data or an answer; 0 for anything that is not one.
export function toNumber(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
  if (value == null) return 0;
  const n = parseFloat(String(value).replace(/,/g, ''));
  return Number.isFinite(n) ? n : 0;
}

// Two decimals, half to even on the exact binary value, as the server rounds amounts.
export function round2(x) {
  if (!Number.isFinite(x)) return 0;
  const eighths = x * 8;
  if (Number.isInteger(eighths) && eighths % 2 !== 0) {
    // An exact tie at the third decimal happens only for odd multiples of 1/8.
    const lower = Math.floor(x * 100) / 100;
    const cents = Math.round(lower * 100);
    return (cents % 2 === 0 ? cents : cents + 1) / 100;
  }
  return parseFloat(x.toFixed(2));
}

// An amount as the pages show it: thousands grouped with a comma, cents only when there are any
// ("1,000", "2,512.50").
export function formatMoney(x) {
  const v = round2(x);
  const neg = v < 0;
  const abs = Math.abs(v);
  let whole = Math.floor(abs + 1e-9);
  let cents = Math.round((abs - whole) * 100);
  if (cents === 100) { whole += 1; cents = 0; }
  let text = String(whole).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  if (cents) text += '.' + (cents < 10 ? '0' : '') + cents;
  return (neg && (whole || cents) ? '-' : '') + text;
}

// A quantity, weight or rate: at most three decimals, no trailing zeros ("0.735", "6").
export function formatQuantity(q) {
  return String(Math.round(q * 1000) / 1000);
}

// Numbers people type, by kind of field. Money is read as the pages show it: a comma followed by
// exactly three digits after a non-zero whole part groups thousands ("1,000", "12,480.50"),
// any other comma is the decimal mark ("12,5"), and spaces between groups are allowed.
// Quantities, weights and percentages are never shown with groups: there the comma is always the
// decimal mark ("0,735", "12,5"). Both answer null for text that is not a number (and for empty
// text): the field asks again.
const GROUPED = /^(-?)(\d+)((?:,\d{3})+)(\.\d*)?$/;
const PLAIN = /^-?(\d+\.?\d*|\.\d+)$/;

export function parseMoney(text) {
  const s = String(text == null ? '' : text).trim().replace(/[\s\u00a0\u202f]+/g, '');
  if (!s) return null;
  const grouped = GROUPED.exec(s);
  if (grouped && /[1-9]/.test(grouped[2])) {
    const n = Number(grouped[1] + grouped[2] + grouped[3].replace(/,/g, '') + (grouped[4] || ''));
    return Number.isFinite(n) ? n : null;
  }
  return parsePlain(s.indexOf('.') === -1 ? s.replace(/^(-?\d*),(\d+)$/, '$1.$2') : s);
}

export function parseQuantity(text) {
  const s = String(text == null ? '' : text).trim();
  if (!s) return null;
  return parsePlain(s.indexOf('.') === -1 ? s.replace(/^(-?\d*),(\d+)$/, '$1.$2') : s);
}

function parsePlain(s) {
  if (!PLAIN.test(s)) return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}

// Beside a money field, the amount as it was read ("= 1,000 CVE"), before it is confirmed; a
// field marked data-money gets it on every page. `notNumber` is the text shown for an entry
// that is not an amount.
export function echoMoney(input, notNumber) {
  if (!input || input.dataset.moneyEcho) return;
  input.dataset.moneyEcho = '1';
  const echo = document.createElement('div');
  echo.className = 'money-echo';
  echo.setAttribute('aria-live', 'polite');
  echo.hidden = true;
  // In a grid of back-office fields the echo stays in its field's cell, under the input; elsewhere
  // it follows the field.
  const cell = input.closest('.bo-fields label');
  if (cell) cell.appendChild(echo);
  else (input.closest('.pos-field') || input.closest('label') || input).insertAdjacentElement('afterend', echo);
  const update = () => {
    const text = input.value.trim();
    const value = parseMoney(text);
    echo.hidden = !text;
    echo.classList.toggle('bad', value == null);
    echo.textContent = value == null ? notNumber : '= ' + formatMoney(value) + ' CVE';
  };
  input.addEventListener('input', update);
  input.addEventListener('change', update);
  update();
  return update;
}

export function echoMoneyFields(scope, notNumber) {
  (scope || document).querySelectorAll('input[data-money]').forEach((input) => echoMoney(input, notNumber));
}
