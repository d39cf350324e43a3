// The till as a cashier types and scans: a scanner emulated at real speeds (gaps of 20 to 60 ms)
// with and without a focused field, slow typing, and amounts typed the way the pages show them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { addUser, launchBrowser, makeShop, removeShop, signIn, sql, startServer } from './lib/harness.mjs';

const ARROZ = '5600001000011';      // Arroz 5kg, 620
const LEITE = '5600001000196';      // Leite 1L, 180
const BEYOND = '7700000000540';     // the last extra product: not among the 500 embedded
const UNKNOWN = '5609999999999';
const SCANNER_GAPS = [20, 60, 35, 50, 25, 55, 40, 60, 20, 45, 30, 60];

let shop;
let server;
let browser;

// 540 more products whose names sort after the demo's, so that the last ones are not embedded.
function seedExtraProducts(db) {
  execFileSync('sqlite3', [db], {
    input: `BEGIN;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 540)
      INSERT INTO products (barcode, name, category_id, unit, price, cost, has_variants, active)
        SELECT printf('77%011d', i), printf('Zz Artigo %03d', i), 1, 'un', 100 + i, 50, 0, 1 FROM n;
      INSERT INTO stock (product_id, variant_id, qty) SELECT id, 0, 100 FROM products WHERE barcode LIKE '77%';
      COMMIT;`,
  });
}

async function tillPage() {
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  await context.addInitScript(() => { window.print = () => {}; });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  await signIn(page, server.base, 'caixa_pt', 'senha-input-1');
  await page.waitForSelector('#pos-grid .pos-tile');
  return page;
}

// A scanner: the code's characters with uneven gaps, then Enter. The keys carry the time stamps
// of a scanner at that speed (the page times keys by their time stamps), so a busy test machine
// delivering them late does not change what the page sees.
async function scanner(page, code, gaps = SCANNER_GAPS) {
  const cdp = await page.context().newCDPSession(page);
  let at = Date.now() / 1000;
  const key = async (k, text, code, vk) => {
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: k, text, code, windowsVirtualKeyCode: vk, timestamp: at });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: k, code, windowsVirtualKeyCode: vk, timestamp: at + 0.005 });
  };
  for (let i = 0; i < code.length; i++) {
    await key(code[i], code[i], 'Digit' + code[i], 48 + Number(code[i]));
    at += gaps[i % gaps.length] / 1000;
  }
  await key('Enter', '\r', 'Enter', 13);
  await cdp.detach();
}

// A person: a character every `gap` ms.
async function typeSlowly(page, text, gap = 160) {
  for (const ch of text) {
    await page.keyboard.press(ch);
    await sleep(gap);
  }
}

async function cartNames(page) {
  return page.$$eval('#pos-lines .pos-line .name', (rows) => rows.map((r) => r.textContent));
}

async function blur(page) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
}

function saleCount() {
  return sql(shop.db, 'SELECT COUNT(*) n FROM sales')[0].n;
}

