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

// A number typed by a person: comma or point as the decimal mark. null when not a number.
export function parseNumber(text) {
  let s = String(text == null ? '' : text).trim().replace(/\s/g, '');
  if (!s) return null;
  if (s.indexOf(',') !== -1 && s.indexOf('.') === -1) s = s.replace(',', '.');
  else s = s.replace(/,/g, '');
  if (!/^-?\d*\.?\d*$/.test(s) || s === '.' || s === '-') return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}
