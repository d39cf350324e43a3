// The employee page: inline editing, activate/deactivate, delete, and salary advances with the
// month whose payroll deducts them.
(function () {
  "use strict";
  var root = document.getElementById("employees-page");
  if (!root) return;
  var t = function (text) { return window.lojix.t(text); };

  // Money as every page reads it (numbers.js, on window.lojix): "30,000" is thirty thousand,
  // "1500.5" has decimals. Empty is 0; anything else NaN.
  function readMoney(text) {
    if (String(text == null ? "" : text).trim() === "") return 0;
    var n = window.lojix.parseMoney(text);
    return n === null ? NaN : n;
  }

  function today() {
    var now = new Date();
    var pad = function (n) { return (n < 10 ? "0" : "") + n; };
    return now.getFullYear() + "-" + pad(now.getMonth() + 1) + "-" + pad(now.getDate());
  }

  function showMonth(form) {
    var date = form.elements.advance_date.value || today();
    form.querySelector(".emp-advance-month").textContent = date.slice(0, 7);
  }

  root.querySelectorAll(".emp-advance").forEach(function (form) {
    showMonth(form);
    form.elements.advance_date.addEventListener("input", function () { showMonth(form); });
  });

  // The salary field is sent as a plain number, whatever grouping the owner typed.
  root.querySelectorAll("form.emp-form").forEach(function (form) {
    form.addEventListener("submit", function (event) {
      var field = form.elements.base_salary;
      var value = readMoney(field.value);
      if (!isFinite(value) || value < 0) {
        event.preventDefault();
        window.lojix.toast(t("金额格式不正确"), "error");
        field.focus();
        return;
      }
      field.value = String(value);
    });
  });

  root.addEventListener("click", function (event) {
    var open = event.target.closest(".emp-open");
    if (open) {
      var row = document.getElementById(open.getAttribute("data-target"));
      if (row) row.hidden = !row.hidden;
      return;
    }
    var toggle = event.target.closest(".emp-toggle");
    if (toggle) {
      toggle.disabled = true;
      window.lojix.api("/api/employees/" + toggle.getAttribute("data-id") + "/toggle", {}).then(function () {
        window.location.reload();
      }, function () { toggle.disabled = false; });
      return;
    }
    var remove = event.target.closest(".emp-delete");
    if (remove) {
      var name = remove.closest("tr").getAttribute("data-name");
      if (!window.confirm(t("删除员工 ") + name + t("？已生成的工资单会保留。"))) return;
      remove.disabled = true;
      window.lojix.api("/api/employees/" + remove.getAttribute("data-id") + "/delete", {}).then(function () {
        window.location.reload();
      }, function () { remove.disabled = false; });
    }
  });

  root.addEventListener("submit", function (event) {
    var form = event.target.closest(".emp-advance");
    if (!form) return;
    event.preventDefault();
    var amount = readMoney(form.elements.amount.value);
    if (!isFinite(amount) || amount <= 0) {
      window.lojix.toast(t("金额格式不正确"), "error");
      return;
    }
    var body = {
      employee_id: Number(form.getAttribute("data-id")),
      amount: amount,
      advance_date: form.elements.advance_date.value,
      note: form.elements.note.value,
    };
    window.lojix.api("/api/advances/create", body).then(function () {
      window.lojix.toast(t("预支已登记"), "ok");
      form.reset();
      showMonth(form);
      form.closest("tr").hidden = true;
    });
  });
})();