describe('till input', () => {
  before(async () => {
    shop = makeShop('retail');
    seedExtraProducts(shop.db);
    addUser(shop.db, { username: 'caixa_pt', password: 'senha-input-1', lang: 'pt', permissions: 'pos,discount' });
    addUser(shop.db, { username: 'dono_pt', password: 'senha-input-2', lang: 'pt', role: 'admin' });
    server = await startServer(shop.home);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    if (shop) removeShop(shop.home);
  });

  it('answers a scan with no field focused: unknown codes say so, codes beyond the page come from the server', async () => {
    const page = await tillPage();
    const embedded = await page.evaluate((code) => document.getElementById('pos-prods').textContent.includes(code), BEYOND);
    assert.equal(embedded, false, 'the product is not among the embedded ones');

    await blur(page);
    await scanner(page, UNKNOWN);
    const toast = page.locator('.toast-stack .toast-error', { hasText: UNKNOWN });
    await toast.waitFor();
    assert.match(await toast.textContent(), /Código de barras não encontrado/);
    assert.deepEqual(await cartNames(page), []);

    await blur(page);
    await scanner(page, BEYOND);
    await page.waitForFunction(() => document.querySelectorAll('#pos-lines .pos-line').length === 1);
    assert.deepEqual(await cartNames(page), ['Zz Artigo 540']);
    await blur(page);
    await scanner(page, BEYOND);
    await page.waitForFunction(() => document.querySelector('#pos-lines .qty-input').value === '2');
    assert.equal(await page.inputValue('#pos-search'), '', 'the search box keeps no scanned digits');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('keeps every character of slow typing with no field focused', async () => {
    const page = await tillPage();
    await blur(page);
    await typeSlowly(page, 'leite');
    assert.equal(await page.inputValue('#pos-search'), 'leite');
    await page.waitForFunction(() => [...document.querySelectorAll('#pos-grid .pos-tile')].filter((n) => !n.hidden).length === 1);

    await page.fill('#pos-search', '');
    await blur(page);
    await typeSlowly(page, LEITE);
    assert.equal(await page.inputValue('#pos-search'), LEITE);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#pos-lines .pos-line').length === 1);
    assert.deepEqual(await cartNames(page), ['Leite 1L']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('finds names without their accents, on the page and from the server', async () => {
    const page = await tillPage();
    const visibleTiles = () => page.$$eval('#pos-grid .pos-tile', (n) => n.filter((x) => !x.hidden).map((x) => x.querySelector('.name').textContent));
    for (const [typed, name] of [['agua', 'Água Mineral 1.5L'], ['oleo', 'Óleo Soja 1L'], ['ÁGUA', 'Água Mineral 1.5L']]) {
      await page.fill('#pos-search', typed);
      await page.waitForFunction((n) => [...document.querySelectorAll('#pos-grid .pos-tile')].some((x) => !x.hidden && x.textContent.includes(n)), name);
      assert.ok((await visibleTiles()).includes(name), typed);
    }
    const rows = await page.evaluate(() => fetch('/api/products/search?q=oleo').then((r) => r.json()));
    assert.deepEqual(rows.map((r) => r.name), ['Óleo Soja 1L']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('never completes a payment with a scan into the cash field, and asks again for an implausible amount', async () => {
    const page = await tillPage();
    const sales = saleCount();
    await blur(page);
    await scanner(page, LEITE);
    await page.waitForSelector('#pos-lines .pos-line');
    await page.keyboard.press('F2');
    await page.waitForSelector('#dlg-pay:not([hidden])');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'dlg-pay-tendered');

    await scanner(page, ARROZ);
    await page.waitForFunction(() => document.querySelectorAll('#pos-lines .pos-line').length === 2);
    assert.equal(await page.inputValue('#dlg-pay-tendered'), '', 'the scanned digits leave the field');
    assert.ok(await page.isVisible('#dlg-pay'), 'the payment window stays open');
    assert.equal(await page.textContent('#dlg-pay-total'), '800');
    assert.equal(saleCount(), sales);

    // Digits typed slowly (or a scanner too slow to be recognised) and Enter: no sale.
    await typeSlowly(page, LEITE, 120);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-pay-error:not([hidden])');
    assert.match(await page.textContent('#dlg-pay-error'), /demasiado alto/);
    assert.equal(saleCount(), sales, 'an implausible amount completes no sale');
    for (const [typed, ok] of [['80100', false], ['1000', true]]) {   // 100 times the total + 1, then a real amount
      await page.fill('#dlg-pay-tendered', typed);
      await page.keyboard.press('Enter');
      if (!ok) {
        await page.waitForTimeout(300);
        assert.ok(await page.isVisible('#dlg-pay'), typed + ' is asked again');
        assert.equal(saleCount(), sales, typed);
      }
    }
    await page.waitForSelector('#dlg-done:not([hidden])');
    assert.equal(await page.textContent('#dlg-done-change'), '200');
    assert.equal(saleCount(), sales + 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('reads amounts as the pages show them and quantities with a decimal comma', async () => {
    const page = await tillPage();
    await blur(page);
    await scanner(page, ARROZ);
    await blur(page);
    await scanner(page, ARROZ);
    await page.waitForFunction(() => document.getElementById('pos-total').textContent === '1,240');

    await page.keyboard.press('F7');
    await page.waitForSelector('#dlg-discount:not([hidden])');
    await page.keyboard.type('1,000');
    assert.equal((await page.textContent('#dlg-discount .money-echo')).trim(), '= 1,000 CVE', 'the amount as read');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent('#pos-total'), '240');

    await page.fill('#pos-lines .pos-line .qty-input', '2,5');
    await page.press('#pos-lines .pos-line .qty-input', 'Enter');
    assert.equal(await page.inputValue('#pos-lines .pos-line .qty-input'), '2.5');

    // The shift: opened and closed with amounts typed with a thousands comma.
    await page.click('#pos-shift-chip');
    await page.waitForSelector('#dlg-shift-closed:not([hidden])');
    await page.fill('#dlg-shift-opening', '1,500');
    assert.equal((await page.textContent('#dlg-shift-closed .money-echo')).trim(), '= 1,500 CVE');
    await page.click('#dlg-shift-open');
    await page.waitForSelector('#pos-shift-chip.on');
    assert.equal(sql(shop.db, "SELECT opening_cash FROM shifts WHERE status = 'open'")[0].opening_cash, 1500);
    await page.click('#pos-shift-chip');
    await page.waitForSelector('#dlg-shift-open-pane:not([hidden])');
    await page.fill('#dlg-shift-declared-cash', '1 500,50');
    await page.fill('#dlg-shift-declared-card', '12,5');
    await page.click('#dlg-shift-close');
    await page.waitForSelector('#dlg-confirm:not([hidden])');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-shift-result:not([hidden])');
    const closed = sql(shop.db, 'SELECT declared_cash, declared_card FROM shifts ORDER BY id DESC LIMIT 1')[0];
    assert.deepEqual(closed, { declared_cash: 1500.5, declared_card: 12.5 });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("reads the settings' amounts and rates as the pages show them", async () => {
    const page = await (await browser.newContext({ viewport: { width: 1024, height: 768 } })).newPage();
    page.errors = [];
    page.on('pageerror', (error) => page.errors.push(String(error)));
    await signIn(page, server.base, 'dono_pt', 'senha-input-2');
    await page.goto(server.base + '/settings');
    const cash = page.locator('tr[data-terminal-id="1"] .terminal-cash');
    await cash.fill('1,500');
    assert.equal((await page.locator('tr[data-terminal-id="1"] .money-echo').textContent()).trim(), '= 1,500 CVE');
    await page.click('#terminals-save');
    await page.waitForFunction(() => document.getElementById('terminals-message').textContent.trim() !== '');
    assert.equal(sql(shop.db, 'SELECT opening_cash FROM terminals WHERE id = 1')[0].opening_cash, 1500);

    await page.fill('input[name="vat_rate"]', '12,5');
    await Promise.all([page.waitForURL(/\/settings$/), page.click('#settings-form [type="submit"]')]);
    assert.equal(sql(shop.db, 'SELECT vat_rate FROM settings WHERE id = 1')[0].vat_rate, 12.5);
    await page.fill('input[name="vat_rate"]', 'doze');
    const [answer] = await Promise.all([page.waitForResponse((r) => r.request().method() === 'POST'), page.click('#settings-form [type="submit"]')]);
    assert.equal(answer.status(), 400);
    assert.match(await page.textContent('.alert-error'), /indique um número válido/);
    assert.equal(await page.inputValue('input[name="vat_rate"]'), 'doze', 'the typed value stays');
    assert.equal(sql(shop.db, 'SELECT vat_rate FROM settings WHERE id = 1')[0].vat_rate, 12.5);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('shows an entry that is not an amount as such and keeps it from the sale', async () => {
    const page = await tillPage();
    await blur(page);
    await scanner(page, LEITE);
    await page.waitForSelector('#pos-lines .pos-line');
    await page.keyboard.press('F7');
    await page.keyboard.type('1,2,3');
    const echo = page.locator('#dlg-discount .money-echo');
    assert.equal(await echo.getAttribute('class'), 'money-echo bad');
    assert.match(await echo.textContent(), /Indique um valor válido/);
    await page.keyboard.press('Enter');
    assert.ok(await page.isVisible('#dlg-discount'), 'the discount is asked again');
    assert.equal(await page.textContent('#pos-total'), '180');
    assert.equal(await page.evaluate(() => window.lojixPos.state.discount), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
