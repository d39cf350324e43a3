// The sales register in a real browser, in Portuguese at 1024x768: a slip converted into an
// invoice with the customer picked (and a typed NIF refused with the verification message), and a
// credit note issued on an invoice once it is marked as uploaded.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  addUser, launchBrowser, makeShop, quote, removeShop, signIn, sql, startServer,
} from './lib/harness.mjs';

const ARROZ = '5600001000011';
const CJK = /[\u4e00-\u9fff]/;

let shop;
let server;
let browser;
let customerId;

function productId(barcode) {
  return sql(shop.db, `SELECT id FROM products WHERE barcode = ${quote(barcode)}`)[0].id;
}
function stockOf(barcode) {
  return sql(shop.db, `SELECT qty FROM stock WHERE product_id = ${productId(barcode)} AND variant_id = 0`)[0].qty;
}
function sale(id) {
  return sql(shop.db, `SELECT * FROM sales WHERE id = ${Number(id)}`)[0];
}

async function ownerPage() {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  await signIn(page, server.base, 'dona', 'senha-dona-1');
  return page;
}

// A sale made through the till's own endpoint, from the signed-in page.
async function checkout(page, body) {
  return page.evaluate(async (cart) => {
    const response = await fetch('/api/pos/checkout', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(cart),
    });
    return response.json();
  }, body);
}

async function row(page, id) {
  return page.locator(`tr[data-sale-id="${id}"]`);
}

async function visibleChinese(page) {
  // Everything shown except the language switch, which names Chinese in Chinese.
  const texts = await page.evaluate(() => {
    const copy = document.body.cloneNode(true);
    for (const node of copy.querySelectorAll('[lang^="zh"], script')) node.remove();
    document.body.appendChild(copy);
    copy.hidden = false;
    const text = copy.innerText;
    copy.remove();
    return text;
  });
  return texts.split('\n').filter((line) => /[\u4e00-\u9fff]/.test(line));
}

describe('sales register', () => {
  before(async () => {
    shop = makeShop('retail');
    addUser(shop.db, { username: 'dona', password: 'senha-dona-1', role: 'admin', lang: 'pt' });
    sql(shop.db, "INSERT INTO customers (name, nif, phone) VALUES ('Maria Tavares', '123456789', '9911223')");
    customerId = sql(shop.db, "SELECT id FROM customers WHERE nif = '123456789'")[0].id;
    server = await startServer(shop.home);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    if (shop) removeShop(shop.home);
  });

  it('converts a slip into an invoice for a customer picked from the file', async () => {
    const page = await ownerPage();
    const sold = await checkout(page, { items: [{ product_id: productId(ARROZ), qty: 2, price: 620 }] });
    assert.equal(sold.ok, true, JSON.stringify(sold));
    await page.goto(server.base + '/sales');
    assert.deepEqual(await visibleChinese(page), [], 'the register shows no Chinese in Portuguese');
    const slipRow = await row(page, sold.sale_id);
    await slipRow.locator('button[data-action="convert"]').click();
    const dialog = page.locator('#convert-dialog');
    await dialog.waitFor({ state: 'visible' });

    // A NIF the customer file does not know is refused before anything is sent.
    await page.fill('#convert-nif', '987654321');
    await page.fill('#convert-name', 'Desconhecido');
    await page.click('#convert-submit');
    await page.waitForFunction(() => document.querySelector('#convert-verify').classList.contains('bad'));
    const refusal = await page.textContent('#convert-verify');
    assert.ok(!CJK.test(refusal) && refusal.length > 10, `the verification message is in Portuguese: ${refusal}`);
    assert.equal(sale(sold.sale_id).converted_to, 0, 'nothing was converted');

    await page.selectOption('#convert-customer', String(customerId));
    await page.selectOption('#convert-type', 'fatura');
    await page.click('#convert-check');
    await page.waitForFunction(() => document.querySelector('#convert-verify').classList.contains('ok'));
    await Promise.all([page.waitForEvent('load'), page.click('#convert-submit')]);

    const slip = sale(sold.sale_id);
    assert.notEqual(slip.converted_to, 0);
    const invoice = sale(slip.converted_to);
    assert.equal(invoice.doc_type, 'fatura');
    assert.equal(invoice.customer_nif, '123456789');
    assert.equal(invoice.total, slip.total);
    const link = (await row(page, sold.sale_id)).locator('.sales-link a');
    assert.equal((await link.textContent()).trim(), invoice.receipt_no, 'the slip names its invoice');
    assert.equal(await (await row(page, sold.sale_id)).locator('button[data-action="convert"]').count(), 0,
      'a converted slip offers no second conversion');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('issues a credit note on an invoice once it is marked as uploaded', async () => {
    const page = await ownerPage();
    const before = stockOf(ARROZ);
    const sold = await checkout(page, {
      items: [{ product_id: productId(ARROZ), qty: 3, price: 620 }],
      doc_type: 'fatura',
      customer: { nif: '123456789', name: 'Maria Tavares', phone: '9911223' },
    });
    assert.equal(sold.ok, true, JSON.stringify(sold));
    assert.equal(stockOf(ARROZ), before - 3);
    await page.goto(server.base + '/sales');
    let invoiceRow = await row(page, sold.sale_id);
    assert.equal(await invoiceRow.locator('button[data-action="credit-note"]').count(), 0,
      'a pending invoice is deleted, not credited');
    await invoiceRow.locator('button[data-action="mark-uploaded"]').click();
    await Promise.all([page.waitForEvent('load'), page.click('#confirm-ok')]);
    assert.equal(sale(sold.sale_id).tax_status, 'authorized');

    invoiceRow = await row(page, sold.sale_id);
    await invoiceRow.locator('button[data-action="credit-note"]').click();
    const question = await page.textContent('#confirm-text');
    assert.ok(!CJK.test(question), `the confirmation is in Portuguese: ${question}`);
    await Promise.all([page.waitForEvent('load'), page.click('#confirm-ok')]);

    const invoice = sale(sold.sale_id);
    assert.equal(invoice.status, 'refunded');
    const note = sale(invoice.nc_id);
    assert.equal(note.doc_type, 'nota_credito');
    assert.equal(note.total, -invoice.total);
    assert.equal(stockOf(ARROZ), before, 'the goods are back');
    const links = await (await row(page, sold.sale_id)).locator('.sales-link a').allTextContents();
    assert.deepEqual(links.map((t) => t.trim()), [note.receipt_no]);
    // The server's refusal reaches the page in Portuguese (a second note from a stale page).
    const again = await page.evaluate(async (id) => {
      const response = await fetch(`/api/sales/${id}/credit-note`, { method: 'POST' });
      return response.json();
    }, sold.sale_id);
    assert.equal(again.ok, false);
    assert.deepEqual(await visibleChinese(page), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('shows the tax queue and the document centre without Chinese', async () => {
    const page = await ownerPage();
    for (const path of ['/tax', '/docs']) {
      await page.goto(server.base + path);
      assert.deepEqual(await visibleChinese(page), [], path);
    }
    await page.goto(server.base + '/tax');
    await page.click('#tax-upload-all');
    await page.click('#tax-confirm button[value="ok"]');
    await page.waitForSelector('.toast-ok');
    const toast = await page.textContent('.toast-ok');
    assert.match(toast, /\d+$/, 'the count it marked is shown');
    assert.equal(sql(shop.db, "SELECT COUNT(*) n FROM sales WHERE tax_status = 'pending' AND status = 'completed' "
      + "AND doc_type != 'orcamento'")[0].n, 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
