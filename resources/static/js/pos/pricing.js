// The checkout's pricing rules, previewed on the till: wholesale prices, the customer's discount
// rate against the manual discount (the larger one applies), the total never below zero.
import { round2, toNumber } from '../numbers.js';
import { CONFIG, productById, state } from './page.js';

export function isWholesale() { return !!(state.customer && state.customer.type === 'wholesale'); }

export function customerRate() {
  const c = state.customer;
  if (!c) return 0;
  let rate = toNumber(c.discount_rate);
  if (rate === 0) {
    if (c.type === 'vip') rate = CONFIG.vipRate;
    else if (c.type === 'wholesale') rate = CONFIG.wholesaleRate;
  }
  return rate;
}

export function unitPrice(line) {
  if (isWholesale()) {
    const p = productById.get(line.product_id);
    if (p && p.wholesale_price) return p.wholesale_price;
  }
  return line.price;
}

export function totals() {
  let subtotal = 0;
  let count = 0;
  for (const l of state.lines) {
    subtotal += l.qty * unitPrice(l);
    count += l.weight ? 1 : l.qty;
  }
  const rate = customerRate();
  const auto = round2(subtotal * rate / 100);
  const manual = toNumber(state.discount);
  const applied = Math.max(manual, auto);
  const total = Math.max(subtotal - applied, 0);
  return { subtotal, rate, auto, manual, applied, total, count };
}
