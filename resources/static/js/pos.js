// The till: catalogue grid, barcode scanner, cart, customer, payments, held carts and shifts.
// The page embeds the whole active catalogue so that scanning never waits for the network;
// the server re-prices and re-checks every sale at checkout and stays the authority.
(function () {
  'use strict';

  var root = document.getElementById('pos');
  if (!root) return;

  // ---------------------------------------------------------------- data embedded by the server

  function readJson(id, fallback) {
    var el = document.getElementById(id);
    if (!el) return fallback;
    try {
      var value = JSON.parse(el.textContent || 'null');
      return value == null ? fallback : value;
    } catch (e) {
      return fallback;
    }
  }

  function num(value) {
    if (typeof value === 'number') return isFinite(value) ? value : 0;
    if (value == null) return 0;
    var n = parseFloat(String(value).replace(/,/g, ''));
    return isFinite(n) ? n : 0;
  }

  // The frame embeds the dictionary of the page's language (empty for Chinese).
  var DICT = readJson('lojix-i18n', null) || readJson('pos-i18n', {});
  var TILL = readJson('pos-till', {});
  var PRODUCTS = readJson('pos-prods', []);
  var VARIANTS = readJson('pos-variants', []);
  var TERMINALS = readJson('pos-terminals', []);
  var CUSTOMERS = readJson('pos-customers', []).map(customerRow);

  function customerRow(row) {
    return {
      id: parseInt(row.id, 10) || 0, name: row.name || '', nif: row.nif || '', phone: row.phone || '',
      email: row.email || '', address: row.address || '', type: row.type || 'normal', discount_rate: num(row.discount_rate)
    };
  }

  var typeDefaults = TILL.type_defaults || {};
  var CONFIG = {
    lang: root.dataset.lang || 'zh',
    autoPrint: !!TILL.auto_print_talao,
    vipRate: num(typeDefaults.vip),
    wholesaleRate: num(typeDefaults.wholesale),
    permDiscount: !!TILL.can_discount
  };

  // ---------------------------------------------------------------- translation

  // The exact entry, as the server's `t` does.
  function t(text) {
    var hit = DICT[text];
    return typeof hit === 'string' ? hit : text;
  }

  // Messages assembled by the server from fragments and values ("库存不足: X (剩 3)") are
  // translated like page text: the longest dictionary keys first, every occurrence replaced.
  var sortedKeys = null;
  var CJK = /[\u4e00-\u9fff]/;
  function tText(text) {
    text = String(text == null ? '' : text);
    if (typeof DICT[text] === 'string') return DICT[text];
    if (!CJK.test(text)) return text;
    if (!sortedKeys) {
      sortedKeys = Object.keys(DICT).filter(function (k) { return Array.from(k).length >= 2; });
      sortedKeys.sort(function (a, b) { return Array.from(b).length - Array.from(a).length; });
    }
    for (var i = 0; i < sortedKeys.length; i++) {
      var key = sortedKeys[i];
      if (text.indexOf(key) !== -1) text = text.split(key).join(DICT[key]);
    }
    return text;
  }

  // ---------------------------------------------------------------- numbers

  // Two decimals, half to even on the exact binary value, as the server rounds amounts.
  function round2(x) {
    if (!isFinite(x)) return 0;
    var eighths = x * 8;
    if (Number.isInteger(eighths) && eighths % 2 !== 0) {
      // An exact tie at the third decimal happens only for odd multiples of 1/8.
      var lower = Math.floor(x * 100) / 100;
      var cents = Math.round(lower * 100);
      return (cents % 2 === 0 ? cents : cents + 1) / 100;
    }
    return parseFloat(x.toFixed(2));
  }

  function money(x) {
    var v = round2(x);
    var neg = v < 0;
    var abs = Math.abs(v);
    var whole = Math.floor(abs + 1e-9);
    var cents = Math.round((abs - whole) * 100);
    if (cents === 100) { whole += 1; cents = 0; }
    var text = String(whole).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    if (cents) text += '.' + (cents < 10 ? '0' : '') + cents;
    return (neg && (whole || cents) ? '-' : '') + text;
  }

  function qtyText(q) {
    var v = Math.round(q * 1000) / 1000;
    return String(v);
  }

  // A number typed by a cashier: comma or point as the decimal mark. null when not a number.
  function parseInput(text) {
    text = String(text == null ? '' : text).trim().replace(/\s/g, '');
    if (!text) return null;
    if (text.indexOf(',') !== -1 && text.indexOf('.') === -1) text = text.replace(',', '.');
    else text = text.replace(/,/g, '');
    if (!/^-?\d*\.?\d*$/.test(text) || text === '.' || text === '-') return null;
    var n = Number(text);
    return isFinite(n) ? n : null;
  }

  function esc(s) {
    return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  function $(id) { return document.getElementById(id); }

  // ---------------------------------------------------------------- catalogue indexes

  var productById = new Map();
  var variantById = new Map();
  var variantsByProduct = new Map();
  var byBarcode = new Map();

  function variantLabel(v) {
    var opts = {};
    try { opts = JSON.parse(v.options_json || '{}') || {}; } catch (e) { opts = {}; }
    var parts = [];
    Object.keys(opts).forEach(function (k) { if (opts[k] !== '' && opts[k] != null) parts.push(String(opts[k])); });
    return parts.length ? parts.join(' / ') : String(v.options_json || '');
  }

  function displayName(name) {
    return CJK.test(name) ? tText(name) : name;
  }

  function indexProduct(p) {
    p.id = parseInt(p.id, 10);
    p.price = num(p.price);
    p.wholesale_price = num(p.wholesale_price);
    p.stock_qty = num(p.stock_qty);
    p.has_variants = num(p.has_variants) ? 1 : 0;
    p.weight_item = num(p.weight_item) ? 1 : 0;
    p.category_id = p.category_id == null ? null : parseInt(p.category_id, 10);
    p.display = displayName(String(p.name || ''));
    p.search = (p.display + ' ' + (p.name || '') + ' ' + (p.barcode || '')).toLowerCase();
    productById.set(p.id, p);
    var code = String(p.barcode || '').trim();
    if (code && !byBarcode.has(code)) byBarcode.set(code, { product: p, variant: null });
  }

  PRODUCTS.forEach(indexProduct);
  VARIANTS.forEach(function (v) {
    v.id = parseInt(v.id, 10);
    v.product_id = parseInt(v.product_id, 10);
    v.price = num(v.price);
    v.label = variantLabel(v);
    variantById.set(v.id, v);
    if (!variantsByProduct.has(v.product_id)) variantsByProduct.set(v.product_id, []);
    variantsByProduct.get(v.product_id).push(v);
  });
  // Variant barcodes win over product barcodes: a scanned shirt names its size and colour.
  VARIANTS.forEach(function (v) {
    var code = String(v.barcode || '').trim();
    if (!code) return;
    var existing = byBarcode.get(code);
    if (existing && existing.variant) return;
    byBarcode.set(code, { product: productById.get(v.product_id) || productFromVariant(v), variant: v });
  });

  // A variant whose product is not among the embedded products (an inactive one, or beyond
  // the first 500) still sells: the line carries what the variant row knows.
  function productFromVariant(v) {
    return {
      id: v.product_id, name: v.pname || '', display: displayName(String(v.pname || '')), barcode: '',
      price: v.price, unit: 'un', weight_item: 0, has_variants: 1, wholesale_price: 0, stock_qty: 0,
      category_id: null, search: '', outside: true
    };
  }

  // ---------------------------------------------------------------- state

  var TERMINAL_KEY = 'lojix.pos.terminal_id';
  var state = {
    lines: [],            // {key, product_id, variant_id, name, variant, unit, price, qty, weight}
    customer: null,       // customer row
    discount: 0,          // manual discount in CVE
    docType: 'talao',
    terminalId: 1,
    shift: null,          // answer of /api/shifts/current when open
    busy: false,
    category: '',
    query: '',
    lastKey: null
  };

  function cartKey() { return 'lojix.pos.cart.' + state.terminalId; }

  function saveCart() {
    try {
      if (!state.lines.length && !state.customer && !state.discount) {
        localStorage.removeItem(cartKey());
        return;
      }
      localStorage.setItem(cartKey(), JSON.stringify({
        lines: state.lines, customer: state.customer, discount: state.discount, docType: state.docType
      }));
    } catch (e) { /* storage full or disabled: the cart still lives in the page */ }
  }

  function restoreCart() {
    try {
      var saved = JSON.parse(localStorage.getItem(cartKey()) || 'null');
      if (!saved || !Array.isArray(saved.lines)) return;
      state.lines = saved.lines.filter(function (l) { return l && l.product_id && num(l.qty) > 0; });
      state.customer = saved.customer || null;
      state.discount = num(saved.discount);
      if (saved.docType && allowedDocs().indexOf(saved.docType) !== -1) state.docType = saved.docType;
    } catch (e) { /* a damaged saved cart is dropped */ }
  }

  // ---------------------------------------------------------------- pricing (the checkout's rules)

  function isWholesale() { return !!(state.customer && state.customer.type === 'wholesale'); }

  function customerRate() {
    var c = state.customer;
    if (!c) return 0;
    var rate = num(c.discount_rate);
    if (rate === 0) {
      if (c.type === 'vip') rate = CONFIG.vipRate;
      else if (c.type === 'wholesale') rate = CONFIG.wholesaleRate;
    }
    return rate;
  }

  function unitPrice(line) {
    if (isWholesale()) {
      var p = productById.get(line.product_id);
      if (p && p.wholesale_price) return p.wholesale_price;
    }
    return line.price;
  }

  function totals() {
    var subtotal = 0;
    var count = 0;
    for (var i = 0; i < state.lines.length; i++) {
      var l = state.lines[i];
      subtotal += l.qty * unitPrice(l);
      count += l.weight ? 1 : l.qty;
    }
    var rate = customerRate();
    var auto = round2(subtotal * rate / 100);
    var manual = num(state.discount);
    var applied = Math.max(manual, auto);
    var total = subtotal - applied;
    if (total < 0) total = 0;
    return { subtotal: subtotal, rate: rate, auto: auto, manual: manual, applied: applied, total: total, count: count };
  }

  // ---------------------------------------------------------------- rendering

  var els = {
    grid: $('pos-grid'), gridEmpty: $('pos-grid-empty'), search: $('pos-search'), cats: $('pos-cats'),
    lines: $('pos-lines'), linesEmpty: $('pos-lines-empty'), subtotal: $('pos-subtotal'),
    discountRow: $('pos-discount-row'), discount: $('pos-discount'), discountLabel: $('pos-discount-label'),
    count: $('pos-count'), total: $('pos-total'), payAmount: $('pos-pay-amount'),
    customerName: $('pos-customer-name'), customerMeta: $('pos-customer-meta'),
    customerClear: $('pos-customer-clear'), toasts: $('pos-toasts'), heldCount: $('pos-held-count')
  };

  var gridNodes = new Map();

  function tileHtml(p) {
    var badge = '';
    if (p.has_variants) badge = '<span class="tag">' + esc(t('多规格')) + '</span>';
    else if (p.weight_item) badge = '<span class="tag">' + esc(t('称重')) + ' · ' + esc(p.unit || 'kg') + '</span>';
    var stock = '';
    if (!p.has_variants) {
      var cls = p.stock_qty <= 0 ? 'stock out' : 'stock';
      stock = '<span class="' + cls + '">' + esc(t('库存')) + ' ' + esc(qtyText(p.stock_qty)) + '</span>';
    }
    return '<span class="name">' + esc(p.display) + '</span>' + badge +
      '<span class="foot"><span class="price">' + esc(money(p.price)) + '</span>' + stock + '</span>';
  }

  function buildGrid() {
    var frag = document.createDocumentFragment();
    PRODUCTS.forEach(function (p) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'pos-tile';
      b.dataset.id = p.id;
      b.innerHTML = tileHtml(p);
      gridNodes.set(p.id, b);
      frag.appendChild(b);
    });
    els.grid.appendChild(frag);
  }

  function refreshTile(p) {
    var node = gridNodes.get(p.id);
    if (node) node.innerHTML = tileHtml(p);
  }

  var remoteResults = [];
  function filterGrid() {
    var q = state.query.trim().toLowerCase();
    var cat = state.category;
    var shown = 0;
    PRODUCTS.forEach(function (p) {
      var visible = (!cat || String(p.category_id) === cat) && (!q || p.search.indexOf(q) !== -1);
      var node = gridNodes.get(p.id);
      if (node.hidden === visible) node.hidden = !visible;
      if (visible) shown++;
    });
    els.grid.querySelectorAll('.pos-tile.remote').forEach(function (n) { n.remove(); });
    remoteResults.forEach(function (p) {
      if (gridNodes.has(p.id)) return;
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'pos-tile remote';
      b.dataset.id = p.id;
      b.innerHTML = tileHtml(p);
      els.grid.appendChild(b);
      shown++;
    });
    els.gridEmpty.hidden = shown > 0;
  }

  function renderCart() {
    var tot = totals();
    var wholesale = isWholesale();
    var html = '';
    for (var i = 0; i < state.lines.length; i++) {
      var l = state.lines[i];
      var price = unitPrice(l);
      var p = productById.get(l.product_id);
      var short = !l.variant_id && p && !p.outside && l.qty > p.stock_qty;
      html += '<div class="pos-line' + (l.key === state.lastKey ? ' flash' : '') + '" data-key="' + esc(l.key) + '">' +
        '<div class="info"><div class="name">' + esc(l.name) + '</div>' +
        (l.variant ? '<div class="variant">' + esc(l.variant) + '</div>' : '') +
        '<div class="unit">' + esc(money(price)) + (l.unit ? ' / ' + esc(l.unit) : '') +
        (wholesale && price !== l.price ? ' <span class="tag ws">' + esc(t('批发价')) + '</span>' : '') +
        (short ? ' <span class="tag bad">' + esc(t('库存不足')) + '</span>' : '') + '</div></div>' +
        '<div class="qty">' +
        '<button type="button" class="step" data-step="-1" aria-label="-">−</button>' +
        '<input class="qty-input" inputmode="decimal" value="' + esc(qtyText(l.qty)) + '" aria-label="qty">' +
        '<button type="button" class="step" data-step="1" aria-label="+">+</button></div>' +
        '<div class="amount">' + esc(money(l.qty * price)) + '</div>' +
        '<button type="button" class="remove" data-remove aria-label="remove">×</button></div>';
    }
    els.lines.innerHTML = html;
    els.linesEmpty.hidden = state.lines.length > 0;
    els.subtotal.textContent = money(tot.subtotal);
    els.discountRow.hidden = !(tot.applied > 0);
    els.discount.textContent = '-' + money(tot.applied);
    els.discountLabel.textContent = tot.applied > 0 && tot.auto >= tot.manual
      ? t('客户折扣') + ' ' + qtyText(tot.rate) + '%'
      : t('手动折扣');
    els.count.textContent = qtyText(tot.count);
    els.total.textContent = money(tot.total);
    els.payAmount.textContent = money(tot.total);
    if (state.lastKey) scheduleScroll();
    scheduleSave();
    if (payOpen()) refreshPay();
  }

  // Scrolling the new line into view needs a layout; it waits for the frame that paints the
  // cart anyway instead of forcing one in the middle of a scan.
  var scrollPending = false;
  function scheduleScroll() {
    if (scrollPending) return;
    scrollPending = true;
    requestAnimationFrame(function () {
      scrollPending = false;
      var node = els.lines.querySelector('.pos-line.flash');
      if (!node) return;
      if (node.scrollIntoViewIfNeeded) node.scrollIntoViewIfNeeded(false);
      else node.scrollIntoView({ block: 'nearest' });
    });
  }

  // The cart is kept in the browser's storage so that a reload or a crash loses no sale; the
  // write follows the screen update.
  var savePending = false;
  function scheduleSave() {
    if (savePending) return;
    savePending = true;
    setTimeout(function () { savePending = false; saveCart(); }, 0);
  }

  function renderCustomer() {
    var c = state.customer;
    if (!c) {
      els.customerName.textContent = t('散客');
      els.customerMeta.textContent = t('选择客户');
      els.customerClear.hidden = true;
      return;
    }
    els.customerName.textContent = c.name || ('#' + c.id);
    var meta = [customerTypeLabel(c.type)];
    if (c.nif) meta.push('NIF ' + c.nif);
    var rate = customerRate();
    if (rate) meta.push(t('折扣') + ' ' + qtyText(rate) + '%');
    els.customerMeta.textContent = meta.join(' · ');
    els.customerClear.hidden = false;
  }

  function customerTypeLabel(type) {
    if (type === 'vip') return t('VIP 客户');
    if (type === 'wholesale') return t('批发客户');
    return t('普通客户');
  }

  var DOC_NAMES = { talao: '小票', fatura: '发票', recibo: '收据', fatura_recibo: '发票/收据', orcamento: '预算单' };
  function isFormal(doc) { return doc === 'fatura' || doc === 'recibo' || doc === 'fatura_recibo'; }

  function allowedDocs() {
    var list = [];
    document.querySelectorAll('#pos-doctypes .pos-doctype').forEach(function (b) { list.push(b.dataset.doc); });
    return list;
  }

  function renderDocType() {
    document.querySelectorAll('#pos-doctypes .pos-doctype').forEach(function (b) {
      var on = b.dataset.doc === state.docType;
      b.classList.toggle('active', on);
      b.setAttribute('aria-checked', on ? 'true' : 'false');
    });
    var payLabel = root.querySelector('#pos-btn-pay .label');
    payLabel.textContent = state.docType === 'orcamento' ? t('开预算单') : t('收款');
  }

  function defaultDoc() {
    var list = allowedDocs();
    return list.indexOf('talao') !== -1 ? 'talao' : (list[0] || 'talao');
  }

  // ---------------------------------------------------------------- toasts

  function toast(message, kind) {
    var node = document.createElement('div');
    node.className = 'pos-toast ' + (kind || 'info');
    node.textContent = message;
    els.toasts.appendChild(node);
    setTimeout(function () { node.classList.add('gone'); }, kind === 'error' ? 5200 : 2600);
    setTimeout(function () { node.remove(); }, kind === 'error' ? 5600 : 3000);
  }

  // ---------------------------------------------------------------- server calls

  function ApiError(message, status) { this.message = message; this.status = status || 0; }

  // JSON in, JSON out. Every failure becomes a message in the cashier's language: the server's
  // own message when it sent one, a plain sentence otherwise, never a bare status.
  function api(url, body) {
    var options = { method: body === undefined ? 'GET' : 'POST', credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch(url, options).then(function (res) {
      var path = '';
      try { path = new URL(res.url).pathname; } catch (e) { path = ''; }
      if (res.redirected && path === '/login') {
        setTimeout(function () { location.href = '/login'; }, 1500);
        throw new ApiError(t('登录已过期，请重新登录'), 401);
      }
      return res.text().then(function (text) {
        var data = null;
        try { data = JSON.parse(text); } catch (e) { data = null; }
        if (data && data.ok === false && data.error) throw new ApiError(tText(data.error), res.status);
        if (!res.ok) {
          if (res.status === 403) throw new ApiError(t('没有权限执行此操作'), 403);
          if (res.status === 404) throw new ApiError(t('记录不存在或已被处理'), 404);
          if (res.status === 413) throw new ApiError(t('数据太大，无法提交'), 413);
          throw new ApiError(t('服务器处理失败，操作未完成，请重试'), res.status);
        }
        if (data === null) throw new ApiError(t('服务器返回了无法识别的数据'), res.status);
        return data;
      });
    }, function () {
      throw new ApiError(t('无法连接服务器，请检查网络'), 0);
    });
  }

  function showError(err) {
    toast(err && err.message ? err.message : t('服务器处理失败，操作未完成，请重试'), 'error');
  }

  // ---------------------------------------------------------------- cart operations

  function addItem(product, variant, qty, opts) {
    opts = opts || {};
    var key = product.id + ':' + (variant ? variant.id : 0);
    var line = null;
    for (var i = 0; i < state.lines.length; i++) if (state.lines[i].key === key) { line = state.lines[i]; break; }
    if (line) {
      line.qty = Math.round((line.qty + qty) * 1000) / 1000;
      // The line moves to the bottom, where the cashier's eye is.
      state.lines.splice(i, 1);
      state.lines.push(line);
    } else {
      var price = variant && variant.price ? variant.price : product.price;
      line = {
        key: key, product_id: product.id, variant_id: variant ? variant.id : 0,
        name: product.display || product.name, variant: variant ? variant.label : '',
        unit: product.unit || '', price: price, qty: qty, weight: product.weight_item ? 1 : 0
      };
      state.lines.push(line);
    }
    state.lastKey = key;
    renderCart();
    if (!opts.silent) beep();
  }

  // Picks what a product needs before it goes into the cart: a variant, or a weight.
  function chooseProduct(product) {
    if (product.has_variants) {
      var list = variantsByProduct.get(product.id) || [];
      if (!list.length) {
        toast(t('该商品没有可售的规格'), 'error');
        return;
      }
      openVariantPicker(product, list);
      return;
    }
    if (product.weight_item) {
      openWeight(product, null);
      return;
    }
    addItem(product, null, 1);
  }

  function scanCode(code) {
    var hit = byBarcode.get(code);
    if (!hit) return false;
    if (hit.variant) {
      if (hit.product.weight_item) openWeight(hit.product, hit.variant);
      else addItem(hit.product, hit.variant, 1);
    } else {
      chooseProduct(hit.product);
    }
    return true;
  }

  function findLine(key) {
    for (var i = 0; i < state.lines.length; i++) if (state.lines[i].key === key) return state.lines[i];
    return null;
  }

  function setQty(key, qty) {
    var line = findLine(key);
    if (!line) return;
    if (!(qty > 0)) {
      removeLine(key);
      return;
    }
    line.qty = Math.round(qty * 1000) / 1000;
    state.lastKey = null;
    renderCart();
  }

  function removeLine(key) {
    state.lines = state.lines.filter(function (l) { return l.key !== key; });
    state.lastKey = null;
    renderCart();
  }

  function clearSale() {
    state.lines = [];
    state.customer = null;
    state.discount = 0;
    state.docType = defaultDoc();
    state.lastKey = null;
    renderCustomer();
    renderDocType();
    renderCart();
  }

  var audio = null;
  function beep() {
    try {
      if (!audio) audio = new (window.AudioContext || window.webkitAudioContext)();
      if (audio.state !== 'running') return;
      var o = audio.createOscillator();
      var g = audio.createGain();
      o.frequency.value = 1760;
      g.gain.value = 0.04;
      o.connect(g); g.connect(audio.destination);
      o.start(); o.stop(audio.currentTime + 0.05);
    } catch (e) { /* no sound on this machine */ }
  }

  // ---------------------------------------------------------------- dialogs

  var modalStack = [];

  function openModal(id, onClose) {
    var m = $(id);
    if (modalStack.some(function (e) { return e.el === m; })) return m;
    m.hidden = false;
    modalStack.push({ el: m, onClose: onClose, focus: document.activeElement });
    return m;
  }

  function closeModal(id) {
    var m = id ? $(id) : (modalStack.length ? modalStack[modalStack.length - 1].el : null);
    if (!m) return;
    for (var i = modalStack.length - 1; i >= 0; i--) {
      if (modalStack[i].el === m) {
        var entry = modalStack.splice(i, 1)[0];
        m.hidden = true;
        if (entry.onClose) entry.onClose();
        if (!modalStack.length && entry.focus && entry.focus.focus && document.body.contains(entry.focus)) {
          if (entry.focus !== document.body) entry.focus.focus();
        }
        return;
      }
    }
  }

  function topModal() { return modalStack.length ? modalStack[modalStack.length - 1].el.id : null; }
  function isOpen(id) { return modalStack.some(function (e) { return e.el.id === id; }); }
  function payOpen() { return isOpen('dlg-pay'); }

  document.querySelectorAll('.pos-modal').forEach(function (m) {
    m.addEventListener('click', function (e) {
      if (e.target === m || e.target.closest('[data-close]')) closeModal(m.id);
    });
  });

  var confirmResolve = null;
  function confirmBox(text) {
    return new Promise(function (resolve) {
      $('dlg-confirm-text').textContent = text;
      confirmResolve = resolve;
      openModal('dlg-confirm', function () {
        if (confirmResolve) { var r = confirmResolve; confirmResolve = null; r(false); }
      });
      $('dlg-confirm-ok').focus();
    });
  }
  $('dlg-confirm-ok').addEventListener('click', function () {
    var r = confirmResolve;
    confirmResolve = null;
    closeModal('dlg-confirm');
    if (r) r(true);
  });

  // On-screen keypads for touch tills.
  document.querySelectorAll('.pos-keypad').forEach(function (pad) {
    var keys = ['7', '8', '9', '4', '5', '6', '1', '2', '3', '0', '.', '⌫'];
    pad.innerHTML = keys.map(function (k) {
      return '<button type="button" class="pos-key" data-key="' + k + '">' + k + '</button>';
    }).join('');
    pad.addEventListener('click', function (e) {
      var b = e.target.closest('.pos-key');
      if (!b) return;
      var input = $(pad.dataset.target);
      if (b.dataset.key === '⌫') input.value = input.value.slice(0, -1);
      else input.value += b.dataset.key;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.focus();
    });
  });

  // Variant picker
  function openVariantPicker(product, list) {
    $('dlg-variant-title').textContent = product.display + ' · ' + t('选择规格');
    $('dlg-variant-list').innerHTML = list.map(function (v, i) {
      return '<button type="button" class="pos-variant" data-variant="' + v.id + '">' +
        '<span class="name">' + esc(v.label) + '</span>' +
        '<span class="price">' + esc(money(v.price || product.price)) + '</span>' +
        (i < 9 ? '<kbd>' + (i + 1) + '</kbd>' : '') + '</button>';
    }).join('');
    $('dlg-variant-list').dataset.product = product.id;
    openModal('dlg-variant');
    var first = $('dlg-variant-list').querySelector('button');
    if (first) first.focus();
  }

  $('dlg-variant-list').addEventListener('click', function (e) {
    var b = e.target.closest('[data-variant]');
    if (!b) return;
    pickVariant(parseInt(b.dataset.variant, 10));
  });

  function pickVariant(id) {
    var v = variantById.get(id);
    if (!v) return;
    var p = productById.get(v.product_id) || productFromVariant(v);
    closeModal('dlg-variant');
    if (p.weight_item) openWeight(p, v);
    else addItem(p, v, 1);
  }

  // Weight
  var weighing = null;
  function openWeight(product, variant) {
    weighing = { product: product, variant: variant };
    $('dlg-weight-name').textContent = product.display + (variant ? ' · ' + variant.label : '');
    $('dlg-weight-unit').textContent = product.unit || 'kg';
    var input = $('dlg-weight-input');
    input.value = '';
    updateWeightPrice();
    openModal('dlg-weight', function () { weighing = null; });
    input.focus();
  }

  function updateWeightPrice() {
    if (!weighing) return;
    var w = parseInput($('dlg-weight-input').value);
    var price = weighing.variant && weighing.variant.price ? weighing.variant.price : weighing.product.price;
    $('dlg-weight-price').textContent = money(price) + ' / ' + (weighing.product.unit || 'kg') +
      (w && w > 0 ? '  →  ' + money(w * price) + ' CVE' : '');
  }
  $('dlg-weight-input').addEventListener('input', updateWeightPrice);

  function confirmWeight() {
    if (!weighing) return;
    var w = parseInput($('dlg-weight-input').value);
    if (w == null || !(w > 0)) {
      toast(t('请输入重量'), 'error');
      $('dlg-weight-input').focus();
      return;
    }
    var item = weighing;
    closeModal('dlg-weight');
    addItem(item.product, item.variant, Math.round(w * 1000) / 1000);
  }
  $('dlg-weight-ok').addEventListener('click', confirmWeight);

  // Manual discount
  function openDiscount() {
    if (!CONFIG.permDiscount) {
      toast(t('没有折扣权限'), 'error');
      return;
    }
    if (!state.lines.length) {
      toast(t('购物车为空'), 'error');
      return;
    }
    var input = $('dlg-discount-input');
    input.value = state.discount ? String(state.discount) : '';
    openModal('dlg-discount');
    input.focus();
    input.select();
  }

  $('dlg-discount-quick').addEventListener('click', function (e) {
    var b = e.target.closest('[data-pct]');
    if (!b) return;
    var pct = num(b.dataset.pct);
    $('dlg-discount-input').value = pct ? String(round2(totals().subtotal * pct / 100)) : '';
  });

  function confirmDiscount() {
    var text = $('dlg-discount-input').value;
    var value = text.trim() === '' ? 0 : parseInput(text);
    if (value == null || value < 0) {
      toast(t('请输入有效的金额'), 'error');
      return;
    }
    state.discount = round2(value);
    closeModal('dlg-discount');
    renderCart();
  }
  $('dlg-discount-ok').addEventListener('click', confirmDiscount);

  // Customers
  var customerSearchTimer = 0;
  function openCustomers() {
    var q = $('dlg-customer-q');
    q.value = '';
    $('dlg-customer-verify').hidden = true;
    $('dlg-customer-form').reset();
    renderCustomerList([]);
    openModal('dlg-customer');
    q.focus();
  }

  function localCustomers(q) {
    q = q.toLowerCase();
    var out = [];
    for (var i = 0; i < CUSTOMERS.length && out.length < 30; i++) {
      var c = CUSTOMERS[i];
      if ((c.name || '').toLowerCase().indexOf(q) !== -1 || (c.nif || '').indexOf(q) !== -1 ||
          (c.phone || '').toLowerCase().indexOf(q) !== -1) out.push(c);
    }
    return out;
  }

  function renderCustomerList(list, q) {
    var box = $('dlg-customer-list');
    if (!list.length) {
      box.innerHTML = '<div class="pos-muted pad">' + esc(q ? t('没有找到客户') : t('输入姓名、NIF 或电话查找客户')) + '</div>';
      return;
    }
    box.innerHTML = list.map(function (c) {
      return '<button type="button" class="pos-customer-row" data-customer="' + c.id + '">' +
        '<span class="name">' + esc(c.name) + '</span>' +
        '<span class="meta">' + esc([customerTypeLabel(c.type), c.nif ? 'NIF ' + c.nif : '', c.phone].filter(Boolean).join(' · ')) + '</span>' +
        '</button>';
    }).join('');
  }

  function mergeCustomers(list) {
    list.forEach(function (row) {
      var c = customerRow(row);
      var found = false;
      for (var i = 0; i < CUSTOMERS.length; i++) if (CUSTOMERS[i].id === c.id) { CUSTOMERS[i] = c; found = true; }
      if (!found) CUSTOMERS.push(c);
    });
  }

  $('dlg-customer-q').addEventListener('input', function () {
    var q = this.value.trim();
    clearTimeout(customerSearchTimer);
    if (!q) { renderCustomerList([]); return; }
    renderCustomerList(localCustomers(q), q);
    // Customers created at another till since this page loaded come from the server.
    customerSearchTimer = setTimeout(function () {
      api('/api/customers/search?q=' + encodeURIComponent(q)).then(function (rows) {
        if (!Array.isArray(rows) || $('dlg-customer-q').value.trim() !== q) return;
        mergeCustomers(rows);
        renderCustomerList(localCustomers(q), q);
      }, function () { /* the local list stays */ });
    }, 250);
  });

  $('dlg-customer-list').addEventListener('click', function (e) {
    var b = e.target.closest('[data-customer]');
    if (!b) return;
    var id = parseInt(b.dataset.customer, 10);
    var c = CUSTOMERS.filter(function (x) { return x.id === id; })[0];
    if (c) selectCustomer(c);
  });

  function selectCustomer(c) {
    state.customer = c;
    formalCustomer = null;
    closeModal('dlg-customer');
    renderCustomer();
    renderCart();
    toast(t('已选择客户') + ': ' + c.name, 'ok');
  }

  function showVerify(box, answer) {
    box.hidden = false;
    box.className = 'pos-verify ' + (answer.verified ? 'ok' : 'warn');
    box.textContent = tText(answer.message || '');
  }

  function nifLookup(nif, name, box) {
    nif = String(nif || '').trim();
    if (!/^\d{9}$/.test(nif)) {
      box.hidden = false;
      box.className = 'pos-verify bad';
      box.textContent = t('NIF 应为 9 位数字');
      return Promise.resolve(null);
    }
    return api('/api/nif-lookup?nif=' + encodeURIComponent(nif) + '&name=' + encodeURIComponent(String(name || '').trim()))
      .then(function (answer) {
        showVerify(box, answer);
        if (answer.customer) mergeCustomers([answer.customer]);
        return answer;
      }, function (err) {
        box.hidden = false;
        box.className = 'pos-verify bad';
        box.textContent = err.message;
        return null;
      });
  }

  $('dlg-customer-lookup').addEventListener('click', function () {
    var form = $('dlg-customer-form');
    nifLookup(form.nif.value, form.name.value, $('dlg-customer-verify')).then(function (answer) {
      if (answer && answer.customer) {
        var c = answer.customer;
        if (!form.name.value.trim()) form.name.value = c.name || '';
        if (!form.phone.value.trim()) form.phone.value = c.phone || '';
        var box = $('dlg-customer-list');
        mergeCustomers([c]);
        renderCustomerList(CUSTOMERS.filter(function (x) { return x.id === parseInt(c.id, 10); }), c.nif);
        box.scrollTop = 0;
      }
    });
  });

  $('dlg-customer-form').addEventListener('submit', function (e) {
    e.preventDefault();
    var form = this;
    var body = {
      name: form.name.value.trim(), nif: form.nif.value.trim(), phone: form.phone.value.trim(), type: form.type.value
    };
    if (!body.name) {
      toast(t('客户名称必填'), 'error');
      form.name.focus();
      return;
    }
    api('/api/customers/create', body).then(function (answer) {
      mergeCustomers([answer.customer]);
      var c = CUSTOMERS.filter(function (x) { return x.id === parseInt(answer.customer.id, 10); })[0];
      selectCustomer(c);
    }, showError);
  });

  els.customerClear.addEventListener('click', function () {
    state.customer = null;
    formalCustomer = null;
    renderCustomer();
    renderCart();
  });

  // ---------------------------------------------------------------- checkout

  var formalCustomer = null;   // the customer data entered for a formal document

  function startPay() {
    if (state.busy) return;
    if (!state.lines.length) {
      toast(t('购物车为空'), 'error');
      return;
    }
    if (isFormal(state.docType)) {
      openFormal();
      return;
    }
    if (state.docType === 'orcamento') {
      confirmBox(t('开具预算单？预算单不收款，也不扣减库存。')).then(function (yes) { if (yes) submitSale([]); });
      return;
    }
    openPay();
  }

  function openFormal() {
    var form = $('dlg-formal-form');
    var c = state.customer || {};
    var prev = formalCustomer || {};
    form.nif.value = prev.nif || c.nif || '';
    form.name.value = prev.name || c.name || '';
    form.phone.value = prev.phone || c.phone || '';
    form.email.value = prev.email || c.email || '';
    form.address.value = prev.address || c.address || '';
    $('dlg-formal-doc').textContent = t(DOC_NAMES[state.docType]);
    $('dlg-formal-verify').hidden = true;
    openModal('dlg-formal');
    (form.nif.value ? form.name : form.nif).focus();
    if (form.nif.value && form.name.value) nifLookup(form.nif.value, form.name.value, $('dlg-formal-verify'));
  }

  function formalData() {
    var form = $('dlg-formal-form');
    return {
      nif: form.nif.value.trim(), name: form.name.value.trim(), phone: form.phone.value.trim(),
      email: form.email.value.trim(), address: form.address.value.trim()
    };
  }

  // The same checks, in the same order and words, as the server makes before issuing.
  function formalProblem(c) {
    if (!/^\d{9}$/.test(c.nif)) return ['开票必须填写客户 NIF（9 位数字）', 'nif'];
    if (!c.name) return ['开票必须填写客户全名（需与税务局登记一致）', 'name'];
    if (!c.phone) return ['开票必须填写客户电话', 'phone'];
    if (c.email && (c.email.indexOf('@') === -1 || c.email.indexOf('.') === -1)) return ['email 格式不正确', 'email'];
    return null;
  }

  $('dlg-formal-check').addEventListener('click', function () {
    var c = formalData();
    nifLookup(c.nif, c.name, $('dlg-formal-verify'));
  });

  function confirmFormal() {
    var c = formalData();
    var problem = formalProblem(c);
    var box = $('dlg-formal-verify');
    if (problem) {
      box.hidden = false;
      box.className = 'pos-verify bad';
      box.textContent = t(problem[0]);
      $('dlg-formal-form')[problem[1]].focus();
      return;
    }
    nifLookup(c.nif, c.name, box).then(function (answer) {
      if (!answer) return;
      if (!answer.verified) {
        box.textContent = t('开票前必须核验客户 NIF+姓名：') + tText(answer.message || '');
        return;
      }
      formalCustomer = c;
      closeModal('dlg-formal');
      openPay();
    });
  }
  $('dlg-formal-ok').addEventListener('click', confirmFormal);

  var payMethod = 'cash';
  function openPay() {
    var tot = totals();
    payMethod = 'cash';
    $('dlg-pay-tendered').value = '';
    document.querySelectorAll('#dlg-pay [data-split]').forEach(function (i) { i.value = ''; });
    $('dlg-pay-error').hidden = true;
    $('dlg-pay-doc').textContent = t(DOC_NAMES[state.docType] || '小票') +
      (state.customer ? ' · ' + state.customer.name : '') + ' · ' + qtyText(tot.count) + ' ' + t('件');
    openModal('dlg-pay');
    setPayMethod('cash');
  }

  function quickCash(total) {
    var out = [total];
    [50, 100, 200, 500, 1000, 2000, 5000].forEach(function (step) {
      var v = Math.ceil(total / step) * step;
      if (v > total && out.indexOf(v) === -1) out.push(v);
    });
    return out.slice(0, 6);
  }

  function setPayMethod(method) {
    payMethod = method;
    document.querySelectorAll('#dlg-pay-methods .pos-method').forEach(function (b) {
      b.classList.toggle('active', b.dataset.method === method);
    });
    document.querySelectorAll('#dlg-pay [data-pane]').forEach(function (p) { p.hidden = p.dataset.pane !== method; });
    refreshPay();
    if (method === 'cash') $('dlg-pay-tendered').focus();
    else if (method === 'split') document.querySelector('#dlg-pay [data-split="cash"]').focus();
    else $('dlg-pay-ok').focus();
  }

  function splitValues() {
    var out = {};
    document.querySelectorAll('#dlg-pay [data-split]').forEach(function (i) { out[i.dataset.split] = parseInput(i.value) || 0; });
    return out;
  }

  function refreshPay() {
    var total = round2(totals().total);
    $('dlg-pay-total').textContent = money(total);
    $('dlg-pay-quick').innerHTML = quickCash(total).map(function (v) {
      return '<button type="button" class="pos-btn" data-cash="' + v + '">' + esc(money(v)) + '</button>';
    }).join('');
    var tendered = parseInput($('dlg-pay-tendered').value);
    var change = tendered == null ? 0 : tendered - total;
    var changeEl = $('dlg-pay-change');
    changeEl.textContent = money(Math.max(change, 0));
    changeEl.parentNode.classList.toggle('short', tendered != null && change < -0.001);
    if (tendered != null && change < -0.001) changeEl.textContent = t('还差') + ' ' + money(-change);
    var split = splitValues();
    var remaining = round2(total - split.cash - split.card - split.transfer);
    var remEl = $('dlg-pay-remaining');
    remEl.textContent = money(remaining);
    remEl.parentNode.classList.toggle('short', Math.abs(remaining) > 0.01);
  }

  $('dlg-pay-methods').addEventListener('click', function (e) {
    var b = e.target.closest('[data-method]');
    if (b) setPayMethod(b.dataset.method);
  });
  $('dlg-pay-quick').addEventListener('click', function (e) {
    var b = e.target.closest('[data-cash]');
    if (!b) return;
    $('dlg-pay-tendered').value = b.dataset.cash;
    refreshPay();
    $('dlg-pay-ok').focus();
  });
  $('dlg-pay').addEventListener('input', function (e) {
    if (e.target.matches('input')) refreshPay();
  });
  $('dlg-pay').addEventListener('click', function (e) {
    var b = e.target.closest('[data-fill]');
    if (!b) return;
    var input = document.querySelector('#dlg-pay [data-split="' + b.dataset.fill + '"]');
    input.value = '';
    var split = splitValues();
    var rest = round2(round2(totals().total) - split.cash - split.card - split.transfer);
    input.value = rest > 0 ? String(rest) : '';
    refreshPay();
  });

  function payError(message) {
    var box = $('dlg-pay-error');
    box.textContent = message;
    box.hidden = false;
  }

  function confirmPay() {
    var total = round2(totals().total);
    var payments;
    var tendered = null;
    if (payMethod === 'cash') {
      tendered = parseInput($('dlg-pay-tendered').value);
      if ($('dlg-pay-tendered').value.trim() && tendered == null) return payError(t('请输入有效的金额'));
      if (tendered == null) tendered = total;
      if (tendered < total - 0.001) return payError(t('实收金额不足'));
      payments = [{ method: 'cash', amount: total }];
    } else if (payMethod === 'card' || payMethod === 'transfer') {
      payments = [{ method: payMethod, amount: total }];
    } else {
      var split = splitValues();
      payments = ['cash', 'card', 'transfer']
        .filter(function (m) { return split[m] > 0; })
        .map(function (m) { return { method: m, amount: round2(split[m]) }; });
      var paid = payments.reduce(function (s, p) { return s + p.amount; }, 0);
      if (!payments.length && total > 0) return payError(t('请输入各方式的金额'));
      if (Math.abs(paid - total) > 0.01) return payError(t('各方式金额合计须等于应收金额'));
      if (!payments.length) payments = [{ method: 'cash', amount: 0 }];
    }
    submitSale(payments, tendered);
  }
  $('dlg-pay-ok').addEventListener('click', confirmPay);

  function submitSale(payments, tendered) {
    if (state.busy) return;
    var tot = totals();
    var body = {
      items: state.lines.map(function (l) {
        return { product_id: l.product_id, variant_id: l.variant_id, qty: l.qty, price: l.price };
      }),
      customer_id: state.customer ? state.customer.id : 0,
      discount: num(state.discount),
      terminal_id: state.terminalId,
      doc_type: state.docType,
      payments: payments
    };
    if (isFormal(state.docType) && formalCustomer) body.customer = formalCustomer;
    state.busy = true;
    root.classList.add('busy');
    $('dlg-pay-ok').disabled = true;
    var soldLines = state.lines.slice();
    api('/api/pos/checkout', body).then(function (answer) {
      state.busy = false;
      root.classList.remove('busy');
      $('dlg-pay-ok').disabled = false;
      closeModal('dlg-pay');
      soldLines.forEach(function (l) {
        var p = productById.get(l.product_id);
        if (p && !l.variant_id && state.docType !== 'orcamento') {
          p.stock_qty = Math.round((p.stock_qty - l.qty) * 1000) / 1000;
          refreshTile(p);
        }
      });
      var docType = answer.doc_type || state.docType;
      formalCustomer = null;
      clearSale();
      showDone(answer, docType, tendered, tot);
      refreshShift();
    }, function (err) {
      state.busy = false;
      root.classList.remove('busy');
      $('dlg-pay-ok').disabled = false;
      if (payOpen()) payError(err.message);
      showError(err);
    });
  }

  var lastSale = null;
  function showDone(answer, docType, tendered, tot) {
    lastSale = { id: answer.sale_id, no: answer.receipt_no, docType: docType };
    var total = num(answer.total);
    $('dlg-done-title').textContent = docType === 'orcamento' ? t('预算单已开具') : t('收款完成');
    $('dlg-done-no').textContent = t(DOC_NAMES[docType] || '小票') + ' ' + (answer.receipt_no || '');
    $('dlg-done-total').textContent = money(total);
    var cash = tendered != null;
    $('dlg-done-paid-row').hidden = !cash;
    $('dlg-done-change-row').hidden = !cash;
    if (cash) {
      $('dlg-done-paid').textContent = money(tendered);
      $('dlg-done-change').textContent = money(Math.max(0, tendered - total));
    }
    // A slip prints on the receipt printer; every other document is an A4/A5 page.
    $('dlg-done-print').hidden = docType !== 'talao';
    $('dlg-done-pdf').hidden = docType !== 'talao';
    $('dlg-done-a4').hidden = docType === 'talao';
    $('dlg-done-printing').hidden = true;
    openModal('dlg-done');
    $('dlg-done-ok').focus();
    if (CONFIG.autoPrint && docType === 'talao') printSlip(answer.sale_id);
  }

  // The slip prints through the receipt page in a hidden frame, so the till never leaves the sale.
  // The page is fetched first: an error page or the sign-in page is reported, never printed.
  function printSlip(saleId) {
    var frame = $('pos-print-frame');
    var note = $('dlg-done-printing');
    note.hidden = false;
    fetch('/receipt/' + encodeURIComponent(saleId) + '?print=1', { credentials: 'same-origin' }).then(function (res) {
      var path = '';
      try { path = new URL(res.url).pathname; } catch (e) { path = ''; }
      if (!res.ok || path.indexOf('/receipt/') !== 0) throw new ApiError(t('小票打印失败'), res.status);
      return res.text();
    }).then(function (html) {
      frame.onload = function () {
        frame.onload = null;
        note.hidden = true;
        try {
          // The receipt page asked with ?print=1 prints itself once loaded; only a page that
          // does not is asked here, so the slip never comes out twice.
          var doc = frame.contentDocument;
          if (!doc || !doc.documentElement.hasAttribute('data-autoprint')) {
            frame.contentWindow.focus();
            frame.contentWindow.print();
          }
        } catch (e) { toast(t('小票打印失败'), 'error'); }
        takeFocusBack();
      };
      frame.srcdoc = html;
    }).catch(function (err) {
      note.hidden = true;
      toast(err && err.message ? err.message : t('小票打印失败'), 'error');
    });
  }

  // Printing moves the focus into the hidden frame; the till's keys (Enter for the next sale, the
  // scanner) must keep arriving at the till.
  function takeFocusBack() {
    var frame = $('pos-print-frame');
    if (document.activeElement === frame) frame.blur();
    window.focus();
    if (isOpen('dlg-done')) $('dlg-done-ok').focus();
  }
  $('pos-print-frame').addEventListener('focus', function () { setTimeout(takeFocusBack, 0); });

  $('dlg-done-print').addEventListener('click', function () { if (lastSale) printSlip(lastSale.id); });
  // In the desktop window the bridge saves the PDF and opens it on this till; a browser shows it
  // in a new tab.
  function openPdf(sale) {
    var url = '/receipt/pdf/' + encodeURIComponent(sale.id);
    if (typeof window.lojix_save !== 'function' || !(window.lojix_bridge || (window.lojix && window.lojix.save_and_open))) {
      window.open(url, '_blank');
      return;
    }
    fetch(url, { credentials: 'same-origin' }).then(function (res) {
      if (!res.ok || (res.headers.get('Content-Type') || '').indexOf('pdf') === -1) throw new ApiError(t('无法打开 PDF'), res.status);
      return res.arrayBuffer();
    }).then(function (buffer) {
      var bytes = new Uint8Array(buffer);
      var binary = '';
      for (var i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return window.lojix_save((sale.no || 'documento') + '.pdf', btoa(binary));
    }).catch(function (err) {
      toast(err && err.message ? tText(err.message) : t('无法打开 PDF'), 'error');
    });
  }
  $('dlg-done-pdf').addEventListener('click', function () { if (lastSale) openPdf(lastSale); });
  $('dlg-done-a4').addEventListener('click', function () { if (lastSale) openPdf(lastSale); });
  $('dlg-done-ok').addEventListener('click', function () {
    closeModal('dlg-done');
    els.search.value = '';
  });

  // ---------------------------------------------------------------- held carts

  function holdCart() {
    if (state.busy) return Promise.resolve(false);
    if (!state.lines.length) {
      toast(t('购物车为空'), 'error');
      return Promise.resolve(false);
    }
    var body = {
      cart: state.lines.map(function (l) {
        return {
          product_id: l.product_id, variant_id: l.variant_id, qty: l.qty, price: l.price,
          name: l.name, variant: l.variant, unit: l.unit, weight: l.weight
        };
      }),
      customer_id: state.customer ? state.customer.id : 0,
      discount: num(state.discount),
      terminal_id: state.terminalId
    };
    state.busy = true;
    return api('/api/pos/suspend', body).then(function (answer) {
      state.busy = false;
      clearSale();
      toast(t('已挂单') + ' #' + answer.id, 'ok');
      refreshHeldCount();
      return true;
    }, function (err) {
      state.busy = false;
      showError(err);
      return false;
    });
  }

  function openHeld() {
    var list = $('dlg-held-list');
    list.innerHTML = '<div class="pos-muted pad">' + esc(t('正在加载…')) + '</div>';
    openModal('dlg-held');
    loadHeld();
  }

  function loadHeld() {
    var list = $('dlg-held-list');
    return api('/api/pos/suspended').then(function (rows) {
      rows = Array.isArray(rows) ? rows : [];
      setHeldCount(rows.length);
      if (!rows.length) {
        list.innerHTML = '<div class="pos-muted pad">' + esc(t('没有挂起的购物车')) + '</div>';
        return;
      }
      list.innerHTML = rows.map(function (r, i) {
        return '<div class="pos-held-row" data-cart="' + esc(r.id) + '">' +
          '<span class="no">#' + esc(r.id) + '</span>' +
          '<span class="who">' + esc(r.customer_name || t('散客')) + '<small>' + esc(r.created_at || '') + '</small></span>' +
          '<span class="items">' + esc(r.item_count) + ' ' + esc(t('行商品')) + '</span>' +
          '<span class="sum">' + esc(money(num(r.total))) + '</span>' +
          '<button type="button" class="pos-btn primary" data-resume>' + esc(t('恢复')) + (i < 9 ? ' <kbd>' + (i + 1) + '</kbd>' : '') + '</button>' +
          '<button type="button" class="pos-btn danger" data-delete>' + esc(t('删除')) + '</button></div>';
      }).join('');
      var first = list.querySelector('[data-resume]');
      if (first) first.focus();
    }, function (err) {
      list.innerHTML = '<div class="pos-verify bad">' + esc(err.message) + '</div>';
    });
  }

  $('dlg-held-list').addEventListener('click', function (e) {
    var row = e.target.closest('[data-cart]');
    if (!row) return;
    var id = row.dataset.cart;
    if (e.target.closest('[data-resume]')) resumeCart(id);
    else if (e.target.closest('[data-delete]')) {
      confirmBox(t('删除挂起的购物车') + ' #' + id + '?').then(function (yes) {
        if (!yes) return;
        api('/api/pos/suspended/' + encodeURIComponent(id) + '/delete', {}).then(function () {
          toast(t('已删除') + ' #' + id, 'ok');
          loadHeld();
        }, showError);
      });
    }
  });

  function resumeCart(id) {
    // A cart in progress is parked first, so resuming never throws away a sale.
    var first = state.lines.length ? holdCart() : Promise.resolve(true);
    first.then(function (okay) {
      if (!okay) return;
      return api('/api/pos/resume/' + encodeURIComponent(id), {}).then(function (answer) {
        var lines = [];
        (answer.cart || []).forEach(function (el) {
          var pid = parseInt(el.product_id, 10);
          var vid = parseInt(el.variant_id, 10) || 0;
          var p = productById.get(pid);
          var v = vid ? variantById.get(vid) : null;
          var key = pid + ':' + vid;
          var existing = lines.filter(function (l) { return l.key === key; })[0];
          if (existing) { existing.qty += num(el.qty); return; }
          lines.push({
            key: key, product_id: pid, variant_id: vid,
            name: p ? p.display : String(el.name || ('#' + pid)),
            variant: v ? v.label : String(el.variant || ''),
            unit: p ? (p.unit || '') : String(el.unit || ''),
            price: num(el.price), qty: num(el.qty), weight: p ? p.weight_item : (el.weight ? 1 : 0)
          });
        });
        state.lines = lines;
        state.discount = num(answer.discount);
        state.customer = null;
        if (answer.customer) {
          mergeCustomers([answer.customer]);
          var cid = parseInt(answer.customer.id, 10);
          state.customer = CUSTOMERS.filter(function (c) { return c.id === cid; })[0] || null;
        }
        state.lastKey = null;
        closeModal('dlg-held');
        renderCustomer();
        renderCart();
        refreshHeldCount();
        toast(t('已恢复挂单') + ' #' + id, 'ok');
      });
    }).catch(function (err) {
      showError(err);
      loadHeld();
    });
  }

  function setHeldCount(n) {
    els.heldCount.hidden = !n;
    els.heldCount.textContent = n;
  }

  function refreshHeldCount() {
    api('/api/pos/suspended').then(function (rows) { setHeldCount(Array.isArray(rows) ? rows.length : 0); }, function () {});
  }

  // ---------------------------------------------------------------- shifts

  function terminal() {
    for (var i = 0; i < TERMINALS.length; i++) if (parseInt(TERMINALS[i].id, 10) === state.terminalId) return TERMINALS[i];
    return null;
  }

  function terminalName() {
    var term = terminal();
    return term ? tText(term.name || ('#' + term.id)) : '#' + state.terminalId;
  }

  function refreshShift() {
    return api('/api/shifts/current?terminal_id=' + state.terminalId).then(function (answer) {
      state.shift = answer && answer.open ? answer : null;
      renderShiftChip();
      if (isOpen('dlg-shift') && $('dlg-shift-result').hidden) renderShiftDialog();
      return state.shift;
    }, function (err) {
      showError(err);
      return null;
    });
  }

  function renderShiftChip() {
    var chip = $('pos-shift-chip');
    chip.classList.toggle('on', !!state.shift);
    chip.classList.toggle('off', !state.shift);
    if (state.shift) {
      var at = String(state.shift.shift.opened_at || '').slice(11, 16);
      $('pos-shift-text').textContent = t('班次进行中') + ' · ' + at;
    } else {
      $('pos-shift-text').textContent = t('未开班');
    }
  }

  function renderShiftDialog() {
    $('dlg-shift-terminal').textContent = terminalName();
    var open = !!state.shift;
    $('dlg-shift-result').hidden = true;
    $('dlg-shift-closed').hidden = open;
    $('dlg-shift-open-pane').hidden = !open;
    if (open) {
      var s = state.shift;
      var opening = num(s.shift.opening_cash);
      $('shift-opened-at').textContent = s.shift.opened_at || '';
      $('shift-opening').textContent = money(opening);
      $('shift-cash').textContent = money(num(s.cash_sales));
      $('shift-card').textContent = money(num(s.card_sales));
      $('shift-total').textContent = money(num(s.sales_total));
      $('shift-expected').textContent = money(opening + num(s.cash_sales));
    } else {
      var term = terminal();
      $('dlg-shift-opening').value = term ? String(num(term.opening_cash)) : '0';
    }
  }

  function openShift() {
    openModal('dlg-shift');
    $('dlg-shift-declared-cash').value = '';
    $('dlg-shift-declared-card').value = '';
    renderShiftDialog();
    refreshShift().then(function () {
      renderShiftDialog();
      var focus = state.shift ? $('dlg-shift-declared-cash') : $('dlg-shift-opening');
      focus.focus();
      focus.select();
    });
  }

  $('dlg-shift-open').addEventListener('click', function () {
    var text = $('dlg-shift-opening').value;
    var cash = text.trim() === '' ? 0 : parseInput(text);
    if (cash == null || cash < 0) { toast(t('请输入有效的金额'), 'error'); return; }
    this.disabled = true;
    var button = this;
    api('/api/shifts/open', { terminal_id: state.terminalId, opening_cash: cash }).then(function () {
      button.disabled = false;
      toast(t('已开班'), 'ok');
      return refreshShift().then(function () { closeModal('dlg-shift'); });
    }, function (err) {
      button.disabled = false;
      showError(err);
      refreshShift().then(renderShiftDialog);
    });
  });

  $('dlg-shift-close').addEventListener('click', function () {
    var cashText = $('dlg-shift-declared-cash').value;
    var cardText = $('dlg-shift-declared-card').value;
    var cash = cashText.trim() === '' ? 0 : parseInput(cashText);
    var card = cardText.trim() === '' ? 0 : parseInput(cardText);
    if (cash == null || card == null) { toast(t('请输入有效的金额'), 'error'); return; }
    var button = this;
    confirmBox(t('确认交班？交班后本班次不能再修改。')).then(function (yes) {
      if (!yes) return;
      button.disabled = true;
      api('/api/shifts/close', { terminal_id: state.terminalId, declared_cash: cash, declared_card: card }).then(function (r) {
        button.disabled = false;
        state.shift = null;
        renderShiftChip();
        showShiftResult(r);
      }, function (err) {
        button.disabled = false;
        showError(err);
        refreshShift().then(renderShiftDialog);
      });
    });
  });

  function diffCell(el, value) {
    el.textContent = (value > 0 ? '+' : '') + money(value);
    el.className = value > 0.004 ? 'surplus' : value < -0.004 ? 'shortage' : 'even';
  }

  function showShiftResult(r) {
    $('dlg-shift-closed').hidden = true;
    $('dlg-shift-open-pane').hidden = true;
    $('dlg-shift-result').hidden = false;
    $('res-exp-cash').textContent = money(num(r.expected_cash));
    $('res-dec-cash').textContent = money(num(r.declared_cash));
    diffCell($('res-diff-cash'), num(r.diff));
    $('res-exp-card').textContent = money(num(r.expected_card));
    $('res-dec-card').textContent = money(num(r.declared_card));
    diffCell($('res-diff-card'), num(r.diff_card));
    $('res-sales-total').textContent = money(num(r.sales_total)) + ' CVE';
  }

  // ---------------------------------------------------------------- terminal

  function setupTerminal() {
    var select = $('pos-terminal');
    var stored = 0;
    try { stored = parseInt(localStorage.getItem(TERMINAL_KEY), 10) || 0; } catch (e) { stored = 0; }
    var ids = TERMINALS.map(function (x) { return parseInt(x.id, 10); });
    state.terminalId = stored && (ids.indexOf(stored) !== -1 || !ids.length) ? stored : (ids.indexOf(1) !== -1 || !ids.length ? 1 : ids[0]);
    select.innerHTML = TERMINALS.map(function (x) {
      return '<option value="' + esc(x.id) + '">' + esc(tText(x.name || ('#' + x.id))) + '</option>';
    }).join('') || '<option value="1">#1</option>';
    select.value = String(state.terminalId);
    select.addEventListener('change', function () {
      saveCart();
      state.terminalId = parseInt(select.value, 10) || 1;
      try { localStorage.setItem(TERMINAL_KEY, String(state.terminalId)); } catch (e) { /* not remembered */ }
      state.lines = []; state.customer = null; state.discount = 0;
      restoreCart();
      renderCustomer(); renderDocType(); renderCart();
      refreshShift();
      select.blur();
    });
  }

  // ---------------------------------------------------------------- search

  var searchTimer = 0;
  var filterTimer = 0;
  els.search.addEventListener('input', function () {
    state.query = els.search.value;
    remoteResults = [];
    // A scanner's burst is over before the grid is filtered, and then it clears the box again.
    clearTimeout(filterTimer);
    filterTimer = setTimeout(filterGrid, 60);
    clearTimeout(searchTimer);
    var q = state.query.trim();
    // Products beyond the embedded catalogue are found by the server.
    if (q.length >= 2 && PRODUCTS.length >= 500) {
      searchTimer = setTimeout(function () { remoteSearch(q); }, 250);
    }
  });

  function remoteSearch(q) {
    return api('/api/products/search?q=' + encodeURIComponent(q)).then(function (rows) {
      if (!Array.isArray(rows) || els.search.value.trim() !== q) return rows;
      remoteResults = rows.filter(function (r) { return !productById.has(parseInt(r.id, 10)); }).map(function (r) {
        indexProduct(r);
        return r;
      });
      filterGrid();
      return rows;
    }, function () { return []; });
  }

  els.search.addEventListener('keydown', function (e) {
    if (e.key !== 'Enter') return;
    var q = els.search.value.trim();
    if (!q) return;
    e.preventDefault();
    if (scanCode(q)) {
      els.search.value = '';
      state.query = '';
      remoteResults = [];
      filterGrid();
      return;
    }
    // One match left on screen: Enter takes it.
    clearTimeout(filterTimer);
    filterGrid();
    var visible = Array.prototype.filter.call(els.grid.querySelectorAll('.pos-tile'), function (n) { return !n.hidden; });
    if (visible.length === 1) {
      var p = productById.get(parseInt(visible[0].dataset.id, 10));
      if (p) chooseProduct(p);
      return;
    }
    if (/^\d{4,}$/.test(q)) {
      remoteSearch(q).then(function (rows) {
        var exact = (rows || []).filter(function (r) { return String(r.barcode) === q; })[0];
        if (exact) {
          chooseProduct(productById.get(parseInt(exact.id, 10)));
          els.search.value = ''; state.query = ''; remoteResults = []; filterGrid();
        } else {
          toast(t('未找到条码') + ': ' + q, 'error');
        }
      });
    }
  });

  $('pos-search-clear').addEventListener('click', function () {
    els.search.value = '';
    state.query = '';
    remoteResults = [];
    filterGrid();
    els.search.focus();
  });

  els.cats.addEventListener('click', function (e) {
    var b = e.target.closest('.pos-cat');
    if (!b) return;
    state.category = b.dataset.cat || '';
    els.cats.querySelectorAll('.pos-cat').forEach(function (x) { x.classList.toggle('active', x === b); });
    filterGrid();
  });

  els.grid.addEventListener('click', function (e) {
    var b = e.target.closest('.pos-tile');
    if (!b) return;
    var p = productById.get(parseInt(b.dataset.id, 10));
    if (p) chooseProduct(p);
  });

  // ---------------------------------------------------------------- cart events

  els.lines.addEventListener('click', function (e) {
    var row = e.target.closest('.pos-line');
    if (!row) return;
    var key = row.dataset.key;
    var line = findLine(key);
    if (!line) return;
    if (e.target.closest('[data-remove]')) return removeLine(key);
    var step = e.target.closest('[data-step]');
    if (step) setQty(key, line.qty + num(step.dataset.step));
  });

  els.lines.addEventListener('change', function (e) {
    if (!e.target.classList.contains('qty-input')) return;
    var key = e.target.closest('.pos-line').dataset.key;
    var q = parseInput(e.target.value);
    if (q == null) {
      toast(t('请输入有效的数量'), 'error');
      renderCart();
      return;
    }
    setQty(key, q);
  });

  els.lines.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && e.target.classList.contains('qty-input')) {
      e.preventDefault();
      e.target.blur();
    }
  });

  els.lines.addEventListener('focusin', function (e) {
    if (e.target.classList.contains('qty-input')) e.target.select();
  });

  // ---------------------------------------------------------------- buttons

  root.addEventListener('click', function (e) {
    var b = e.target.closest('[data-action]');
    if (!b || !root.contains(b)) return;
    runAction(b.dataset.action);
  });

  $('pos-doctypes').addEventListener('click', function (e) {
    var b = e.target.closest('.pos-doctype');
    if (!b) return;
    state.docType = b.dataset.doc;
    renderDocType();
    saveCart();
  });

  function newSale() {
    if (!state.lines.length && !state.customer && !state.discount) {
      clearSale();
      els.search.focus();
      return;
    }
    confirmBox(t('清空当前购物车，开始新的一单？')).then(function (yes) {
      if (yes) { clearSale(); toast(t('已开始新单'), 'ok'); }
    });
  }

  function runAction(action) {
    if (action === 'pay') return startPay();
    if (action === 'hold') return holdCart();
    if (action === 'held') return openHeld();
    if (action === 'discount') return openDiscount();
    if (action === 'new') return newSale();
    if (action === 'customer') return openCustomers();
    if (action === 'shift') return openShift();
  }

  // ---------------------------------------------------------------- keyboard and scanner

  // A scanner types a code in a burst of keys and ends it with Enter. A burst is recognised by
  // the gap between keys, so a scan works wherever the focus is, even in a text field: the
  // characters it left there are taken out again. Keys typed outside any field are held back;
  // when they come slowly (a person typing), they move to the search box, where Enter takes them.
  var SCAN_GAP_MS = 40;
  var HUMAN_GAP_MS = 100;
  var scan = { text: '', first: 0, last: 0, target: null, before: null, held: false };

  function editable(el) {
    return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable);
  }

  function releaseToSearch() {
    scan.held = false;
    els.search.focus();
    els.search.value = scan.text;
    els.search.dispatchEvent(new Event('input', { bubbles: true }));
    scan.target = els.search;
    scan.before = { value: '', start: 0, end: 0 };
  }

  function scanKeydown(e) {
    var now = performance.now();
    if (e.ctrlKey || e.altKey || e.metaKey) return false;
    if (e.key && e.key.length === 1 && /[0-9A-Za-z\-.]/.test(e.key)) {
      var gap = now - scan.last;
      if (scan.held && gap > HUMAN_GAP_MS) releaseToSearch();
      if (!scan.held && (gap > SCAN_GAP_MS || !scan.text)) {
        scan.text = '';
        scan.first = now;
        scan.target = e.target;
        scan.before = editable(e.target) && e.target.tagName !== 'SELECT'
          ? { value: e.target.value, start: e.target.selectionStart, end: e.target.selectionEnd } : null;
        scan.held = !editable(e.target) && !topModal() && /[0-9A-Za-z]/.test(e.key);
      }
      scan.last = now;
      if (scan.held) {
        e.preventDefault();
        scan.text += e.key;
        return true;
      }
      scan.text += e.key;
      return false;
    }
    if (e.key === 'Enter') {
      var text = scan.text;
      var held = scan.held;
      // In a dialog's field (cash tendered, a weight) a short quick entry is an amount, not a
      // code: only a burst as long as a retail barcode counts as a scan there.
      var shortest = editable(e.target) && e.target.closest('.pos-modal') ? 8 : 4;
      var fast = held || (text.length >= shortest && now - scan.last <= SCAN_GAP_MS * 3 &&
        (now - scan.first) / text.length <= SCAN_GAP_MS);
      var target = scan.target;
      var before = scan.before;
      scan.text = '';
      scan.held = false;
      if (!fast || !text) return false;
      e.preventDefault();
      e.stopPropagation();
      if (!byBarcode.has(text)) {
        if (held || e.target === els.search) {
          // The search box answers (it also asks the server for products beyond the page).
          if (held) releaseToSearch();
          els.search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
          return true;
        }
        restoreField(target, before);
        toast(t('未找到条码') + ': ' + text, 'error');
        return true;
      }
      restoreField(target, before);
      if (topModal() === 'dlg-done') closeModal('dlg-done');
      scanCode(text);
      return true;
    }
    if (scan.held && e.key === 'Backspace') {
      e.preventDefault();
      scan.text = scan.text.slice(0, -1);
      return true;
    }
    return false;
  }

  function restoreField(target, before) {
    if (!target || !before || !editable(target)) return;
    target.value = before.value;
    try { target.setSelectionRange(before.start, before.end); } catch (e) { /* not a text field */ }
    target.dispatchEvent(new Event('input', { bubbles: true }));
  }

  var SHORTCUTS = { F2: 'pay', F4: 'hold', F6: 'held', F7: 'discount', F8: 'new', F9: 'customer' };

  document.addEventListener('keydown', function (e) {
    if (scanKeydown(e)) return;
    var top = topModal();
    if (e.key === 'Escape') {
      if (top) { e.preventDefault(); closeModal(); }
      else if (document.activeElement === els.search && els.search.value) {
        els.search.value = ''; state.query = ''; remoteResults = []; filterGrid();
      }
      return;
    }
    if (e.key === 'F3') {
      e.preventDefault();
      if (!top) { els.search.focus(); els.search.select(); }
      return;
    }
    if (SHORTCUTS[e.key]) {
      e.preventDefault();
      if (top === 'dlg-done' && e.key === 'F8') { closeModal('dlg-done'); return; }
      if (!top) runAction(SHORTCUTS[e.key]);
      return;
    }
    if (e.key === 'Enter' && top) {
      var actions = {
        'dlg-weight': confirmWeight, 'dlg-discount': confirmDiscount, 'dlg-pay': confirmPay,
        'dlg-formal': confirmFormal, 'dlg-done': function () { $('dlg-done-ok').click(); },
        'dlg-confirm': function () { $('dlg-confirm-ok').click(); },
        'dlg-shift': function () { if (!$('dlg-shift-closed').hidden) $('dlg-shift-open').click(); }
      };
      var act = actions[top];
      var focused = document.activeElement;
      var primary = ['dlg-pay-ok', 'dlg-done-ok', 'dlg-confirm-ok', 'dlg-weight-ok', 'dlg-discount-ok', 'dlg-formal-ok', 'dlg-shift-open'];
      // Any other focused button of the dialog answers Enter itself.
      if (!act || (focused && focused.tagName === 'BUTTON' && $(top).contains(focused) && primary.indexOf(focused.id) === -1)) return;
      e.preventDefault();
      act();
      return;
    }
    if (top === 'dlg-variant' && /^[1-9]$/.test(e.key)) {
      var buttons = $('dlg-variant-list').querySelectorAll('[data-variant]');
      var b = buttons[parseInt(e.key, 10) - 1];
      if (b) { e.preventDefault(); pickVariant(parseInt(b.dataset.variant, 10)); }
      return;
    }
    if (top === 'dlg-held' && /^[1-9]$/.test(e.key)) {
      var rows = $('dlg-held-list').querySelectorAll('[data-cart]');
      var row = rows[parseInt(e.key, 10) - 1];
      if (row) { e.preventDefault(); resumeCart(row.dataset.cart); }
      return;
    }
    if (!top && !editable(e.target) && state.lines.length) {
      // + and - change the quantity of the last line, Delete removes it.
      var last = state.lines[state.lines.length - 1];
      if (e.key === '+' ) { e.preventDefault(); setQty(last.key, last.qty + 1); }
      else if (e.key === '-') { e.preventDefault(); setQty(last.key, last.qty - 1); }
      else if (e.key === 'Delete') { e.preventDefault(); removeLine(last.key); }
    }
  }, true);

  // ---------------------------------------------------------------- clock and start

  function tick() {
    var d = new Date();
    var pad = function (n) { return (n < 10 ? '0' : '') + n; };
    $('pos-clock').textContent = pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  setupTerminal();
  buildGrid();
  filterGrid();
  restoreCart();
  if (allowedDocs().indexOf(state.docType) === -1) state.docType = defaultDoc();
  renderCustomer();
  renderDocType();
  renderCart();
  refreshShift();
  refreshHeldCount();
  tick();
  setInterval(tick, 15000);
  setInterval(function () { if (!state.busy) refreshShift(); }, 60000);
  if (!allowedDocs().length) {
    $('pos-btn-pay').disabled = true;
    toast(t('没有开票权限，无法收款'), 'error');
  }
  if (!CONFIG.permDiscount) $('pos-btn-discount').classList.add('locked');

  // Measurements and tests read the till's state through this handle.
  window.lojixPos = {
    state: state,
    totals: totals,
    scan: scanCode,
    terminalId: function () { return state.terminalId; }
  };
})();
