// The owner's end of the day and of the month in a real browser, in Portuguese at 1024x768:
// two tills' shifts closed, the day settled and its sheet opened; a month's payroll generated,
// a bonus and absences typed and the net following them as they are typed.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { addUser, launchBrowser, makeShop, removeShop, signIn, sql, startServer } from './lib/harness.mjs';

const CJK = /[\u4e00-\u9fff]/;

let shop;
let server;
let browser;
let page;

async function api(path, body) {
  const response = await page.request.post(server.base + path, { data: body });
  assert.equal(response.status(), 200, `${path}: ${await response.text()}`);
  return response.json();
}

// The page's own text: the language switch names 中文 in every language.
async function visibleText() {
  return page.evaluate(() => document.getElementById('content').innerText + document.querySelector('.sidebar').innerText);
}

describe('day close and payroll', () => {
  before(async () => {
    shop = makeShop('retail');
    addUser(shop.db, { username: 'dona', password: 'senha-dona-1', role: 'admin', lang: 'pt' });
    sql(shop.db, `INSERT INTO employees (name, nif, position, base_salary) VALUES ('Ana Lopes', '123456789', 'Caixa', 30000),
                  ('Rui Tavares', '', 'Armazém', 25000)`);
    server = await startServer(shop.home);
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
    page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (error) => page.errors.push(String(error)));
    page.on('dialog', (dialog) => dialog.accept());
    await signIn(page, server.base, 'dona', 'senha-dona-1');
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    if (shop) removeShop(shop.home);
  });

  it('blocks the close while a shift is open, then settles the day and opens its sheet', async () => {
    const product = sql(shop.db, 'SELECT id, price FROM products WHERE active = 1 ORDER BY id LIMIT 1')[0];
    for (const terminal of [1, 2]) {
      await api('/api/shifts/open', { terminal_id: terminal, opening_cash: 1000 });
      await api('/api/pos/checkout', {
        terminal_id: terminal,
        items: [{ product_id: product.id, qty: 2, price: product.price }],
        payments: terminal === 1
          ? [{ method: 'cash', amount: product.price }, { method: 'card', amount: product.price }]
          : [{ method: 'transfer', amount: 2 * product.price }],
      });
    }
    await api('/api/shifts/close', { terminal_id: 1, declared_cash: 1000 + product.price - 50, declared_card: product.price });

    await page.goto(server.base + '/daily');
    assert.equal(await page.locator('#daily-open tbody tr').count(), 1, 'the open shift is listed');
    assert.ok(await page.locator('#daily-settle').isDisabled(), 'no close while a shift is open');
    assert.doesNotMatch(await visibleText(), CJK, 'no Chinese on the Portuguese page');

    await api('/api/shifts/close', { terminal_id: 2, declared_cash: 1000, declared_card: 2 * product.price });
    await page.reload();
    assert.equal(await page.locator('#daily-shifts tbody tr').count(), 2, 'both closed shifts are shown');
    assert.match(await page.textContent('#daily-tills tbody'), /-50 CVE/, 'the cash shortage of the first till');

    await Promise.all([page.waitForNavigation(), page.click('#daily-settle')]);
    const settlement = sql(shop.db, 'SELECT * FROM daily_settlements')[0];
    assert.ok(settlement, 'one settlement was stored');
    assert.equal(settlement.sales_total, 4 * product.price);
    assert.equal(settlement.cash_total, product.price);
    assert.equal(settlement.card_total, product.price);
    assert.equal(settlement.transfer_total, 2 * product.price);
    assert.match(await page.textContent('#daily-done'), new RegExp(settlement.doc_no));
    assert.equal(await page.locator('#daily-history tbody tr').count(), 1);

    const href = await page.getAttribute('#daily-done a', 'href');
    const sheet = await page.request.get(server.base + href);
    assert.equal(sheet.status(), 200);
    assert.equal(sheet.headers()['content-type'], 'application/pdf');
    assert.equal((await sheet.body()).subarray(0, 5).toString(), '%PDF-');
    assert.deepEqual(page.errors, []);
  });

  it('generates the month, follows the typed bonus and absences, and saves what the server computes', async () => {
    const ana = sql(shop.db, "SELECT id FROM employees WHERE name = 'Ana Lopes'")[0].id;
    await api('/api/advances/create', { employee_id: ana, amount: 5000 });
    await page.goto(server.base + '/payroll');
    await Promise.all([page.waitForNavigation(), page.click('#pay-generate')]);
    const row = page.locator('tr.pay-row', { hasText: 'Ana Lopes' });
    assert.equal(await row.locator('.pay-net').textContent(), '22,450 CVE', '30,000 − 2,550 INPS − 5,000 advance');

    await row.locator('input[name="bonus"]').fill('2,000');
    await row.locator('input[name="absence_days"]').fill('2');
    assert.equal(await row.locator('.pay-net').textContent(), '21,553 CVE', 'the net follows the typing');
    assert.equal(await row.locator('.pay-inps').textContent(), '2,720 CVE');
    assert.equal(await row.locator('.pay-absence').textContent(), '2,727 CVE');
    await row.locator('input[name="bonus"]').fill('dois mil');
    assert.ok(await row.locator('.pay-save').isDisabled(), 'a bonus that is no number cannot be saved');
    await row.locator('input[name="bonus"]').fill('2000');

    const saved = page.waitForResponse((r) => r.url().endsWith('/api/payroll/update'));
    await row.locator('.pay-save').click();
    assert.equal((await (await saved).json()).net_salary, 21552.73);
    const stored = sql(shop.db, `SELECT * FROM payroll WHERE employee_id = ${ana}`)[0];
    assert.equal(stored.bonus, 2000);
    assert.equal(stored.absence_days, 2);
    assert.equal(stored.net_salary, 21552.73);

    const paid = page.waitForResponse((r) => r.url().endsWith('/api/payroll/update'));
    await row.locator('.pay-paid').check();
    await paid;
    assert.equal(sql(shop.db, `SELECT paid FROM payroll WHERE employee_id = ${ana}`)[0].paid, 1);

    // The page's rule and the server's agree on half-cents.
    // The page reads what people type by the one rule of every page: "1,000" is a thousand, "12,5"
    // twelve and a half (money), "0,5" half a day; text that is not a number is NaN.
    const read = await page.evaluate(() => {
      const p = window.lojixPayroll;
      return [p.readMoney('1,000'), p.readMoney('12,5'), p.readMoney('12,480.50'), p.readMoney(''),
              p.readQuantity('0,5'), String(p.readMoney('doze'))];
    });
    assert.deepEqual(read, [1000, 12.5, 12480.5, 0, 0.5, 'NaN']);
    const rounding = await page.evaluate(() => [0.125, 0.375, 2.675, 1.115, 2.345, -0.125].map(window.lojixPayroll.round2));
    assert.deepEqual(rounding, [0.12, 0.38, 2.67, 1.11, 2.35, -0.12]);

    const slip = await page.request.get(server.base + (await row.locator('a[href^="/payroll/pdf/"]').getAttribute('href')));
    assert.equal(slip.headers()['content-type'], 'application/pdf');
    assert.doesNotMatch(await visibleText(), CJK, 'no Chinese on the Portuguese page');
    assert.deepEqual(page.errors, []);
  });
});
