// The till on the screens shops have (1024 x 768 and 1366 x 768), in Portuguese, with a full cart:
// at least 8 cart lines in view, long names on two lines, the whole category bar, the shop's name,
// the held-cart badge beside (not over) its label, document types not cut. Screenshots of both
// sizes are kept in LOJIX_E2E_SHOTS (a temporary folder when unset).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { addUser, launchBrowser, makeShop, removeShop, signIn, sql, startServer } from './lib/harness.mjs';

const SHOTS = process.env.LOJIX_E2E_SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), 'lojix-till-shots-'));
const LONG_NAMES = ['Detergente Líquido Lavanda 3L', 'Bolachas Água e Sal Integrais'];

let shop;
let server;
let browser;
let codes;

describe('till layout', () => {
  before(async () => {
    shop = makeShop('retail');
    sql(shop.db, "UPDATE settings SET company_name = 'Mercearia Boa Esperança Lda' WHERE id = 1");
    LONG_NAMES.forEach((name, i) => {
      sql(shop.db, `INSERT INTO products (barcode, name, category_id, unit, price, cost, has_variants, active)
                    VALUES ('55000000000${i}', '${name}', 1, 'un', 99, 50, 0, 1)`);
      sql(shop.db, `INSERT INTO stock (product_id, variant_id, qty) SELECT id, 0, 50 FROM products WHERE barcode = '55000000000${i}'`);
    });
    codes = sql(shop.db, `SELECT barcode FROM products WHERE has_variants = 0 AND weight_item = 0 AND barcode != ''
                          AND active = 1 ORDER BY id`).map((r) => r.barcode);
    addUser(shop.db, { username: 'caixa_pt', password: 'senha-layout-1', lang: 'pt' });
    server = await startServer(shop.home);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    if (shop) removeShop(shop.home);
  });

  for (const [width, height] of [[1024, 768], [1366, 768]]) {
    it(`works at ${width} x ${height}`, async () => {
      assert.ok(codes.length >= 9, 'enough products for a full cart');
      const page = await (await browser.newContext({ viewport: { width, height } })).newPage();
      await signIn(page, server.base, 'caixa_pt', 'senha-layout-1');
      await page.waitForSelector('#pos-grid .pos-tile');
      // One held cart for the badge, then a cart of more lines than fit.
      await page.evaluate((code) => window.lojixPos.scan(code), codes[0]);
      await page.keyboard.press('F4');
      await page.waitForSelector('#pos-held-count:not([hidden])');
      for (const code of codes) await page.evaluate((c) => window.lojixPos.scan(c), code);
      await page.evaluate(() => { document.getElementById('pos-lines').scrollTop = 0; });
      await page.waitForTimeout(700);   // the new line's flash is over
      await page.screenshot({ path: path.join(SHOTS, `till-${width}x${height}.png`) });

      const report = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const inside = (a, b) => a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5 && a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
        const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        const lines = document.getElementById('pos-lines');
        const catalog = document.querySelector('.pos-catalog');
        const held = document.getElementById('pos-btn-held');
        const shop = document.querySelector('.pos-shop');
        return {
          linesInView: [...lines.querySelectorAll('.pos-line')].filter((l) => inside(box(l), box(lines))).length,
          clippedNames: [...lines.querySelectorAll('.pos-line .name')].filter((n) => n.scrollHeight > n.clientHeight + 1).map((n) => n.textContent),
          wrappedNames: [...lines.querySelectorAll('.pos-line .name')].filter((n) => n.clientHeight > 1.5 * parseFloat(getComputedStyle(n).lineHeight)).length,
          cutCategories: [...document.querySelectorAll('.pos-cat')].filter((c) => !inside(box(c), box(catalog))).map((c) => c.textContent),
          shopShown: shop.getClientRects().length > 0 && box(shop).width > 60 && shop.scrollWidth > 0,
          badgeOverLabel: overlap(box(document.getElementById('pos-held-count')), box(held.querySelector('span'))),
          cutDocTypes: [...document.querySelectorAll('.pos-doctype')].filter((d) => d.scrollWidth > d.clientWidth + 1 || d.scrollHeight > d.clientHeight + 1).map((d) => d.textContent),
          cutActions: [...document.querySelectorAll('.pos-actions .pos-btn span')].filter((s) => s.scrollWidth > s.clientWidth + 1).map((s) => s.textContent),
          payInView: inside(box(document.getElementById('pos-btn-pay')), { top: 0, left: 0, right: innerWidth, bottom: innerHeight }),
        };
      });
      assert.ok(report.linesInView >= 8, `${report.linesInView} cart lines in view`);
      assert.deepEqual(report.clippedNames, [], 'no name is cut');
      assert.ok(report.wrappedNames >= 1, 'a long name takes two lines');
      assert.deepEqual(report.cutCategories, [], 'the whole category bar shows');
      assert.ok(report.shopShown, "the shop's name shows");
      assert.equal(report.badgeOverLabel, false, 'the held-cart badge leaves its label readable');
      assert.deepEqual(report.cutDocTypes, [], 'document types are not cut');
      assert.deepEqual(report.cutActions, []);
      assert.ok(report.payInView);
      await page.context().close();
    });
  }
});
