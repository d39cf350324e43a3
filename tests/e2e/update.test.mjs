// The update card of the settings page in Portuguese at 1024 x 768: the check against a stand-in
// update server, then the download that installs the signed version into versions/ beside the
// program. The publication is made by the real publisher tool with a key of this test.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { BUILD, addUser, launchBrowser, makeShop, removeShop, signIn, startServer } from './lib/harness.mjs';

const CJK = /[\u4e00-\u9fff]/;
const VERSION = '99.0.0';

let shop;
let server;
let browser;
let updates;
let www;

function serveFolder(folder) {
  const files = http.createServer((request, response) => {
    const file = path.join(folder, path.normalize(decodeURIComponent(request.url)).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(folder) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end('not found');
      return;
    }
    response.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(fs.readFileSync(file));
  });
  return new Promise((resolve) => files.listen(0, '127.0.0.1', () => resolve(files)));
}

describe('update card', () => {
  before(async () => {
    shop = makeShop('retail');
    addUser(shop.db, { username: 'dono_pt', password: 'senha-e2e-3', role: 'admin', lang: 'pt' });
    www = path.join(shop.home, 'www');
    const program = path.join(shop.home, 'program');
    fs.mkdirSync(path.join(program, 'resources'), { recursive: true });
    fs.copyFileSync(path.join(BUILD, 'lojix-initdb'), path.join(program, 'lojix-server'));
    fs.chmodSync(path.join(program, 'lojix-server'), 0o755);
    const key = path.join(shop.home, 'publisher.key');
    const publicKey = execFileSync(path.join(BUILD, 'lojix-publish'), ['--new-key', key], { encoding: 'utf8' }).trim();
    execFileSync(path.join(BUILD, 'lojix-publish'),
      ['--key', key, '--program', program, '--out', www, '--version', VERSION, '--notes', 'Correções da caixa'],
      { stdio: 'pipe' });
    updates = await serveFolder(www);
    process.env.LOJIX_UPDATE_SERVER = `http://127.0.0.1:${updates.address().port}`;
    process.env.LOJIX_UPDATE_PUBLIC_KEY = publicKey;
    process.env.TMPDIR = shop.home;
    server = await startServer(shop.home);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    if (updates) updates.close();
    if (shop) removeShop(shop.home);
  });

  it('checks, downloads and installs the signed version, all in Portuguese', async () => {
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    page.on('dialog', (dialog) => dialog.accept());
    await signIn(page, server.base, 'dono_pt', 'senha-e2e-3');
    await page.goto(server.base + '/settings');
    const card = page.locator('#update-card');
    await card.scrollIntoViewIfNeeded();
    assert.match(await card.textContent(), /Atualização do programa/);
    assert.equal(await page.isVisible('#update-install'), false);

    await page.click('#update-check');
    await page.waitForFunction(() => /99\.0\.0/.test(document.getElementById('update-message').textContent));
    assert.match(await page.textContent('#update-message'), /^Nova versão disponível 99\.0\.0 \(Versão atual /);
    assert.equal(await page.textContent('#update-notes'), 'Correções da caixa');
    assert.equal(await page.isVisible('#update-install'), true);

    await page.click('#update-install');
    await page.waitForFunction(() => /instalada/.test(document.getElementById('update-message').textContent));
    assert.equal(await page.textContent('#update-message'),
      'Nova versão instalada; entra em uso quando o programa for reiniciado');
    assert.ok(fs.existsSync(path.join(shop.home, 'versions', VERSION, 'lojix-server')));
    const selection = JSON.parse(fs.readFileSync(path.join(shop.home, 'versions', 'selection.json'), 'utf8'));
    assert.equal(selection.current, VERSION);

    // A publication that no longer matches its signature is refused, in Portuguese.
    const archive = path.join(www, 'download', 'lojix', 'Lojix-linux-x86_64.tar.gz');
    const bytes = fs.readFileSync(archive);
    bytes[bytes.length - 1] ^= 1;
    fs.writeFileSync(archive, bytes);
    await page.click('#update-check');
    await page.waitForSelector('#update-install:not([hidden])');
    await page.click('#update-install');
    await page.waitForFunction(() => document.getElementById('update-message').classList.contains('bo-error'));
    assert.equal(await page.textContent('#update-message'),
      'O pacote não passou a verificação: o SHA-256 não corresponde');
    if (process.env.LOJIX_E2E_SCREENSHOTS) await page.screenshot({ path: process.env.LOJIX_E2E_SCREENSHOTS + '/update-card.png' });

    assert.doesNotMatch(await card.textContent(), CJK);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
