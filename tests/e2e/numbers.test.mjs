// The rule for numbers people type on the pages (static/js/numbers.js), as a table: money read
// as the pages show it, quantities and rates with a decimal comma.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';

import { RESOURCES } from './lib/harness.mjs';

const { formatMoney, formatQuantity, parseMoney, parseQuantity } =
  await import(pathToFileURL(path.join(RESOURCES, 'static', 'js', 'numbers.js')).href);

describe('numbers typed on the pages', () => {
  it('reads money as the pages show it', () => {
    const cases = [
      ['1,000', 1000], ['12,480.50', 12480.5], ['1,000,000', 1000000], ['2,480', 2480],
      ['12,5', 12.5], ['1,00', 1], ['1,0000', 1], ['0,500', 0.5], ['0,5', 0.5], [',5', 0.5],
      ['1 000', 1000], ['1 000,50', 1000.5], ['12 480.50', 12480.5], ['  250  ', 250],
      ['1000', 1000], ['1000.5', 1000.5], ['5.', 5], ['-1,000', -1000],
      ['', null], ['   ', null], ['abc', null], ['1,2,3', null], ['1.000,50', null], ['.', null], ['1,000x', null],
    ];
    for (const [typed, read] of cases) assert.equal(parseMoney(typed), read, JSON.stringify(typed));
  });

  it('reads every amount it shows back as the same amount', () => {
    for (const amount of [0, 5, 999, 1000, 2480, 12480.5, 1234567.89, 0.05]) {
      assert.equal(parseMoney(formatMoney(amount)), amount, formatMoney(amount));
    }
  });

  it('reads quantities, weights and rates with the comma as the decimal mark', () => {
    const cases = [
      ['0,735', 0.735], ['12,5', 12.5], ['1,000', 1], ['2', 2], ['2.5', 2.5], [' 3 ', 3],
      ['', null], ['1 000', null], ['1,2.3', null], ['1,2,3', null], ['kg', null],
    ];
    for (const [typed, read] of cases) assert.equal(parseQuantity(typed), read, JSON.stringify(typed));
  });

  it('shows quantities with at most three decimals and no trailing zeros', () => {
    const cases = [[24.799999999999997, '24.8'], [6, '6'], [0.7349999, '0.735'], [1234567, '1234567']];
    for (const [value, shown] of cases) assert.equal(formatQuantity(value), shown, String(value));
  });
});
