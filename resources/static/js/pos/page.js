// What the till page embeds: its settings, the active catalogue and the customers, indexed for
// scanning; the sale in progress; the page's elements. The page embeds the whole active catalogue
// so that scanning never waits for the network; the server re-prices and re-checks every sale at
// checkout and stays the authority.
import { tText } from '../app.js';
import { toNumber } from '../numbers.js';

export const root = document.getElementById('pos');

export function $(id) { return document.getElementById(id); }

export function esc(s) {
  return String(s == null ? '' : s).replace(/[&<>"']/g, (c) => (
    { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

function readJson(id, fallback) {
  const el = document.getElementById(id);
  if (!el) return fallback;
  try {
    const value = JSON.parse(el.textContent || 'null');
    return value == null ? fallback : value;
  } catch (e) {
    return fallback;
  }
}

export function customerRow(row) {
  return {
    id: parseInt(row.id, 10) || 0, name: row.name || '', nif: row.nif || '', phone: row.phone || '',
    email: row.email || '', address: row.address || '', type: row.type || 'normal', discount_rate: toNumber(row.discount_rate)
  };
}

const TILL = readJson('pos-till', {});
export const PRODUCTS = readJson('pos-prods', []);
const VARIANTS = readJson('pos-variants', []);
export const TERMINALS = readJson('pos-terminals', []);
export const CUSTOMERS = readJson('pos-customers', []).map(customerRow);

const typeDefaults = TILL.type_defaults || {};
export const CONFIG = {
  lang: (root && root.dataset.lang) || 'zh',
  autoPrint: !!TILL.auto_print_talao,
  vipRate: toNumber(typeDefaults.vip),
  wholesaleRate: toNumber(typeDefaults.wholesale),
  permDiscount: !!TILL.can_discount
};

// The till's document types as the server lists them: key, name, formal, allowed.
const DOC_TYPES = new Map((Array.isArray(TILL.doc_types) ? TILL.doc_types : []).map((d) => [String(d.key), d]));
export function docName(key) {
  const type = DOC_TYPES.get(key);
  return type && type.name ? type.name : '小票';
}
export function isFormal(key) {
  const type = DOC_TYPES.get(key);
  return !!(type && type.formal);
}

// ---------------------------------------------------------------- catalogue indexes

const CJK = /[\u4e00-\u9fff]/;
export const productById = new Map();
export const variantById = new Map();
export const variantsByProduct = new Map();
export const byBarcode = new Map();

function variantLabel(v) {
  let opts = {};
  try { opts = JSON.parse(v.options_json || '{}') || {}; } catch (e) { opts = {}; }
  const parts = [];
  Object.keys(opts).forEach((k) => { if (opts[k] !== '' && opts[k] != null) parts.push(String(opts[k])); });
  return parts.length ? parts.join(' / ') : String(v.options_json || '');
}

function displayName(name) {
  return CJK.test(name) ? tText(name) : name;
}

// Text as the till's filter compares it: lower case, accents away ("Água" is found by "agua").
export function foldForSearch(text) {
  const lower = String(text == null ? '' : text).toLowerCase();
  return lower + ' ' + lower.normalize('NFD').replace(/[\u0300-\u036f]/g, '').replace(/ß/g, 'ss').replace(/æ/g, 'ae').replace(/œ/g, 'oe');
}

export function indexProduct(p) {
  p.id = parseInt(p.id, 10);
  p.price = toNumber(p.price);
  p.wholesale_price = toNumber(p.wholesale_price);
  p.stock_qty = toNumber(p.stock_qty);
  p.has_variants = toNumber(p.has_variants) ? 1 : 0;
  p.weight_item = toNumber(p.weight_item) ? 1 : 0;
  p.category_id = p.category_id == null ? null : parseInt(p.category_id, 10);
  p.display = displayName(String(p.name || ''));
  p.search = foldForSearch(p.display + ' ' + (p.name || '') + ' ' + (p.barcode || ''));
  productById.set(p.id, p);
  const code = String(p.barcode || '').trim();
  if (code && !byBarcode.has(code)) byBarcode.set(code, { product: p, variant: null });
}

// A variant whose product is not among the embedded products (an inactive one, or beyond
// the first 500) still sells: the line carries what the variant row knows.
export function productFromVariant(v) {
  return {
    id: v.product_id, name: v.pname || '', display: displayName(String(v.pname || '')), barcode: '',
    price: v.price, unit: 'un', weight_item: 0, has_variants: 1, wholesale_price: 0, stock_qty: 0,
    category_id: null, search: '', outside: true
  };
}

PRODUCTS.forEach(indexProduct);
VARIANTS.forEach((v) => {
  v.id = parseInt(v.id, 10);
  v.product_id = parseInt(v.product_id, 10);
  v.price = toNumber(v.price);
  v.label = variantLabel(v);
  variantById.set(v.id, v);
  if (!variantsByProduct.has(v.product_id)) variantsByProduct.set(v.product_id, []);
  variantsByProduct.get(v.product_id).push(v);
});
// Variant barcodes win over product barcodes: a scanned shirt names its size and colour.
VARIANTS.forEach((v) => {
  const code = String(v.barcode || '').trim();
  if (!code) return;
  const existing = byBarcode.get(code);
  if (existing && existing.variant) return;
  byBarcode.set(code, { product: productById.get(v.product_id) || productFromVariant(v), variant: v });
});

// ---------------------------------------------------------------- the sale in progress

export const state = {
  lines: [],            // {key, product_id, variant_id, name, variant, unit, price, qty, weight}
  customer: null,       // customer row
  discount: 0,          // manual discount in CVE
  docType: 'talao',
  terminalId: 1,
  shift: null,          // answer of /api/shifts/current when open
  busy: false,
  category: '',
  query: '',
  lastKey: null,
  formalCustomer: null  // the customer data entered for a formal document
};

export const els = {
  grid: $('pos-grid'), gridEmpty: $('pos-grid-empty'), search: $('pos-search'), cats: $('pos-cats'),
  lines: $('pos-lines'), linesEmpty: $('pos-lines-empty'), subtotal: $('pos-subtotal'),
  discountRow: $('pos-discount-row'), discount: $('pos-discount'), discountLabel: $('pos-discount-label'),
  count: $('pos-count'), total: $('pos-total'), payAmount: $('pos-pay-amount'),
  customerName: $('pos-customer-name'), customerMeta: $('pos-customer-meta'),
  customerClear: $('pos-customer-clear'), heldCount: $('pos-held-count')
};
