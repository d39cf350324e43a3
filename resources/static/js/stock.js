// The stock and purchasing pages: purchase and wastage line editors (product search and the
// barcode scanner), the counting sheet, the product edit forms and the import steps.
(function () {
  "use strict";

  var L = function () { return window.lojix; };
  var t = function (text) { return L() ? L().t(text) : text; };
  var toast = function (message, kind) { if (L()) L().toast(message, kind); };

  // The pages' number reading is the shared rule of numbers.js (on window.lojix): money as the
  // pages show it ("1,000" is one thousand, "12,5" twelve and a half), quantities with a decimal
  // comma ("0,735"). Empty gives the fallback; anything else NaN.
  function readNumber(text, kind, fallback) {
    if (String(text == null ? "" : text).trim() === "") return fallback === undefined ? 0 : fallback;
    var n = kind === "money" ? window.lojix.parseMoney(text) : window.lojix.parseQuantity(text);
    return n === null ? NaN : n;
  }
  function money(value) {
    var n = Math.round(Number(value) || 0);
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",") + " CVE";
  }
  function qtyText(value) { return String(Math.round(value * 1000) / 1000); }
  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (key) { node.setAttribute(key, attrs[key]); });
    if (text != null) node.textContent = text;
    return node;
  }
  function postJson(url, body) {
    return fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, credentials: "same-origin",
      body: JSON.stringify(body) }).then(function (response) {
      return response.json().catch(function () { return { ok: false, error: "操作失败" }; }).then(function (answer) {
        if (!response.ok && answer.ok !== false) answer = { ok: false, error: "操作失败" };
        return answer;
      });
    });
  }

  // Figures as people read them: whole CVE for amounts, up to 2 decimals for unit prices and costs,
  // quantities without a trailing ".0".
  function amount(value) {
    var n = Number(value) || 0;
    var parts = (Math.round(n * 100) / 100).toFixed(2).replace(/\.?0+$/, "").split(".");
    return parts[0].replace(/\B(?=(\d{3})+(?!\d))/g, ",") + (parts[1] ? "." + parts[1] : "");
  }
  document.querySelectorAll(".st-money[data-money]").forEach(function (node) { node.textContent = money(node.dataset.money); });
  document.querySelectorAll(".st-q").forEach(function (node) {
    var n = Number(node.textContent);
    if (node.textContent.trim() !== "" && !Number.isNaN(n)) node.textContent = qtyText(n);
  });
  document.querySelectorAll(".st-m").forEach(function (node) {
    var n = Number(node.textContent);
    if (node.textContent.trim() !== "" && !Number.isNaN(n)) node.textContent = amount(n);
  });

  // ---- product search shared by the purchase and wastage editors ----
  function lineEditor(options) {
    var input = document.getElementById("line-search");
    var results = document.getElementById("line-results");
    var body = document.querySelector("#lines-table tbody");
    var empty = document.getElementById("lines-empty");
    var lines = [];

    function render() {
      body.innerHTML = "";
      lines.forEach(function (line, index) {
        var row = options.row(line, index, render);
        var remove = el("button", { type: "button", "class": "bo-button bo-small", "aria-label": t("删除") }, "×");
        remove.addEventListener("click", function () { lines.splice(index, 1); render(); });
        var cell = el("td");
        cell.appendChild(remove);
        row.appendChild(cell);
        body.appendChild(row);
      });
      empty.hidden = lines.length > 0;
      document.getElementById("lines-total").textContent = money(options.total(lines));
    }
    function add(product) {
      results.hidden = true;
      input.value = "";
      var existing = lines.find(function (line) { return line.product.id === product.id; });
      if (existing) existing.qty = (readNumber(existing.qty, "qty") || 0) + 1;
      else lines.push(options.fresh(product));
      render();
      var inputs = body.querySelectorAll("input[data-key=qty]");
      var index = lines.indexOf(existing || lines[lines.length - 1]);
      if (inputs[index]) inputs[index].select();
    }
    function search() {
      var q = input.value.trim();
      if (!q) return;
      fetch("/api/products/search?q=" + encodeURIComponent(q), { credentials: "same-origin" })
        .then(function (r) { return r.json(); })
        .then(function (found) {
          var exact = found.filter(function (p) { return p.barcode && p.barcode === q; });
          if (exact.length === 1 || found.length === 1) return add(exact[0] || found[0]);
          results.innerHTML = "";
          if (!found.length) { results.appendChild(el("li", {}, t("没有找到商品"))); results.hidden = false; return; }
          found.forEach(function (product) {
            var item = el("li", { "data-id": product.id }, product.name + (product.barcode ? " · " + product.barcode : ""));
            item.addEventListener("click", function () { add(product); input.focus(); });
            results.appendChild(item);
          });
          results.hidden = false;
        });
    }
    input.addEventListener("keydown", function (event) {
      if (event.key === "Enter") { event.preventDefault(); search(); }
      if (event.key === "Escape") results.hidden = true;
    });
    render();
    return { lines: lines, render: render, clear: function () { lines.length = 0; render(); } };
  }

  function numberInput(line, key, kind, onInput) {
    var input = el("input", { inputmode: "decimal", "data-key": key, "aria-label": key });
    input.value = line[key] == null ? "" : line[key];
    input.addEventListener("input", function () { line[key] = input.value; onInput(); });
    return input;
  }
  function cell(content, cls) {
    var node = el("td", cls ? { "class": cls } : {});
    if (content instanceof Node) node.appendChild(content); else node.textContent = content;
    return node;
  }

  // ---- purchases ----
  var purchasesPage = document.getElementById("purchases-page");
  if (purchasesPage) {
    var editor = lineEditor({
      fresh: function (product) { return { product: product, qty: 1, cost: product.cost || "", wholesale_price: "", sale_price: "" }; },
      total: function (lines) {
        return lines.reduce(function (sum, line) { return sum + (readNumber(line.qty, "qty") || 0) * (readNumber(line.cost, "money") || 0); }, 0);
      },
      row: function (line, index, render) {
        var row = el("tr");
        var preview = cell("", "st-num st-avg");
        var subtotal = cell("", "st-num");
        // The new average cost as the server will compute it, line by line, for this product.
        function update() {
          var qty = readNumber(line.qty, "qty") || 0, cost = readNumber(line.cost, "money") || 0;
          var before = Number(line.product.stock_qty) || 0, current = Number(line.product.cost) || 0;
          var after = before + qty;
          var average = cost > 0 ? (after > 0 ? (before * current + qty * cost) / after : cost) : current;
          average = Math.round(average * 100) / 100;
          preview.textContent = money(average) + (average > current ? " ↑" : average < current ? " ↓" : "");
          preview.className = "st-num st-avg " + (average > current ? "st-preview-up" : average < current ? "st-preview-down" : "");
          subtotal.textContent = money(qty * cost);
          document.getElementById("lines-total").textContent = money(editor ? editor.lines.reduce(function (sum, l) {
            return sum + (readNumber(l.qty, "qty") || 0) * (readNumber(l.cost, "money") || 0); }, 0) : 0);
        }
        // The product with what it has now: its stock and its cost, under the name.
        var name = cell(line.product.name);
        name.appendChild(el("br"));
        name.appendChild(el("small", { "class": "bo-muted" }, t("现有库存") + " " + qtyText(Number(line.product.stock_qty) || 0) +
          " · " + t("现进价") + " " + money(line.product.cost)));
        row.appendChild(name);
        row.appendChild(cell(numberInput(line, "qty", "qty", update), "st-num"));
        row.appendChild(cell(numberInput(line, "cost", "money", update), "st-num"));
        var wholesale = numberInput(line, "wholesale_price", "money", update);
        wholesale.placeholder = String(line.product.wholesale_price || "");
        row.appendChild(cell(wholesale, "st-num"));
        var sale = numberInput(line, "sale_price", "money", update);
        sale.placeholder = String(line.product.price || "");
        row.appendChild(cell(sale, "st-num"));
        row.appendChild(preview);
        row.appendChild(subtotal);
        setTimeout(update);
        return row;
      },
    });

    var select = document.getElementById("supplier-select");
    document.getElementById("supplier-save").addEventListener("click", function () {
      var name = document.getElementById("supplier-name");
      postJson("/api/suppliers/create", { name: name.value, nif: document.getElementById("supplier-nif").value,
        phone: document.getElementById("supplier-phone").value }).then(function (answer) {
        if (!answer.ok) return toast(t(answer.error), "error");
        var option = el("option", { value: answer.supplier.id }, answer.supplier.name);
        select.appendChild(option);
        select.value = String(answer.supplier.id);
        document.getElementById("supplier-new").open = false;
        name.value = "";
        toast(t("供应商已保存"), "ok");
      });
    });

    document.getElementById("purchase-save").addEventListener("click", function () {
      if (!editor.lines.length) return toast(t("入库明细为空"), "error");
      var bad = false;
      var items = editor.lines.map(function (line) {
        var item = { product_id: line.product.id, qty: readNumber(line.qty, "qty"), cost: readNumber(line.cost, "money"),
          wholesale_price: readNumber(line.wholesale_price, "money"), sale_price: readNumber(line.sale_price, "money") };
        Object.keys(item).forEach(function (key) { if (Number.isNaN(item[key])) bad = true; });
        return item;
      });
      if (bad) return toast(t("数字格式不正确"), "error");
      postJson("/api/purchases/create", { supplier_id: select.value ? Number(select.value) : 0, items: items }).then(function (answer) {
        if (!answer.ok) return toast(t(answer.error), "error");
        toast(t("已入库") + " " + answer.doc_no, "ok");
        setTimeout(function () { location.reload(); }, 600);
      });
    });
  }

  // ---- wastage ----
  var wastagePage = document.getElementById("wastage-page");
  if (wastagePage) {
    var losses = lineEditor({
      fresh: function (product) { return { product: product, qty: 1 }; },
      total: function (lines) {
        return lines.reduce(function (sum, line) { return sum + (readNumber(line.qty, "qty") || 0) * (Number(line.product.cost) || 0); }, 0);
      },
      row: function (line) {
        var row = el("tr");
        var value = cell("", "st-num");
        function update() {
          value.textContent = money((readNumber(line.qty, "qty") || 0) * (Number(line.product.cost) || 0));
          document.getElementById("lines-total").textContent = money(losses ? losses.lines.reduce(function (sum, l) {
            return sum + (readNumber(l.qty, "qty") || 0) * (Number(l.product.cost) || 0); }, 0) : 0);
        }
        row.appendChild(cell(line.product.name));
        row.appendChild(cell(qtyText(Number(line.product.stock_qty) || 0), "st-num"));
        row.appendChild(cell(money(line.product.cost), "st-num"));
        row.appendChild(cell(numberInput(line, "qty", "qty", update), "st-num"));
        row.appendChild(value);
        setTimeout(update);
        return row;
      },
    });
    document.getElementById("wastage-save").addEventListener("click", function () {
      if (!losses.lines.length) return toast(t("明细为空"), "error");
      var items = losses.lines.map(function (line) { return { product_id: line.product.id, qty: readNumber(line.qty, "qty") }; });
      if (items.some(function (item) { return Number.isNaN(item.qty); })) return toast(t("数字格式不正确"), "error");
      postJson("/api/wastage/create", { items: items, reason: document.getElementById("wastage-reason").value,
        note: document.getElementById("wastage-note").value }).then(function (answer) {
        if (!answer.ok) return toast(t(answer.error), "error");
        toast(t("已报损") + " " + answer.doc_no, "ok");
        window.open("/wastage/pdf/" + answer.wastage_id, "_blank");
        setTimeout(function () { location.reload(); }, 600);
      });
    });
  }

  // ---- inventory count ----
  var inventoryPage = document.getElementById("inventory-page");
  if (inventoryPage) {
    var rows = Array.prototype.slice.call(document.querySelectorAll("#count-table tbody tr"));
    function refresh() {
      var diffQty = 0, diffValue = 0;
      rows.forEach(function (row) {
        var input = row.querySelector(".st-count-input");
        var out = row.querySelector(".st-diff");
        if (input.value.trim() === "") { out.textContent = ""; return; }
        var counted = readNumber(input.value, "qty");
        if (Number.isNaN(counted)) { out.textContent = "?"; return; }
        var diff = Math.round((counted - Number(row.dataset.qty)) * 100) / 100;
        out.textContent = diff > 0 ? "+" + diff : String(diff);
        out.className = "st-num st-diff " + (diff > 0 ? "st-plus" : diff < 0 ? "st-minus" : "");
        diffQty += Math.abs(diff);
        diffValue += Math.abs(diff) * (Number(row.dataset.cost) || 0);
      });
      document.getElementById("diff-qty").textContent = qtyText(diffQty);
      document.getElementById("diff-value").textContent = money(diffValue);
    }
    rows.forEach(function (row) {
      var input = row.querySelector(".st-count-input");
      input.addEventListener("input", refresh);
      input.addEventListener("focus", function () {
        rows.forEach(function (r) { r.classList.remove("st-current"); });
        row.classList.add("st-current");
      });
      input.addEventListener("keydown", function (event) {
        if (event.key === "Enter") { event.preventDefault(); document.getElementById("count-scan").focus(); }
      });
    });
    var scan = document.getElementById("count-scan");
    scan.addEventListener("keydown", function (event) {
      if (event.key !== "Enter") return;
      event.preventDefault();
      var code = scan.value.trim();
      scan.value = "";
      var row = rows.find(function (r) { return r.dataset.barcode && r.dataset.barcode === code; });
      if (!row) return toast(t("没有找到商品") + ": " + code, "error");
      var input = row.querySelector(".st-count-input");
      row.scrollIntoView({ block: "center", inline: "nearest" });
      input.focus();
      input.select();
    });
    document.getElementById("count-confirm").addEventListener("click", function () {
      var items = [];
      var bad = false;
      rows.forEach(function (row) {
        var input = row.querySelector(".st-count-input");
        if (input.value.trim() === "") return;
        var counted = readNumber(input.value, "qty");
        if (Number.isNaN(counted)) bad = true;
        var item = { product_id: Number(row.dataset.product), real_qty: counted };
        if (Number(row.dataset.variant)) item.variant_id = Number(row.dataset.variant);
        items.push(item);
      });
      if (bad) return toast(t("数字格式不正确"), "error");
      if (!items.length) return toast(t("盘点明细为空"), "error");
      if (!window.confirm(t("确认盘点？库存将被设为实盘数量。"))) return;
      postJson("/api/inventory/confirm", { date: document.getElementById("inv-date").value, items: items }).then(function (answer) {
        if (!answer.ok) return toast(t(answer.error), "error");
        toast(t("盘点已确认") + " " + answer.doc_no, "ok");
        setTimeout(function () { location.reload(); }, 600);
      });
    });
  }

  // ---- product edit: one dialog, filled from the product's row on the server ----
  var editDialog = document.getElementById("product-edit");
  if (editDialog) {
    var editForm = editDialog.querySelector("form");
    var current = null;
    editDialog.querySelector("[data-close]").addEventListener("click", function () { editDialog.close(); });
    document.querySelectorAll(".st-edit-btn").forEach(function (button) {
      button.addEventListener("click", function () {
        fetch("/api/products/" + button.dataset.product, { credentials: "same-origin" }).then(function (r) { return r.json(); })
          .then(function (answer) {
            if (!answer.ok) return toast(t(answer.error), "error");
            current = answer.product;
            ["name", "barcode", "unit", "expiry_date"].forEach(function (key) { editForm.elements[key].value = current[key] || ""; });
            ["price", "wholesale_price", "cost", "vat_rate", "min_stock"].forEach(function (key) {
              editForm.elements[key].value = current[key] == null ? "" : String(current[key]);
              // The money fields' "= … CVE" follows what was filled in.
              editForm.elements[key].dispatchEvent(new Event("input"));
            });
            editForm.elements.category_id.value = String(current.category_id || 0);
            editForm.elements.category_new.value = "";
            editForm.elements.weight_item.checked = !!current.weight_item;
            editForm.elements.active.checked = !!current.active;
            var box = editDialog.querySelector(".st-variants");
            var list = box.querySelector(".st-variant-list");
            list.innerHTML = "";
            box.hidden = !current.variants.length;
            var head = el("div", { "class": "st-variant st-variant-head" });
            ["规格", "条码", "售价", "启用", "库存"].forEach(function (label) { head.appendChild(el("span", {}, t(label))); });
            list.appendChild(head);
            current.variants.forEach(function (variant) {
              var row = el("div", { "class": "st-variant", "data-variant": variant.id });
              var options = el("input", { name: "options_json" }); options.value = variant.options_json || "";
              var barcode = el("input", { name: "barcode" }); barcode.value = variant.barcode || "";
              var price = el("input", { name: "price", inputmode: "decimal" }); price.value = String(variant.price || 0);
              var active = el("input", { type: "checkbox", name: "active" }); active.checked = !!variant.active;
              [options, barcode, price, active].forEach(function (input) { row.appendChild(input); });
              row.appendChild(el("span", { "class": "bo-muted st-q" }, qtyText(Number(variant.qty) || 0)));
              list.appendChild(row);
            });
            editDialog.showModal();
          });
      });
    });
    editForm.addEventListener("submit", function (event) {
      event.preventDefault();
      if (!current) return;
      var body = {};
      ["name", "barcode", "unit", "expiry_date", "category_new"].forEach(function (key) { body[key] = editForm.elements[key].value; });
      var bad = false;
      ["price", "wholesale_price", "cost", "vat_rate", "min_stock"].forEach(function (key) {
        var value = readNumber(editForm.elements[key].value, key === "vat_rate" || key === "min_stock" ? "qty" : "money");
        if (Number.isNaN(value)) bad = true;
        body[key] = value;
      });
      var variants = Array.prototype.map.call(editDialog.querySelectorAll(".st-variant"), function (row) {
        var price = readNumber(row.querySelector("[name=price]").value, "money");
        if (Number.isNaN(price)) bad = true;
        return { id: row.dataset.variant, body: { options_json: row.querySelector("[name=options_json]").value,
          barcode: row.querySelector("[name=barcode]").value, price: price, active: row.querySelector("[name=active]").checked ? 1 : 0 } };
      });
      if (bad) return toast(t("数字格式不正确"), "error");
      if (!body.category_new) delete body.category_new;
      body.category_id = Number(editForm.elements.category_id.value) || 0;
      body.weight_item = editForm.elements.weight_item.checked ? 1 : 0;
      body.active = editForm.elements.active.checked ? 1 : 0;
      var saves = [postJson("/api/products/" + current.id + "/update", body)];
      variants.forEach(function (variant) { saves.push(postJson("/api/variants/" + variant.id + "/update", variant.body)); });
      Promise.all(saves).then(function (answers) {
        var failed = answers.find(function (answer) { return !answer.ok; });
        if (failed) return toast(t(failed.error), "error");
        toast(t("已保存"), "ok");
        setTimeout(function () { location.reload(); }, 400);
      });
    });
  }

  // ---- import ----
  var importPage = document.getElementById("import-page");
  if (importPage) {
    var labels = {};
    document.getElementById("import-field-labels").content.querySelectorAll("[data-field]").forEach(function (node) {
      labels[node.dataset.field] = node.textContent;
    });
    var FIELDS = ["name", "barcode", "category", "unit", "cost", "price", "wholesale_price", "stock", "vat_rate", "expiry"];
    var state = null;
    document.getElementById("import-upload").addEventListener("submit", function (event) {
      event.preventDefault();
      var file = document.getElementById("import-file").files[0];
      if (!file) return toast(t("请选择文件"), "error");
      if (file.size > 3 * 1024 * 1024) return toast(t("文件超过 3 MB"), "error");
      var data = new FormData();
      data.append("file", file);
      fetch("/api/import/preview", { method: "POST", body: data, credentials: "same-origin" })
        .then(function (r) {
          if (r.status === 413) return { ok: false, error: "文件超过 3 MB" };
          return r.json().catch(function () { return { ok: false, error: "操作失败" }; });
        })
        .then(function (answer) {
          if (!answer.ok) return toast(t(answer.error), "error");
          state = answer;
          showPreview(answer);
        });
    });
    function showPreview(answer) {
      document.getElementById("import-map-card").hidden = false;
      document.getElementById("import-result").hidden = true;
      document.getElementById("import-total").textContent = answer.total;
      var box = document.getElementById("import-map");
      box.innerHTML = "";
      FIELDS.forEach(function (field) {
        var label = el("label", {}, labels[field]);
        var select = el("select", { "data-field": field });
        select.appendChild(el("option", { value: "" }, labels.none));
        answer.headers.forEach(function (header, index) {
          select.appendChild(el("option", { value: String(index) }, (index + 1) + ". " + header));
        });
        if (answer.map[field] !== undefined) select.value = String(answer.map[field]);
        label.appendChild(select);
        box.appendChild(label);
      });
      var table = document.getElementById("import-sample");
      var head = table.querySelector("thead"), body = table.querySelector("tbody");
      head.innerHTML = "";
      body.innerHTML = "";
      var tr = el("tr");
      answer.headers.forEach(function (header) { tr.appendChild(el("th", {}, header)); });
      head.appendChild(tr);
      answer.sample.forEach(function (row) {
        var line = el("tr");
        answer.headers.forEach(function (_, index) { line.appendChild(el("td", {}, row[index] == null ? "" : String(row[index]))); });
        body.appendChild(line);
      });
    }
    document.getElementById("import-run").addEventListener("click", function () {
      if (!state) return;
      var map = {};
      document.querySelectorAll("#import-map select").forEach(function (select) {
        if (select.value !== "") map[select.dataset.field] = Number(select.value);
      });
      if (map.name === undefined) return toast(t("请选择名称列"), "error");
      var dedupe = document.querySelector("input[name=dedupe]:checked").value;
      var progress = document.getElementById("import-progress");
      var elapsed = document.getElementById("import-elapsed");
      var button = document.getElementById("import-run");
      var started = Date.now();
      progress.hidden = false;
      button.disabled = true;
      var timer = setInterval(function () {
        elapsed.textContent = t("正在导入") + " " + state.total + " · " + Math.round((Date.now() - started) / 1000) + " s";
      }, 250);
      postJson("/api/import/run", { file: state.file, map: map, dedupe: dedupe }).then(function (answer) {
        clearInterval(timer);
        progress.hidden = true;
        button.disabled = false;
        if (!answer.ok) return toast(t(answer.error), "error");
        state = null;
        document.getElementById("import-result").hidden = false;
        document.getElementById("result-created").textContent = answer.created;
        document.getElementById("result-updated").textContent = answer.updated;
        document.getElementById("result-skipped").textContent = answer.skipped;
        var list = document.getElementById("result-errors");
        list.innerHTML = "";
        answer.errors.forEach(function (error) { list.appendChild(el("li", {}, error)); });
      });
    });
  }
})();
