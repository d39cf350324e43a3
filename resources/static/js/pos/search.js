// The catalogue grid: tiles of the embedded products, the category bar and the search box (the
// page's own filter, and the server for products beyond the embedded ones).
import { api, t, toast } from '../app.js';
import { formatMoney, formatQuantity } from '../numbers.js';
import { chooseProduct, scanCode } from './cart.js';
import { $, PRODUCTS, els, esc, indexProduct, productById, state } from './page.js';

const gridNodes = new Map();
let remoteResults = [];

function tileHtml(p) {
  let badge = '';
  if (p.has_variants) badge = '<span class="tag">' + esc(t('多规格')) + '</span>';
  else if (p.weight_item) badge = '<span class="tag">' + esc(t('称重')) + ' · ' + esc(p.unit || 'kg') + '</span>';
  let stock = '';
  if (!p.has_variants) {
    const cls = p.stock_qty <= 0 ? 'stock out' : 'stock';
    stock = '<span class="' + cls + '">' + esc(t('库存')) + ' ' + esc(formatQuantity(p.stock_qty)) + '</span>';
  }
  return '<span class="name">' + esc(p.display) + '</span>' + badge +
    '<span class="foot"><span class="price">' + esc(formatMoney(p.price)) + '</span>' + stock + '</span>';
}

function tile(p, className) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.dataset.id = p.id;
  b.innerHTML = tileHtml(p);
  return b;
}

export function buildGrid() {
  const frag = document.createDocumentFragment();
  for (const p of PRODUCTS) {
    const b = tile(p, 'pos-tile');
    gridNodes.set(p.id, b);
    frag.appendChild(b);
  }
  els.grid.appendChild(frag);
}

export function refreshTile(p) {
  const node = gridNodes.get(p.id);
  if (node) node.innerHTML = tileHtml(p);
}

export function filterGrid() {
  const typed = state.query.trim().toLowerCase();
  // The text as typed, or without its accents.
  const q = typed.normalize('NFD').replace(/[\u0300-\u036f]/g, '');
  const cat = state.category;
  let shown = 0;
  for (const p of PRODUCTS) {
    const visible = (!cat || String(p.category_id) === cat) && (!q || p.search.indexOf(typed) !== -1 || p.search.indexOf(q) !== -1);
    const node = gridNodes.get(p.id);
    if (node.hidden === visible) node.hidden = !visible;
    if (visible) shown++;
  }
  els.grid.querySelectorAll('.pos-tile.remote').forEach((n) => n.remove());
  for (const p of remoteResults) {
    if (gridNodes.has(p.id)) continue;
    els.grid.appendChild(tile(p, 'pos-tile remote'));
    shown++;
  }
  els.gridEmpty.hidden = shown > 0;
}

export function clearSearch() {
  els.search.value = '';
  state.query = '';
  remoteResults = [];
  filterGrid();
}

async function remoteSearch(q) {
  let rows;
  try {
    rows = await api('/api/products/search?q=' + encodeURIComponent(q), undefined, { quiet: true });
  } catch (err) {
    return [];
  }
  if (!Array.isArray(rows) || els.search.value.trim() !== q) return rows;
  // Products without a tile of their own; one found by an earlier search keeps its entry.
  remoteResults = rows.filter((r) => !gridNodes.has(parseInt(r.id, 10))).map((r) => {
    const id = parseInt(r.id, 10);
    if (!productById.has(id)) indexProduct(r);
    return productById.get(id);
  });
  filterGrid();
  return rows;
}

let searchTimer = 0;
let filterTimer = 0;

async function searchEnter(e) {
  if (e.key !== 'Enter') return;
  const q = els.search.value.trim();
  if (!q) return;
  e.preventDefault();
  if (scanCode(q)) {
    clearSearch();
    return;
  }
  // One match left on screen: Enter takes it.
  clearTimeout(filterTimer);
  filterGrid();
  const visible = Array.from(els.grid.querySelectorAll('.pos-tile')).filter((n) => !n.hidden);
  if (visible.length === 1) {
    const p = productById.get(parseInt(visible[0].dataset.id, 10));
    if (p) chooseProduct(p);
    return;
  }
  if (/^\d{4,}$/.test(q) && await lookupCode(q)) clearSearch();
}

// A scanned or typed barcode: the embedded catalogue, then the server (products beyond the
// embedded ones, or added since the page loaded); "not found" otherwise. Resolves with whether
// a product was found.
export async function lookupCode(code) {
  if (scanCode(code)) return true;
  let rows = [];
  try {
    rows = await api('/api/products/search?q=' + encodeURIComponent(code), undefined, { quiet: true });
  } catch (err) {
    rows = [];
  }
  const exact = Array.isArray(rows) ? rows.find((r) => String(r.barcode || '').trim() === code) : null;
  if (!exact) {
    toast(t('未找到条码') + ': ' + code, 'error');
    return false;
  }
  const id = parseInt(exact.id, 10);
  if (!productById.has(id)) indexProduct(exact);
  chooseProduct(productById.get(id));
  return true;
}

export function initSearch() {
  els.search.addEventListener('input', () => {
    state.query = els.search.value;
    remoteResults = [];
    // A scanner's burst is over before the grid is filtered, and then it clears the box again.
    clearTimeout(filterTimer);
    filterTimer = setTimeout(filterGrid, 60);
    clearTimeout(searchTimer);
    const q = state.query.trim();
    // Products beyond the embedded catalogue are found by the server.
    if (q.length >= 2 && PRODUCTS.length >= 500) {
      searchTimer = setTimeout(() => { remoteSearch(q); }, 250);
    }
  });

  els.search.addEventListener('keydown', searchEnter);

  $('pos-search-clear').addEventListener('click', () => {
    clearSearch();
    els.search.focus();
  });

  els.cats.addEventListener('click', (e) => {
    const b = e.target.closest('.pos-cat');
    if (!b) return;
    state.category = b.dataset.cat || '';
    els.cats.querySelectorAll('.pos-cat').forEach((x) => x.classList.toggle('active', x === b));
    filterGrid();
  });

  els.grid.addEventListener('click', (e) => {
    const b = e.target.closest('.pos-tile');
    if (!b) return;
    const p = productById.get(parseInt(b.dataset.id, 10));
    if (p) chooseProduct(p);
  });
}
