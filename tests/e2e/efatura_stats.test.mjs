// The e-Fatura statistics page in Portuguese, in Chromium, against stand-ins for the tax
// authority's identity and DFE services reached through the LOJIX_EFATURA_* settings: the
// credentials saved and tested, a two-month period read month by month with its progress, the
// totals by type, and the PDF downloaded in a plain browser.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { RESOURCES, addUser, launchBrowser, makeShop, removeShop, signIn, sql, startServer } from './lib/harness.mjs';

const CJK = /[\u4e00-\u9fff]/;
const NIF = '123456789';
const PASSWORD = 'senha-e2e';

// 30 documents in February and 140 in March; two types.
const DOCUMENTS = [];
for (let i = 0; i < 170; i++) {
  const day = i < 30 ? `2025-02-${String(1 + (i % 28)).padStart(2, '0')}` : `2025-03-${String(1 + (i % 31)).padStart(2, '0')}`;
  DOCUMENTS.push({
    DocumentTypeCode: i % 5 === 0 ? 'NCE' : 'FTE', DocumentNumber: 5000 + i, Serie: 'B',
    EmitterName: 'Mercado Teste', EmitterTaxId: NIF, ReceiverName: `Cliente ${i}`, ReceiverTaxId: String(200000000 + i),
    PayableAmount: 115, TaxTotalAmount: 15, IssueDateTime: `${day}T09:30:00`, AuthorizedDate: day, SoftwareCode: 'LJX',
  });
}

