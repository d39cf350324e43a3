// The hub sync card of the settings page, in Portuguese, against the real lojix-hub on the
// temporary PostgreSQL server of scripts/test (LOJIX_TEST_HUB_DATABASE).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { BUILD, RESOURCES, addUser, freePort, launchBrowser, makeShop, removeShop, signIn, sql, startServer } from './lib/harness.mjs';

const CJK = /[\u4e00-\u9fff]/;
const BASE_DB = process.env.LOJIX_TEST_HUB_DATABASE || '';
const DB_NAME = `hub_e2e_${process.pid}`;

function psql(command, database = BASE_DB) {
  return execFileSync('psql', [database, '-v', 'ON_ERROR_STOP=1', '-qAtc', command], { encoding: 'utf8' }).trim();
}

async function startHub(database) {
  const port = await freePort();
  const env = { ...process.env, LOJIX_HUB_DATABASE: database, PORT: String(port), LOJIX_HUB_ADMIN_PASSWORD: 'e2e-hub' };
  const key = execFileSync(path.join(BUILD, 'lojix-hub'), ['add-shop', 'Loja E2E'], { env, encoding: 'utf8' }).trim();
  const child = spawn(path.join(BUILD, 'lojix-hub'), ['serve'], { env, stdio: 'ignore' });
  if (process.env.LOJIX_E2E_PIDS) fs.appendFileSync(process.env.LOJIX_E2E_PIDS, child.pid + '\n');
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i += 1) {
    try {
      if ((await fetch(base + '/login')).status === 200) break;
    } catch { /* not yet listening */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { base, key, stop: () => child.kill('SIGKILL') };
}

describe('settings page: hub sync', { skip: !BASE_DB && !process.env.CI ? 'LOJIX_TEST_HUB_DATABASE is not set' : false }, () => {
  let shop;
  let server;
  let hub;
  let browser;

  before(async () => {
    assert.ok(BASE_DB, 'scripts/test starts the PostgreSQL server and sets LOJIX_TEST_HUB_DATABASE');
    psql(`CREATE DATABASE ${DB_NAME}`);
    hub = await startHub(`${BASE_DB} dbname=${DB_NAME}`);
    shop = makeShop('retail');
    addUser(shop.db, { username: 'dono', password: 'senha-e2e-dono', role: 'admin', lang: 'pt' });
    sql(shop.db, "INSERT INTO sales (receipt_no, doc_type, total, payment_method) VALUES ('TL-20261220-0001', 'talao', 450, 'cash')");
    server = await startServer(shop.home);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    if (hub) hub.stop();
    if (shop) removeShop(shop.home);
    if (BASE_DB) psql(`DROP DATABASE IF EXISTS ${DB_NAME} WITH (FORCE)`);
  });

  it('saves the configuration, syncs at once and shows what was delivered, all in Portuguese', async () => {
    const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
    await signIn(page, server.base, 'dono', 'senha-e2e-dono');
    await page.goto(server.base + '/settings');
    const card = page.locator('#sync-card');
    await card.scrollIntoViewIfNeeded();
    assert.equal(await page.locator('#sync-key').getAttribute('placeholder'), 'Não definida');

    await page.check('#sync-enabled');
    await page.fill('#sync-server', hub.base + '/');
    await page.fill('#sync-key', '  ' + hub.key.toLowerCase() + ' ');
    await page.fill('#sync-machine', 'caixa-1');
    await page.fill('#sync-interval', '10');
    await page.click('#sync-save');
    await page.waitForFunction(() => document.getElementById('sync-message').textContent === 'Sincronização guardada');
    assert.equal(await page.inputValue('#sync-interval'), '30', 'the interval is raised to 30 seconds');
    assert.equal(await page.inputValue('#sync-key'), '', 'the stored key is never shown');
    assert.equal(await page.locator('#sync-key').getAttribute('placeholder'), 'Guardada; vazio mantém');

    // The loop started by the save may already have pushed; "Sync now" then finds nothing new.
    await page.click('#sync-now');
    await page.waitForFunction(() => /^(Sincronizado |Sem dados novos$)/.test(document.getElementById('sync-message').textContent));
    await page.waitForFunction(() => document.querySelector('td[data-table="sales"]').textContent === '1');
    const customers = sql(shop.db, 'SELECT max(id) AS id FROM customers')[0].id;
    assert.equal(await page.textContent('td[data-table="customers"]'), String(customers));
    assert.equal(psql("SELECT string_agg(receipt_no, ',') FROM hub_sales", `${BASE_DB} dbname=${DB_NAME}`), 'TL-20261220-0001');

    const text = await card.innerText();
    assert.ok(!CJK.test(text), 'no Chinese left in the card: ' + text);
    if (process.env.LOJIX_E2E_SHOTS) await page.screenshot({ path: path.join(process.env.LOJIX_E2E_SHOTS, 'settings-pt.png'), fullPage: true });

    // A hub that is gone: the message says so, translated, with curl's reason after it.
    hub.stop();
    sql(shop.db, "INSERT INTO sales (receipt_no, doc_type, total, payment_method) VALUES ('TL-20261220-0002', 'talao', 10, 'cash')");
    await page.click('#sync-now');
    await page.waitForFunction(() => document.getElementById('sync-message').textContent.startsWith('Não foi possível ligar ao servidor: '));
    assert.equal(await page.textContent('td[data-table="sales"]'), '1');
    await page.close();
  });

  it('has an exact pt and en entry for every Chinese text of the sync script', () => {
    const js = fs.readFileSync(path.join(RESOURCES, 'static', 'js', 'sync.js'), 'utf8')
      .split('\n').filter((line) => !line.trim().startsWith('//')).join('\n');
    const texts = [...js.matchAll(/'((?:[^'\\\n]|\\.)*)'/g)].map((m) => m[1]).filter((t) => CJK.test(t));
    assert.ok(texts.length > 5);
    for (const lang of ['pt', 'en']) {
      const merged = {};
      for (const file of fs.readdirSync(path.join(RESOURCES, 'i18n', lang)).filter((f) => f.endsWith('.json'))) {
        Object.assign(merged, JSON.parse(fs.readFileSync(path.join(RESOURCES, 'i18n', lang, file), 'utf8')));
      }
      assert.deepEqual(texts.filter((t) => !(t in merged)), [], lang);
    }
  });
});
