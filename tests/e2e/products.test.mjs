// The back-office forms as an owner types into them, in Portuguese at 1024x768: a price typed as
// the pages show amounts ("1,000") is one thousand, with its "= 1,000 CVE" under the field before
// it is saved; quantities and rates take a decimal comma; a value that is no number comes back
// with the message and everything typed, and nothing is stored.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { addUser, launchBrowser, makeShop, removeShop, signIn, sql, startServer } from './lib/harness.mjs';

const CJK = /[\u4e00-\u9fff]/;
const SHOTS = process.env.LOJIX_E2E_SHOTS;

let shop;
let server;
let browser;
let page;

async function visibleText() {
  return page.evaluate(() => document.getElementById('content').innerText);
}

// The echo sits in its own field's cell: under the input, no wider than it.
async function assertEchoUnder(input, text) {
  const echo = input.locator('xpath=ancestor::label[1]').locator('.money-echo');
  await echo.waitFor({ state: 'visible' });
  assert.equal((await echo.textContent()).trim(), text);
  const field = await input.boundingBox();
  const shown = await echo.boundingBox();
  assert.ok(shown.y >= field.y + field.height - 1, 'the echo is under its field');
  assert.ok(shown.x >= field.x - 1 && shown.x + shown.width <= field.x + field.width + 1, 'and inside its column');
}

