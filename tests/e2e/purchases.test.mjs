// Receiving goods in a real browser, in Portuguese at 1024x768: two products scanned, a new
// supplier created on the spot, the average cost previewed, saved, and the stock page showing it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  addUser, launchBrowser, makeShop, quote, removeShop, signIn, sql, startServer,
} from './lib/harness.mjs';

const ARROZ = '5600001000011';   // stock 40, cost 550
const LEITE = '5600001000196';   // stock 48, cost 150
const CJK = /[\u4e00-\u9fff]/;

let shop;
let server;
let browser;

function product(barcode) {
  return sql(shop.db, `SELECT p.id, p.cost, p.price, s.qty FROM products p JOIN stock s ON s.product_id = p.id
                       AND s.variant_id = 0 WHERE p.barcode = ${quote(barcode)}`)[0];
}

describe('purchases page', () => {
  before(async () => {
    shop = makeShop('retail');
    addUser(shop.db, { username: 'armazem', password: 'senha-e2e-3', role: 'admin', lang: 'pt' });
    server = await startServer(shop.home);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    if (shop) removeShop(shop.home);
  });

  it('receives two scanned products from a new supplier and updates stock and average cost', async () => {
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await signIn(page, server.base, 'armazem', 'senha-e2e-3');
    await page.goto(`${server.base}/lang/pt`);
    await page.goto(`${server.base}/purchases`);
    assert.equal(await page.getAttribute('html', 'lang'), 'pt');
    assert.ok(!CJK.test(await page.innerText('main')), 'no Chinese on the Portuguese page');

    // A supplier created on the spot is picked at once.
    await page.click('#supplier-new summary');
    await page.fill('#supplier-name', 'Distribuidora Atlântico');
    await page.fill('#supplier-nif', '512345678');
    await page.click('#supplier-save');
    await page.waitForFunction(() => document.querySelector('#supplier-select').selectedOptions[0].textContent.includes('Atlântico'));

    // Two scans of the rice make one line of 2; then the milk.
    for (const code of [ARROZ, ARROZ, LEITE]) {
      await page.focus('#line-search');
      await page.keyboard.type(code);
      await page.keyboard.press('Enter');
      await page.waitForTimeout(250);
    }
    await page.waitForFunction(() => document.querySelectorAll('#lines-table tbody tr').length === 2);
    const qtyInputs = page.locator('#lines-table tbody input[data-key=qty]');
    assert.equal(await qtyInputs.nth(0).inputValue(), '2');
    await qtyInputs.nth(0).fill('10');
    await page.locator('#lines-table tbody input[data-key=cost]').nth(0).fill('660');
    await page.locator('#lines-table tbody input[data-key=sale_price]').nth(0).fill('700');
    await qtyInputs.nth(1).fill('0,5');
    await page.locator('#lines-table tbody input[data-key=cost]').nth(1).fill('1,500');
    // (40 × 550 + 10 × 660) / 50 = 572; (48 × 150 + 0.5 × 1500) / 48.5 = 163.92
    assert.match(await page.innerText('#lines-table tbody tr:nth-child(1) .st-avg'), /572 CVE/);
    assert.match(await page.innerText('#lines-table tbody tr:nth-child(2) .st-avg'), /164 CVE/);
    assert.equal(await page.innerText('#lines-total'), '7,350 CVE');

    await page.click('#purchase-save');
    await page.waitForSelector('.toast-ok');
    await page.waitForLoadState('load');
    const purchase = sql(shop.db, 'SELECT p.*, s.name supplier FROM purchases p JOIN suppliers s ON s.id = p.supplier_id')[0];
    assert.equal(purchase.supplier, 'Distribuidora Atlântico');
    assert.equal(purchase.total, 7350);
    const rice = product(ARROZ);
    assert.equal(rice.qty, 50);
    assert.equal(rice.cost, 572);
    assert.equal(rice.price, 700);
    const milk = product(LEITE);
    assert.equal(milk.qty, 48.5);
    assert.equal(milk.cost, 163.92);

    // The history lists it with its sheet, and the stock page shows the new figures.
    await page.goto(`${server.base}/purchases`);
    assert.match(await page.innerText('main'), new RegExp(purchase.doc_no));
    const sheet = await page.request.get(`${server.base}/purchases/pdf/${purchase.id}`);
    assert.equal(sheet.headers()['content-type'], 'application/pdf');
    await page.goto(`${server.base}/stock?q=Arroz`);
    const row = page.locator(`tr[data-product="${rice.id}"]`);
    assert.equal((await row.locator('.st-qty').innerText()).trim(), '50');
    assert.match(await row.innerText(), /28,600 CVE/);
    assert.ok(!CJK.test(await page.innerText('main')), 'no Chinese on the stock page');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
