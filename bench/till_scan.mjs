// Scan-to-cart time of the till in Chromium, with a full embedded catalogue.
//
//   node bench/till_scan.mjs [--scans 50] [--build build]
//
// Seeds a shop with 500 more products, 60 products with 10 variants each (600 variants) and 2,000
// customers, signs in as a cashier and scans barcodes the way a scanner does (digits typed in a
// burst, then Enter) with the focus on the page. Each scan is timed in the page from its first
// keydown to the cart's DOM update (and to the next animation frame). The baseline is the same key
// burst typed into an empty page: the time the browser alone needs to deliver the keys.
// Prints medians; asserts nothing.
import { execFileSync } from 'node:child_process';

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf('--' + name);
  return i >= 0 && args[i + 1] ? args[i + 1] : fallback;
}
process.env.LOJIX_BUILD_DIR = option('build', process.env.LOJIX_BUILD_DIR || 'build');
const SCANS = parseInt(option('scans', '50'), 10);

const { addUser, launchBrowser, makeShop, removeShop, signIn, sql, startServer } =
  await import('../tests/e2e/lib/harness.mjs');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function seedCatalogue(db) {
  const statements = `
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
    INSERT INTO products (barcode, name, category_id, unit, price, cost, has_variants, active)
      SELECT printf('77%011d', i), printf('Artigo %03d', i), 1 + i % 5, 'un', 50 + i, 30 + i, 0, 1 FROM n;
    INSERT INTO stock (product_id, variant_id, qty) SELECT id, 0, 1000 FROM products WHERE barcode LIKE '77%';
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
    INSERT INTO products (barcode, name, category_id, unit, price, cost, has_variants, active)
      SELECT printf('78%011d', i), printf('Modelo %02d', i), 2, 'un', 900 + i, 600, 1, 1 FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
    INSERT INTO product_variants (product_id, sku, barcode, options_json, price, cost, active)
      SELECT p.id, printf('MOD-%d-%d', p.id, n.i), printf('79%06d%05d', p.id, n.i),
             printf('{"size":"%s","color":"Cor %d"}', substr('SMLXLXXL', 1 + n.i % 4, 1), n.i), p.price, 600, 1
      FROM products p, n WHERE p.barcode LIKE '78%';
    INSERT INTO stock (product_id, variant_id, qty) SELECT product_id, id, 100 FROM product_variants WHERE barcode LIKE '79%';
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
    INSERT INTO customers (name, nif, phone, type) SELECT printf('Cliente %04d', i), printf('5%08d', i),
      printf('+238 9%06d', i), 'normal' FROM n;
    COMMIT;`;
  execFileSync('sqlite3', [db], { input: statements });
}