describe('back-office number fields', () => {
  before(async () => {
    shop = makeShop('retail');
    addUser(shop.db, { username: 'dona', password: 'senha-dona-1', role: 'admin', lang: 'pt' });
    sql(shop.db, "INSERT INTO employees (name, nif, position, base_salary) VALUES ('Ana Lopes', '123456789', 'Caixa', 30000)");
    server = await startServer(shop.home);
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
    page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (error) => page.errors.push(String(error)));
    await signIn(page, server.base, 'dona', 'senha-dona-1');
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    if (shop) removeShop(shop.home);
  });

  it('stores "1,000" typed as a price as one thousand, showing it as read first', async () => {
    await page.goto(server.base + '/products');
    await page.click('#products-page details summary');
    const form = page.locator('form[action="/products/add"]');
    await form.locator('input[name="name"]').fill('Cimento 50kg');
    await form.locator('input[name="barcode"]').fill('5609000000011');
    const price = form.locator('input[name="price"]');
    await price.fill('1,000');
    await assertEchoUnder(price, '= 1,000 CVE');
    await form.locator('input[name="cost"]').fill('812,5');
    await assertEchoUnder(form.locator('input[name="cost"]'), '= 812.50 CVE');
    await form.locator('input[name="vat_rate"]').fill('12,5');
    await form.locator('input[name="initial_stock"]').fill('0,735');
    assert.doesNotMatch(await visibleText(), CJK, 'no Chinese on the Portuguese page');
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'products-add-pt-1024x768.png') });

    await Promise.all([page.waitForURL((url) => url.pathname === '/products'), form.locator('button[type="submit"]').click()]);
    const stored = sql(shop.db, "SELECT id, price, cost, vat_rate, unit FROM products WHERE barcode = '5609000000011'")[0];
    assert.ok(stored, 'the product was stored');
    assert.equal(stored.unit, 'un', 'the base unit the form offers');
    assert.equal(stored.price, 1000);
    assert.equal(stored.cost, 812.5);
    assert.equal(stored.vat_rate, 12.5);
    assert.equal(sql(shop.db, `SELECT qty FROM stock WHERE product_id = ${stored.id} AND variant_id = 0`)[0].qty, 0.735);

    // The edit dialog shows the stored price as read too.
    await page.fill('.st-search input[name="q"]', '5609000000011');
    await Promise.all([page.waitForNavigation(), page.press('.st-search input[name="q"]', 'Enter')]);
    await page.click(`.st-edit-btn[data-product="${stored.id}"]`);
    await page.waitForSelector('#product-edit[open]');
    await assertEchoUnder(page.locator('#product-edit input[name="price"]'), '= 1,000 CVE');
    assert.deepEqual(page.errors, []);
  });

  it('answers a price that is no number with the message and the form as typed, storing nothing', async () => {
    const before = sql(shop.db, 'SELECT COUNT(*) n FROM products')[0].n;
    await page.goto(server.base + '/products');
    await page.click('#products-page details summary');
    const form = page.locator('form[action="/products/add"]');
    await form.locator('input[name="name"]').fill('Areia');
    await form.locator('input[name="category_new"]').fill('Inertes');
    await form.locator('input[name="price"]').fill('abc');
    assert.match(await form.locator('.money-echo').first().getAttribute('class'), /bad/, 'the echo says it is no amount');
    await form.locator('input[name="initial_stock"]').fill('2,5');
    const [answer] = await Promise.all([page.waitForNavigation(), form.locator('button[type="submit"]').click()]);
    assert.equal(answer.status(), 400);
    assert.match(await page.textContent('.alert-error'), /Preço: indique um número válido/);
    assert.equal(await form.locator('input[name="price"]').inputValue(), 'abc');
    assert.equal(await form.locator('input[name="name"]').inputValue(), 'Areia');
    assert.equal(await form.locator('input[name="category_new"]').inputValue(), 'Inertes');
    assert.equal(await form.locator('input[name="initial_stock"]').inputValue(), '2,5');
    assert.ok(await form.locator('input[name="price"]').isVisible(), 'the form is open again');
    assert.equal(sql(shop.db, 'SELECT COUNT(*) n FROM products')[0].n, before);
    assert.equal(sql(shop.db, "SELECT COUNT(*) n FROM categories WHERE name = 'Inertes'")[0].n, 0);
    assert.doesNotMatch(await visibleText(), CJK, 'no Chinese on the Portuguese page');
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'products-error-pt-1024x768.png') });

    await form.locator('input[name="price"]').fill('1,250');
    await Promise.all([page.waitForURL((url) => url.pathname === '/products'), form.locator('button[type="submit"]').click()]);
    assert.equal(sql(shop.db, "SELECT price FROM products WHERE name = 'Areia'")[0].price, 1250);
    assert.deepEqual(page.errors, []);
  });

  it('adjusts stock by a quantity with a decimal comma', async () => {
    const product = sql(shop.db, "SELECT id FROM products WHERE barcode = '5609000000011'")[0].id;
    await page.goto(server.base + '/stock?q=5609000000011');
    const row = page.locator(`tr[data-product="${product}"]`);
    await row.locator('input[name="delta"]').fill('menos um');
    await row.locator('input[name="note"]').fill('saco rasgado');
    const [refused] = await Promise.all([page.waitForNavigation(), row.locator('button[type="submit"]').click()]);
    assert.equal(refused.status(), 400);
    assert.match(await page.textContent('.alert-error'), /Variação: indique um número válido/);
    assert.equal(await row.locator('input[name="delta"]').inputValue(), 'menos um', 'the row keeps what was typed');
    assert.equal(await row.locator('input[name="note"]').inputValue(), 'saco rasgado');
    assert.equal(sql(shop.db, `SELECT COUNT(*) n FROM stock_movements WHERE product_id = ${product}`)[0].n, 0);
    assert.doesNotMatch(await visibleText(), CJK, 'no Chinese on the Portuguese page');
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'stock-error-pt-1024x768.png') });
    await row.locator('input[name="delta"]').fill('-0,235');
    await Promise.all([page.waitForNavigation(), row.locator('button[type="submit"]').click()]);
    assert.equal(sql(shop.db, `SELECT qty FROM stock WHERE product_id = ${product} AND variant_id = 0`)[0].qty, 0.5);
    assert.deepEqual(page.errors, []);
  });

  it('shows the salary as read under its own field on the employee page', async () => {
    await page.goto(server.base + '/employees');
    const salary = page.locator('#emp-new input[name="base_salary"]');
    await salary.fill('30,000');
    await assertEchoUnder(salary, '= 30,000 CVE');
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'employees-pt-1024x768.png') });
    assert.deepEqual(page.errors, []);
  });
});
