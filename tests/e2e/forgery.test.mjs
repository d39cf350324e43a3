// A page served from another port of the same host tries to act for a signed-in cashier: a plain
// HTML form posting a sale as text/plain, a form posting a customer, a fetch in no-cors mode, and
// links to the acting GET routes. None of it may act; the till itself keeps working.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';

import { addUser, launchBrowser, makeShop, removeShop, signIn, sql, startServer } from './lib/harness.mjs';

let shop;
let server;
let browser;
let attacker;

function count(table) {
  return sql(shop.db, `SELECT COUNT(*) AS n FROM ${table}`)[0].n;
}

function attackerPage(base) {
  const sale = JSON.stringify({ items: [{ product_id: 1, qty: 1, price: 10 }], payments: [{ method: 'cash', amount: 10 }] });
  return `<!doctype html><html><body>
<form id="sale" method="POST" action="${base}/api/pos/checkout" enctype="text/plain">
<input name='${sale.slice(0, -1)}, "x": "' value='"}'></form>
<form id="customer" method="POST" action="${base}/api/customers/create" enctype="text/plain">
<input name='{"name": "Forjado", "x": "' value='"}'></form>
<script>
window.fire = async () => {
  await fetch('${base}/api/customers/create', { method: 'POST', mode: 'no-cors', credentials: 'include',
    headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ name: 'Forjado' }) }).catch(() => {});
  await fetch('${base}/api/pos/checkout', { method: 'POST', mode: 'no-cors', credentials: 'include',
    headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(sale)} }).catch(() => {});
};
</script></body></html>`;
}

describe('requests forged by another site', () => {
  before(async () => {
    shop = makeShop('retail');
    addUser(shop.db, { username: 'caixa_pt', password: 'senha-e2e-9', role: 'cashier', lang: 'pt' });
    sql(shop.db, "INSERT INTO products (barcode, name, price, vat_rate) VALUES ('5600000000001', 'Água', 10, 15)");
    sql(shop.db, "INSERT OR REPLACE INTO stock (product_id, variant_id, qty) VALUES (1, 0, 50)");
    server = await startServer(shop.home);
    attacker = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(attackerPage(server.base));
    });
    await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    if (attacker) { attacker.closeAllConnections(); attacker.close(); }
    if (shop) removeShop(shop.home);
  });

  it('acts on nothing for a page of another port, while the till works', async () => {
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
    context.setDefaultTimeout(10000);
    const page = await context.newPage();
    await signIn(page, server.base, 'caixa_pt', 'senha-e2e-9');
    const sales = count('sales');
    const customers = count('customers');
    const evil = `http://127.0.0.1:${attacker.address().port}/`;

    // Each attempt from a fresh tab of the other site; the answer the browser got is what counts.
    const attempt = async (act, arg) => {
      const other = await context.newPage();
      await other.goto(evil);
      const answer = other.waitForResponse((r) => r.url().startsWith(server.base));
      await other.evaluate(act, arg);
      const status = (await answer).status();
      return status;
    };
    const fetches = await context.newPage();
    await fetches.goto(evil);
    await fetches.evaluate(() => window.fire());
    for (const form of ['sale', 'customer'])
      assert.equal(await attempt((id) => document.getElementById(id).submit(), form), 403, form);
    for (const route of ['/logout', '/receipt/open/1', '/docs/open-folder'])
      assert.equal(await attempt((url) => { window.location.href = url; }, server.base + route), 403, route);
    assert.equal(count('sales'), sales);
    assert.equal(count('customers'), customers);

    // Still signed in, and the application's own requests go through.
    await page.goto(server.base + '/pos');
    assert.equal(new URL(page.url()).pathname, '/pos');
    const created = await page.evaluate(async () => {
      const response = await fetch('/api/customers/create', { method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Cliente Real' }) });
      return response.status;
    });
    assert.equal(created, 200);
    assert.equal(count('customers'), customers + 1);
    await page.goto(server.base + '/logout');
    assert.equal(new URL(page.url()).pathname, '/login');
    await context.close();
  });
});