const shop = makeShop('retail');
let server;
let browser;
try {
  seedCatalogue(shop.db);
  addUser(shop.db, { username: 'bench', password: 'bench-pass' });
  const embedded = sql(shop.db, `SELECT p.barcode FROM products p WHERE p.active = 1 AND p.has_variants = 0
                                 AND p.weight_item = 0 AND p.barcode != '' ORDER BY p.name LIMIT 500`)
    .map((r) => r.barcode);
  const variantCodes = sql(shop.db, 'SELECT barcode FROM product_variants WHERE active = 1 ORDER BY id').map((r) => r.barcode);
  const counts = sql(shop.db, `SELECT (SELECT COUNT(*) FROM products WHERE active = 1) products,
                                      (SELECT COUNT(*) FROM product_variants WHERE active = 1) variants,
                                      (SELECT COUNT(*) FROM customers) customers`)[0];

  // A mix of new lines and repeated items (a repeat raises a line's quantity), products and variants.
  const codes = [];
  for (let i = 0; i < SCANS; i++) {
    if (i % 5 === 4) codes.push(codes[i - 3]);
    else if (i % 2) codes.push(variantCodes[(i * 37) % variantCodes.length]);
    else codes.push(embedded[(i * 53) % embedded.length]);
  }

  server = await startServer(shop.home);
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const page = await context.newPage();
  await signIn(page, server.base, 'bench', 'bench-pass');
  await page.waitForSelector('#pos-grid .pos-tile');
  const tiles = await page.$$eval('#pos-grid .pos-tile', (n) => n.length);
  const embeddedVariants = await page.evaluate(() => JSON.parse(document.getElementById('pos-variants').textContent).length);

  // The probe notes the first keydown of a burst, its Enter, and the first change of the watched
  // element after it (with the next animation frame). On the empty baseline page the Enter
  // itself is the change.
  async function installProbe(p, selector) {
    await p.evaluate((watched) => {
      window.__scan = { t0: null, enter: null, t1: null, t2: null };
      const mark = () => {
        const s = window.__scan;
        if (s.t0 === null || s.t1 !== null) return;
        s.t1 = performance.now();
        requestAnimationFrame(() => { s.t2 = performance.now(); });
      };
      window.addEventListener('keydown', (e) => {
        const s = window.__scan;
        if (s.t0 === null) s.t0 = performance.now();
        if (e.key === 'Enter' && s.enter === null) {
          s.enter = performance.now();
          if (!watched) mark();
        }
      }, true);
      if (watched) {
        new MutationObserver(mark).observe(document.querySelector(watched), { childList: true, subtree: true, characterData: true });
      }
    }, selector);
  }

  async function timedBurst(p, code) {
    await p.bringToFront();
    await p.evaluate(() => Object.assign(window.__scan, { t0: null, enter: null, t1: null, t2: null }));
    await p.keyboard.type(code);
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => window.__scan.t1 !== null && window.__scan.t2 !== null, null, { timeout: 5000 });
    return p.evaluate(() => {
      const s = window.__scan;
      return { dom: s.t1 - s.t0, frame: s.t2 - s.t0, own: s.t1 - s.enter };
    });
  }

  const blank = await context.newPage();
  await blank.setContent('<!doctype html><title>baseline</title><body></body>');
  await installProbe(blank, null);
  await installProbe(page, '#pos-lines');
  await page.bringToFront();
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  // One scan that is not counted warms the code paths; then the cart starts empty.
  await timedBurst(page, codes[0]);
  await page.evaluate(() => { window.lojixPos.state.lines = []; });

  // Till and baseline alternate, so both see the same load on the machine.
  const till = [];
  const base = [];
  for (const code of codes) {
    till.push(await timedBurst(page, code));
    base.push(await timedBurst(blank, code));
  }
  const lines = await page.$$eval('#pos-lines .pos-line', (n) => n.length);
  const expectedLines = new Set(codes).size;
  if (lines !== expectedLines) throw new Error(`cart shows ${lines} lines, expected ${expectedLines}`);

  const dom = till.map((s) => s.dom);
  const frame = till.map((s) => s.frame);
  const own = till.map((s) => s.own);
  const baseDom = base.map((s) => s.dom);
  const fmt = (v) => v.toFixed(1);
  console.log(`till_scan: ${counts.products} active products (${tiles} embedded tiles), ${embeddedVariants} variants, ` +
    `${counts.customers} customers; ${SCANS} scans of ${codes[0].length} digits + Enter; the cart grows to ${lines} lines`);
  console.log(`  first keydown -> cart DOM updated: median ${fmt(median(dom))} ms (p90 ${fmt(percentile(dom, 90))}, max ${fmt(Math.max(...dom))})`);
  console.log(`  first keydown -> next frame:       median ${fmt(median(frame))} ms (p90 ${fmt(percentile(frame, 90))})`);
  console.log(`  Enter -> cart DOM updated (the till's own work): median ${fmt(median(own))} ms (max ${fmt(Math.max(...own))})`);
  console.log(`  baseline, the same keys delivered to an empty page: median ${fmt(median(baseDom))} ms`);
  console.log(`  ratio till / baseline: ${(median(dom) / median(baseDom)).toFixed(2)}; limit 50 ms: ${median(dom) <= 50 ? 'met' : 'NOT met'}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (server) await server.stop();
  removeShop(shop.home);
}
