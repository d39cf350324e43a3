// The till in a real browser against the real server: sign-in, scanning, payment, held carts,
// shifts, variants, weighed goods, split payments, terminals and translated errors.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  addUser, launchBrowser, makeShop, quote, removeShop, signIn, sql, startServer,
} from './lib/harness.mjs';

const ARROZ = '5600001000011';      // 620, stock 40
const AGUA = '5600001000035';       // 90
const CERVEJA = '5600001000066';    // 130
const PAO = '5600001000189';        // 25
const LEITE = '5600001000196';      // 180
const CAMISA_M_AZUL = '5600001000152';
const CJK = /[\u4e00-\u9fff]/;

let shop;
let server;
let browser;
let cashierId;

async function tillPage(username, password) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  // Every frame's print dialog is counted instead of opened.
  await context.addInitScript(() => {
    window.print = () => { window.top.__prints = (window.top.__prints || 0) + 1; };
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  await signIn(page, server.base, username, password);
  await page.waitForSelector('#pos-grid .pos-tile');
  return page;
}

async function scan(page, code) {
  await page.keyboard.type(code);
  await page.keyboard.press('Enter');
}

async function cartLines(page) {
  return page.$$eval('#pos-lines .pos-line', (rows) => rows.map((row) => ({
    name: row.querySelector('.name').textContent,
    variant: row.querySelector('.variant') ? row.querySelector('.variant').textContent : '',
    qty: Number(row.querySelector('.qty-input').value),
  })));
}

async function text(page, selector) {
  return (await page.textContent(selector)).trim();
}

function stockOf(barcode) {
  return sql(shop.db, `SELECT s.qty FROM stock s JOIN products p ON p.id = s.product_id
                       WHERE p.barcode = ${quote(barcode)} AND s.variant_id = 0`)[0].qty;
}

function latestSale() {
  return sql(shop.db, 'SELECT * FROM sales ORDER BY id DESC LIMIT 1')[0];
}

describe('till page', () => {
  before(async () => {
    shop = makeShop('retail');
    sql(shop.db, 'UPDATE terminals SET opening_cash = 1500 WHERE id = 1');
    cashierId = addUser(shop.db, { username: 'caixa1', password: 'senha-e2e-1' });
    addUser(shop.db, { username: 'caixa_pt', password: 'senha-e2e-2', lang: 'pt' });
    server = await startServer(shop.home);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    if (shop) removeShop(shop.home);
  });

  it('sells two scanned items for cash, shows the change and stores the sale', async () => {
    const page = await tillPage('caixa1', 'senha-e2e-1');
    assert.equal(new URL(page.url()).pathname, '/pos', 'a cashier lands on the till');

    await scan(page, ARROZ);
    await scan(page, CERVEJA);
    await scan(page, CERVEJA);
    assert.deepEqual((await cartLines(page)).map((l) => [l.name, l.qty]), [['Arroz 5kg', 1], ['Cerveja Strela', 2]],
      'a second scan raises the quantity instead of adding a line');
    assert.equal(await text(page, '#pos-total'), '880');

    await page.keyboard.press('F2');
    await page.waitForSelector('#dlg-pay:not([hidden])');
    await page.keyboard.type('1000');
    assert.equal(await text(page, '#dlg-pay-change'), '120');
    const printed = page.waitForRequest((r) => /\/receipt\/\d+\?print=1$/.test(r.url()), { timeout: 10000 });
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-done:not([hidden])');
    assert.equal(await text(page, '#dlg-done-change'), '120');
    const number = (await text(page, '#dlg-done-no')).match(/TL-\d{8}-\d{4}/);
    assert.ok(number, 'the done dialog names the slip');

    const sale = sql(shop.db, `SELECT * FROM sales WHERE receipt_no = ${quote(number[0])}`)[0];
    assert.equal(sale.total, 880);
    assert.equal(sale.doc_type, 'talao');
    assert.equal(sale.payment_method, 'cash');
    assert.equal(sale.user_id, cashierId);
    assert.equal(sale.terminal_id, 1);
    const items = sql(shop.db, `SELECT qty, price FROM sale_items WHERE sale_id = ${sale.id} ORDER BY id`);
    assert.deepEqual(items, [{ qty: 1, price: 620 }, { qty: 2, price: 130 }]);
    const payments = sql(shop.db, `SELECT method, amount FROM sale_payments WHERE sale_id = ${sale.id}`);
    assert.deepEqual(payments, [{ method: 'cash', amount: 880 }], 'the amount applied is stored, not the cash tendered');
    assert.equal(stockOf(ARROZ), 39);
    assert.equal(new URL((await printed).url()).pathname, `/receipt/${sale.id}`, 'the slip prints by itself');
    await page.waitForFunction(() => window.__prints >= 1);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__prints), 1, 'the slip prints once');

    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-done', { state: 'hidden' });
    assert.equal((await cartLines(page)).length, 0, 'the next sale starts empty');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('loads its scripts as modules, each once and each with the release in its address', async () => {
    const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    const page = await context.newPage();
    const scripts = [];
    page.on('request', (r) => { if (r.resourceType() === 'script') scripts.push(new URL(r.url())); });
    await signIn(page, server.base, 'caixa1', 'senha-e2e-1');
    scripts.length = 0;
    await page.reload();
    await page.waitForSelector('#pos-grid .pos-tile');
    const paths = scripts.map((u) => u.pathname);
    for (const name of ['/static/js/app.js', '/static/js/numbers.js', '/static/js/pos/main.js', '/static/js/pos/cart.js']) {
      assert.ok(paths.includes(name), name + ' is loaded');
    }
    assert.equal(new Set(paths).size, paths.length, 'no module is fetched twice: ' + paths.join(', '));
    assert.deepEqual(scripts.filter((u) => !/^\?v=./.test(u.search)).map((u) => u.pathname), []);
    assert.equal(await page.evaluate(() => typeof (window.lojix && window.lojix.api)), 'function',
      'classic page scripts still find the shared helpers');
    await context.close();
  });

  it('holds a cart, lists it, resumes it and deletes another', async () => {
    const page = await tillPage('caixa1', 'senha-e2e-1');
    await scan(page, AGUA);
    await scan(page, PAO);
    await page.fill('#pos-lines .pos-line:first-child .qty-input', '3');
    await page.press('#pos-lines .pos-line:first-child .qty-input', 'Enter');
    await page.click('#pos-lines .pos-line:last-child [data-remove]');
    assert.deepEqual((await cartLines(page)).map((l) => [l.name, l.qty]), [['Água Mineral 1.5L', 3]]);
    assert.equal(await text(page, '#pos-total'), '270');

    await page.reload();
    await page.waitForSelector('#pos-lines .pos-line');
    assert.deepEqual((await cartLines(page)).map((l) => [l.name, l.qty]), [['Água Mineral 1.5L', 3]],
      'a reload keeps the cart');
    await page.keyboard.press('-');
    await page.keyboard.press('F4');
    await page.waitForFunction(() => document.querySelectorAll('#pos-lines .pos-line').length === 0);
    const held = sql(shop.db, 'SELECT * FROM suspended_carts');
    assert.equal(held.length, 1);
    assert.equal(held[0].total, 180);
    assert.equal(held[0].item_count, 1);

    await page.keyboard.press('F6');
    await page.waitForSelector('#dlg-held-list [data-resume]');
    assert.match(await text(page, '#dlg-held-list .pos-held-row'), /180/);
    await page.click('#dlg-held-list [data-resume]');
    await page.waitForSelector('#dlg-held', { state: 'hidden' });
    assert.deepEqual((await cartLines(page)).map((l) => [l.name, l.qty]), [['Água Mineral 1.5L', 2]]);
    assert.equal(sql(shop.db, 'SELECT COUNT(*) n FROM suspended_carts')[0].n, 0, 'resuming takes the cart off the server');

    await page.keyboard.press('F4');
    await page.waitForFunction(() => document.querySelectorAll('#pos-lines .pos-line').length === 0);
    await page.keyboard.press('F6');
    await page.waitForSelector('#dlg-held-list [data-delete]');
    await page.click('#dlg-held-list [data-delete]');
    await page.waitForSelector('#dlg-confirm:not([hidden])');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-held-list .pos-held-row', { state: 'detached' });
    assert.equal(sql(shop.db, 'SELECT COUNT(*) n FROM suspended_carts')[0].n, 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('opens a shift with the terminal default, takes a blind count and then shows the differences', async () => {
    const page = await tillPage('caixa1', 'senha-e2e-1');
    await page.click('#pos-shift-chip');
    await page.waitForSelector('#dlg-shift-closed:not([hidden])');
    assert.equal(await page.inputValue('#dlg-shift-opening'), '1500', "the terminal's default opening cash is offered");
    await page.click('#dlg-shift-open');
    await page.waitForSelector('#pos-shift-chip.on');
    const shift = sql(shop.db, "SELECT * FROM shifts WHERE status = 'open'")[0];
    assert.equal(shift.opening_cash, 1500);
    assert.equal(shift.terminal_id, 1);

    await scan(page, PAO);
    await page.keyboard.press('F2');
    await page.waitForSelector('#dlg-pay:not([hidden])');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-done:not([hidden])');
    await page.keyboard.press('Enter');
    assert.equal(latestSale().shift_id, shift.id, 'the sale joins the open shift');

    await page.click('#pos-shift-chip');
    await page.waitForSelector('#dlg-shift-open-pane:not([hidden])');
    await page.waitForFunction(() => document.getElementById('shift-opening').textContent === '1,500');
    const counting = await text(page, '#dlg-shift-open-pane');
    assert.doesNotMatch(counting, /1,525/, 'a blind count: no expected figure before the count: ' + counting);
    assert.equal(await page.$('#shift-expected'), null, 'nor a place for it');
    await page.fill('#dlg-shift-declared-cash', '1500');
    await page.fill('#dlg-shift-declared-card', '0');
    await page.click('#dlg-shift-close');
    await page.waitForSelector('#dlg-confirm:not([hidden])');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-shift-result:not([hidden])');
    assert.equal(await text(page, '#res-exp-cash'), '1,525');
    assert.equal(await text(page, '#res-diff-cash'), '-25');
    assert.equal(await page.getAttribute('#res-diff-cash', 'class'), 'shortage');
    const closed = sql(shop.db, `SELECT * FROM shifts WHERE id = ${shift.id}`)[0];
    assert.equal(closed.status, 'closed');
    assert.equal(closed.declared_cash, 1500);
    assert.equal(closed.diff, -25);
    assert.equal(closed.cash_sales, 25);
    await page.waitForSelector('#pos-shift-chip.off');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('sells a picked variant and a weighed product, split across cash and card, on the remembered terminal', async () => {
    const page = await tillPage('caixa1', 'senha-e2e-1');
    await page.selectOption('#pos-terminal', '2');
    await page.reload();
    await page.waitForSelector('#pos-grid .pos-tile');
    assert.equal(await page.inputValue('#pos-terminal'), '2', 'the browser remembers its terminal');

    await page.click('.pos-tile:has-text("Camisa Polo")');
    await page.waitForSelector('#dlg-variant:not([hidden])');
    await page.click('#dlg-variant-list [data-variant]:has-text("M / Azul")');
    await page.click('.pos-tile:has-text("Tomate")');
    await page.waitForSelector('#dlg-weight:not([hidden])');
    await page.keyboard.type('0,75');
    await page.keyboard.press('Enter');
    await scan(page, CAMISA_M_AZUL);
    const lines = await cartLines(page);
    assert.deepEqual(lines.map((l) => [l.variant, l.qty]), [['', 0.75], ['M / Azul', 2]]);
    assert.equal(await text(page, '#pos-total'), '2,512.50');

    await page.keyboard.press('F2');
    await page.click('[data-method="split"]');
    await page.fill('#dlg-pay [data-split="cash"]', '1000');
    await page.click('#dlg-pay [data-fill="card"]');
    assert.equal(await text(page, '#dlg-pay-remaining'), '0');
    await page.click('#dlg-pay-ok');
    await page.waitForSelector('#dlg-done:not([hidden])');

    const sale = latestSale();
    assert.equal(sale.terminal_id, 2);
    assert.equal(sale.total, 2512.5);
    const payments = sql(shop.db, `SELECT method, amount FROM sale_payments WHERE sale_id = ${sale.id} ORDER BY id`);
    assert.deepEqual(payments, [{ method: 'cash', amount: 1000 }, { method: 'card', amount: 1512.5 }]);
    const items = sql(shop.db, `SELECT i.qty, v.barcode FROM sale_items i LEFT JOIN product_variants v ON v.id = i.variant_id
                                WHERE i.sale_id = ${sale.id} ORDER BY i.id`);
    assert.deepEqual(items, [{ qty: 0.75, barcode: null }, { qty: 2, barcode: CAMISA_M_AZUL }]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('creates a customer at the till and issues an invoice verified against the customer file', async () => {
    const page = await tillPage('caixa1', 'senha-e2e-1');
    await scan(page, ARROZ);
    await page.keyboard.press('F7');
    await page.waitForSelector('#dlg-discount:not([hidden])');
    await page.keyboard.type('20');
    await page.keyboard.press('Enter');
    assert.equal(await text(page, '#pos-total'), '600');

    await page.keyboard.press('F9');
    await page.waitForSelector('#dlg-customer:not([hidden])');
    await page.fill('#dlg-customer-form [name="name"]', 'Maria da Luz Silva');
    await page.fill('#dlg-customer-form [name="nif"]', '246813579');
    await page.fill('#dlg-customer-form [name="phone"]', '+238 991 2345');
    await page.click('#dlg-customer-form button[type="submit"]');
    await page.waitForSelector('#dlg-customer', { state: 'hidden' });
    assert.equal(await text(page, '#pos-customer-name'), 'Maria da Luz Silva');
    const created = sql(shop.db, "SELECT * FROM customers WHERE nif = '246813579'");
    assert.equal(created.length, 1);

    await page.click('[data-doc="fatura"]');
    await page.keyboard.press('F2');
    await page.waitForSelector('#dlg-formal:not([hidden])');
    assert.equal(await page.inputValue('#dlg-formal-form [name="nif"]'), '246813579', 'the customer fills the form');
    await page.fill('#dlg-formal-form [name="name"]', 'Maria Silva');
    await page.click('#dlg-formal-ok');
    await page.waitForFunction(() => /Maria da Luz Silva/.test(document.getElementById('dlg-formal-verify').textContent));
    assert.ok(await page.isVisible('#dlg-formal'), 'a name that does not match keeps the invoice back');

    await page.fill('#dlg-formal-form [name="name"]', 'MARIA DA LUZ SILVA');
    await page.click('#dlg-formal-ok');
    await page.waitForSelector('#dlg-pay:not([hidden])');
    await page.click('[data-method="transfer"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-done:not([hidden])');
    assert.match(await text(page, '#dlg-done-no'), /FT-\d{8}-\d{4}/);
    assert.ok(await page.isVisible('#dlg-done-a4'), 'a formal document offers its A4/A5 view');
    const sale = latestSale();
    assert.equal(sale.doc_type, 'fatura');
    assert.equal(sale.customer_nif, '246813579');
    assert.equal(sale.customer_id, created[0].id);
    assert.equal(sale.payment_method, 'transfer');
    assert.equal(sale.discount, 20);
    assert.equal(sale.total, 600);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('previews wholesale prices and customer discounts exactly as the checkout charges them', async () => {
    const page = await tillPage('caixa1', 'senha-e2e-1');
    const cases = [
      // customer, what is scanned, the total the till shows and the server must agree with
      { search: 'Mindelo', codes: [ARROZ, CERVEJA], total: '660', stored: 660, discount: 0 },   // 546 + 114
      { search: 'VIP', codes: [CERVEJA, CERVEJA, PAO], total: '256.50', stored: 256.5, discount: 28.5 },  // 10 %
    ];
    for (const c of cases) {
      await page.keyboard.press('F9');
      await page.fill('#dlg-customer-q', c.search);
      await page.click('#dlg-customer-list [data-customer]');
      for (const code of c.codes) await scan(page, code);
      assert.equal(await text(page, '#pos-total'), c.total, c.search);
      await page.keyboard.press('F2');
      await page.waitForSelector('#dlg-pay:not([hidden])');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#dlg-done:not([hidden])');
      await page.keyboard.press('Enter');
      const sale = latestSale();
      assert.equal(sale.total, c.stored, c.search);
      assert.equal(sale.discount, c.discount, c.search);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('opens sale documents through the desktop window\'s bridge, never into the e-Fatura folder', async () => {
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
    // The window's bridge as its pages see it, recording what it is handed.
    await context.addInitScript(() => {
      window.__bridge = [];
      const record = (op) => (name, content) => { window.__bridge.push({ op, name, head: atob(content).slice(0, 5) }); return Promise.resolve('/till/' + name); };
      window.lojix_bridge = { save_and_open: record('save_and_open'), open_document: record('open_document'), open_folder: () => Promise.resolve('/till') };
      window.print = () => {};
    });
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (error) => page.errors.push(String(error)));
    await signIn(page, server.base, 'caixa1', 'senha-e2e-1');
    await page.waitForSelector('#pos-grid .pos-tile');
    await scan(page, PAO);
    await page.keyboard.press('F2');
    await page.waitForSelector('#dlg-pay:not([hidden])');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-done:not([hidden])');
    const number = (await text(page, '#dlg-done-no')).match(/TL-\d{8}-\d{4}/)[0];
    await page.click('#dlg-done-pdf');
    await page.waitForFunction(() => window.__bridge.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__bridge), [{ op: 'open_document', name: number + '.pdf', head: '%PDF-' }]);

    // The receipt page's PDF link (target="_blank", which the window would ignore) goes the same way.
    const sale = latestSale();
    await page.goto(`${server.base}/receipt/${sale.id}`);
    const popups = [];
    page.on('popup', (p) => popups.push(p));
    await page.click('a[href^="/receipt/pdf/"]');
    await page.waitForFunction(() => window.__bridge.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__bridge), [{ op: 'open_document', name: number + '.pdf', head: '%PDF-' }]);
    assert.equal(popups.length, 0, 'no second window');
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  it("shows the server's refusals in the cashier's language", async () => {
    sql(shop.db, `UPDATE stock SET qty = 0 WHERE variant_id = 0 AND product_id =
                  (SELECT id FROM products WHERE barcode = ${quote(LEITE)})`);
    const before = sql(shop.db, 'SELECT COUNT(*) n FROM sales')[0].n;
    const page = await tillPage('caixa_pt', 'senha-e2e-2');
    assert.equal(await text(page, '#pos-btn-pay .label'), 'Cobrar');
    await scan(page, LEITE);
    await page.keyboard.press('F2');
    await page.waitForSelector('#dlg-pay:not([hidden])');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#dlg-pay-error:not([hidden])');
    const message = await text(page, '#dlg-pay-error');
    assert.match(message, /Leite 1L/);
    assert.doesNotMatch(message, CJK, 'no Chinese text reaches a Portuguese till: ' + message);
    assert.doesNotMatch(message, /\b400\b/);
    assert.equal(sql(shop.db, 'SELECT COUNT(*) n FROM sales')[0].n, before, 'a refused sale leaves nothing behind');
    assert.equal((await cartLines(page)).length, 1, 'the cart survives a refusal');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