function standIn() {
  const challenges = new Map();  // code -> challenge
  const seen = { dfe: [], exchanges: 0 };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    const send = (status, body, type = 'application/json') => {
      res.writeHead(status, { 'Content-Type': type });
      res.end(typeof body === 'string' ? body : JSON.stringify(body));
    };
    if (req.method === 'GET' && url.pathname.endsWith('/openid-connect/auth')) {
      const code = 'c' + crypto.randomBytes(6).toString('hex');
      challenges.set(code, url.searchParams.get('code_challenge'));
      res.writeHead(302, { Location: `${url.searchParams.get('redirect_uri')}?state=st&code=${code}` });
      return res.end();
    }
    if (req.method === 'GET' && url.pathname === '/portal/') return send(200, '<html>portal</html>', 'text/html');
    if (req.method === 'POST' && url.pathname.endsWith('/openid-connect/token')) {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        const form = new URLSearchParams(body);
        seen.exchanges++;
        const challenge = challenges.get(form.get('code'));
        const digest = crypto.createHash('sha256').update(form.get('code_verifier') || '').digest('base64url');
        if (!challenge || digest !== challenge) return send(400, { error: 'invalid_grant', error_description: 'PKCE failed' });
        send(200, { access_token: 'at-e2e', refresh_token: 'rt-e2e', expires_in: 3600, token_type: 'Bearer' });
      });
      return;
    }
    if (req.method === 'GET' && url.pathname === '/v2/dfe') {
      seen.dfe.push(url.search);
      if (req.headers.authorization !== 'Bearer at-e2e') return send(401, { succeeded: false, messages: [] });
      const from = url.searchParams.get('AuthorizedDateStart');
      const to = url.searchParams.get('AuthorizedDateEnd');
      const size = Number(url.searchParams.get('ItemsPerPage'));
      const page = Number(url.searchParams.get('Page'));
      const matching = DOCUMENTS.filter((d) => d.AuthorizedDate >= from && d.AuthorizedDate <= to);
      return send(200, { succeeded: true, payload: { allPagesItemCount: matching.length, items: matching.slice((page - 1) * size, page * size) } });
    }
    send(404, { error: 'not here' });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` })));
}

// The visible text of the page's content (the language switcher names 中文 on purpose).
const visibleText = (page) => page.evaluate(() => document.querySelector('main').innerText);

let shop;
let server;
let browser;
let services;

describe('e-Fatura statistics page', () => {
  before(async () => {
    services = await standIn();
    process.env.LOJIX_EFATURA_IDENTITY_URL = services.base;
    process.env.LOJIX_EFATURA_PORTAL_URL = services.base + '/portal/';
    process.env.LOJIX_EFATURA_DFE_URL = services.base;
    shop = makeShop();
    addUser(shop.db, { username: 'dona', password: 'dona-pw', role: 'admin', lang: 'pt' });
    server = await startServer(shop.home);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (services) services.server.close();
    if (shop) removeShop(shop.home);
  });

  it('saves and tests the credentials, fetches two months and downloads the PDF, all in Portuguese', async () => {
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, acceptDownloads: true });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await signIn(page, server.base, 'dona', 'dona-pw');
    await page.goto(server.base + '/efatura-stats');
    assert.match(await page.textContent('h1'), /Estatísticas e-Fatura/);
    assert.ok(!CJK.test(await visibleText(page)), 'Chinese left on the page: ' + await visibleText(page));

    await page.fill('#ef-credentials input[name="login"]', NIF);
    await page.fill('#ef-credentials input[name="password"]', PASSWORD);
    await page.click('#ef-save');
    await page.waitForFunction(() => document.querySelector('#ef-connection-message').textContent.length > 0);
    assert.equal(await page.textContent('#ef-connection-message'), 'Credenciais guardadas');
    const stored = sql(shop.db, 'SELECT efatura_login, efatura_password FROM settings WHERE id = 1')[0];
    assert.equal(stored.efatura_login, NIF);
    assert.ok(!stored.efatura_password.includes(PASSWORD));
    assert.equal(await page.inputValue('#ef-credentials input[name="password"]'), '');
    assert.equal(await page.isVisible('#ef-not-configured'), false);

    await page.click('#ef-test');
    await page.waitForFunction(() => /Sessão|cache/.test(document.querySelector('#ef-connection-message').textContent));
    assert.equal(await page.textContent('#ef-connection-message'), 'Sessão iniciada com sucesso');

    await page.fill('#ef-query input[name="date_start"]', '2025-02-01');
    await page.fill('#ef-query input[name="date_end"]', '2025-03-31');
    await page.click('#ef-fetch');
    await page.waitForSelector('#ef-results:not([hidden])');
    assert.equal(await page.textContent('#ef-count'), '170');
    assert.equal(await page.textContent('#ef-amount'), '19,550.00 CVE');
    assert.equal(await page.textContent('#ef-tax'), '2,550.00 CVE');
    assert.equal(await page.textContent('#ef-net'), '17,000.00 CVE');
    assert.match(await page.textContent('#ef-progress-text'), /^A ler 2 \/ 2 · recebidos 170 documentos$/);
    assert.deepEqual(await page.$$eval('#ef-by-type tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent))),
      [['FTE', '136', '15,640.00', '2,040.00'], ['NCE', '34', '3,910.00', '510.00']]);
    assert.equal(await page.locator('#ef-items tr').count(), 170);
    // One request per month, March over two pages.
    assert.equal(services.seen.dfe.length, 3);
    assert.ok(services.seen.dfe[0].includes('AuthorizedDateStart=2025-02-01&AuthorizedDateEnd=2025-02-28'));
    assert.ok(services.seen.dfe[2].includes('Page=2') && services.seen.dfe[2].includes('AuthorizedDateEnd=2025-03-31'));
    if (process.env.LOJIX_E2E_SHOTS) await page.screenshot({ path: `${process.env.LOJIX_E2E_SHOTS}/efatura_stats.png`, fullPage: true });

    const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#ef-csv')]);
    assert.equal(csv.suggestedFilename(), 'Efatura_Vendas_2025-02-01_2025-03-31.csv');
    const lines = fs.readFileSync(await csv.path(), 'utf8').replace(/^\ufeff/, '').trim().split('\r\n');
    assert.equal(lines.length, 171);
    assert.equal(lines[0], '#,类型,编号,系列,对方,NIF,金额(CVE),税额(CVE),开票时间,软件');
    assert.equal(lines[1], '1,NCE,5000,B,Cliente 0,200000000,115,15,2025-02-01T09:30,LJX');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#ef-pdf')]);
    assert.equal(download.suggestedFilename(), 'Efatura_Vendas_2025-02-01_2025-03-31.pdf');
    const file = await download.path();
    assert.equal(fs.readFileSync(file).subarray(0, 5).toString(), '%PDF-');
    await page.waitForFunction(() => /Transferido/.test(document.querySelector('#ef-query-message').textContent));
    assert.ok(!CJK.test(await visibleText(page)), 'Chinese left after fetching');
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The script's own texts are looked up exactly in the page's dictionary.
  it('has a pt and an en entry for every Chinese text of the page script', () => {
    const js = fs.readFileSync(path.join(RESOURCES, 'static', 'js', 'efatura_stats.js'), 'utf8')
      .split('\n').filter((line) => !line.trim().startsWith('//')).join('\n');
    const texts = new Set();
    for (const m of js.matchAll(/t\('((?:[^'\\\n]|\\.)*)'\)/g)) if (CJK.test(m[1])) texts.add(m[1]);
    assert.ok(texts.size >= 8);
    for (const lang of ['pt', 'en']) {
      const dir = path.join(RESOURCES, 'i18n', lang);
      const merged = {};
      for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.json')))
        Object.assign(merged, JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8')));
      assert.deepEqual([...texts].filter((text) => !(text in merged)), [], lang);
    }
  });
});
