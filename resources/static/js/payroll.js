// The payroll page: each generated row is edited inline and its net recalculated as it is typed,
// by the same rule as the server (which stays the authority: a saved row shows the server's
// figures); paid flags, the month's advances, the INPS settings and the month's generation.
(function () {
  "use strict";
  var root = document.getElementById("payroll-page");
  if (!root) return;
  var t = function (text) { return window.lojix.t(text); };
  var data = JSON.parse(document.getElementById("payroll-data").textContent || "{}");
  var rates = data.rates || { employee_rate: 8.5, employer_rate: 16, base_days: 22 };
  var month = root.getAttribute("data-month");

  // Numbers as every page reads them (numbers.js, on window.lojix): money as the pages show it
  // ("1,000" is one thousand), quantities (days, rates) with a decimal comma ("0,5" is a half).
  // Empty is 0; anything else NaN.
  function readWith(parse, text) {
    if (String(text == null ? "" : text).trim() === "") return 0;
    var n = parse(text);
    return n === null ? NaN : n;
  }
  function readMoney(text) { return readWith(window.lojix.parseMoney, text); }
  function readQuantity(text) { return readWith(window.lojix.parseQuantity, text); }

  // Two decimals, half-even on the exact binary value, as the server rounds. The exact halves
  // of a cent are the odd multiples of 1/8; every other value has one nearest cent, which
  // toFixed finds exactly.
  function round2(x) {
    var eighths = x * 8;
    if (Number.isInteger(eighths) && Math.abs(eighths % 2) === 1) {
      var low = Math.floor(x * 100);
      return (low % 2 === 0 ? low : low + 1) / 100;
    }
    return Number(x.toFixed(2));
  }

  // Whole CVE, half-even, comma thousands: the money format of the sheets.
  function money(x) {
    var whole = Math.floor(Math.abs(x));
    var rest = Math.abs(x) - whole;
    if (rest > 0.5 || (rest === 0.5 && whole % 2 === 1)) whole += 1;
    var text = String(whole).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
    return (x < 0 ? "-" : "") + text + " CVE";
  }

  function calc(input) {
    var gross = input.base_salary + input.bonus + input.leave_pay;
    var inps = round2(gross * (rates.employee_rate / 100));
    var dayRate = input.base_salary / Math.max(rates.base_days, 1);
    var absence = round2(input.absence_days * dayRate);
    var net = round2(gross - inps - absence - input.advance_deduct);
    return { inps_deduct: inps, absence_deduct: absence, net_salary: net };
  }

  var FIELDS = { bonus: readMoney, leave_pay: readMoney, absence_days: readQuantity, advance_deduct: readMoney };

  // The row's values as typed; null when one of them does not read as a number.
  function rowInput(tr) {
    var row = data.rows[Number(tr.getAttribute("data-index"))];
    var input = { base_salary: Number(row.base_salary) || 0 };
    var valid = true;
    Object.keys(FIELDS).forEach(function (name) {
      var field = tr.querySelector('input[name="' + name + '"]');
      var value = FIELDS[name](field.value);
      field.classList.toggle("bad", !isFinite(value));
      if (!isFinite(value)) valid = false;
      input[name] = value;
    });
    return valid ? input : null;
  }

  function show(tr, figures) {
    tr.querySelector(".pay-inps").textContent = money(figures.inps_deduct);
    tr.querySelector(".pay-absence").textContent = money(figures.absence_deduct);
    var net = tr.querySelector(".pay-net");
    net.textContent = money(figures.net_salary);
    net.classList.toggle("neg", figures.net_salary < 0);
  }

  root.querySelectorAll("tr.pay-row").forEach(function (tr) {
    if (Number(tr.getAttribute("data-id")) === 0) return;
    var save = tr.querySelector(".pay-save");
    tr.addEventListener("input", function (event) {
      if (!event.target.matches("input.pay-in")) return;
      var input = rowInput(tr);
      tr.classList.add("dirty");
      save.disabled = !input;
      if (input) show(tr, calc(input));
    });
    tr.addEventListener("keydown", function (event) {
      if (event.key === "Enter" && event.target.matches("input.pay-in") && !save.disabled) save.click();
    });
    save.addEventListener("click", function () {
      var input = rowInput(tr);
      if (!input) return;
      save.disabled = true;
      var body = { id: Number(tr.getAttribute("data-id")) };
      Object.keys(FIELDS).forEach(function (name) { body[name] = input[name]; });
      window.lojix.api("/api/payroll/update", body).then(function (answer) {
        var figures = calc(input);
        figures.net_salary = answer.net_salary;
        show(tr, figures);
        tr.classList.remove("dirty");
        window.lojix.toast(t("已保存"), "ok");
      }, function () { save.disabled = false; });
    });
    var paid = tr.querySelector(".pay-paid");
    paid.addEventListener("change", function () {
      window.lojix.api("/api/payroll/update", { id: Number(tr.getAttribute("data-id")), paid: paid.checked }).then(
        function () { window.lojix.toast(paid.checked ? t("已标记为已付") : t("已标记为未付"), "ok"); },
        function () { paid.checked = !paid.checked; });
    });
  });

  var generate = document.getElementById("pay-generate");
  generate.addEventListener("click", function () {
    generate.disabled = true;
    window.lojix.api("/api/payroll/generate", { month: month }).then(function (answer) {
      window.lojix.toast(t("工资单已生成") + " (+" + answer.created + " / " + answer.updated + ")", "ok");
      window.location.reload();
    }, function () { generate.disabled = false; });
  });

  var advanceForm = document.getElementById("pay-advance-form");
  if (advanceForm) {
    advanceForm.addEventListener("submit", function (event) {
      event.preventDefault();
      var amount = readMoney(advanceForm.elements.amount.value);
      if (!isFinite(amount) || amount <= 0) {
        window.lojix.toast(t("金额格式不正确"), "error");
        return;
      }
      window.lojix.api("/api/advances/create", {
        employee_id: Number(advanceForm.elements.employee_id.value),
        amount: amount,
        advance_date: advanceForm.elements.advance_date.value || (month === new Date().toISOString().slice(0, 7) ? "" : month + "-01"),
        note: advanceForm.elements.note.value,
      }).then(function () { window.location.reload(); });
    });
  }

  root.addEventListener("click", function (event) {
    var remove = event.target.closest(".pay-advance-delete");
    if (!remove) return;
    if (!window.confirm(t("删除这笔预支？重新生成工资单后扣款随之更新。"))) return;
    window.lojix.api("/api/advances/" + remove.getAttribute("data-id") + "/delete", {}).then(function () {
      window.location.reload();
    });
  });

  var settings = document.getElementById("pay-settings");
  settings.addEventListener("submit", function (event) {
    event.preventDefault();
    var body = {
      inps_employee_rate: readQuantity(settings.elements.inps_employee_rate.value),
      inps_employer_rate: readQuantity(settings.elements.inps_employer_rate.value),
      absence_base_days: readQuantity(settings.elements.absence_base_days.value),
    };
    if (!isFinite(body.inps_employee_rate) || !isFinite(body.inps_employer_rate) || !isFinite(body.absence_base_days)) {
      window.lojix.toast(t("请输入数字"), "error");
      return;
    }
    body.absence_base_days = Math.trunc(body.absence_base_days);
    window.lojix.api("/api/payroll/settings", body).then(function () { window.location.reload(); });
  });

  window.lojixPayroll = { calc: calc, round2: round2, money: money, readMoney: readMoney, readQuantity: readQuantity };
})();
