// Shared helpers of every page: translation of script texts, JSON calls with error messages,
// and the small behaviours of the layout (navigation drawer, wizard role panels).
(function () {
  "use strict";

  var dict = {};
  try {
    var node = document.getElementById("lojix-i18n");
    if (node) dict = JSON.parse(node.textContent || "{}") || {};
  } catch (e) {
    dict = {};
  }

  // The exact lookup of a Chinese text in the page's dictionary; the text itself when missing.
  function t(text) {
    if (text == null) return "";
    var key = String(text);
    return Object.prototype.hasOwnProperty.call(dict, key) ? dict[key] : key;
  }

  function stack() {
    var el = document.querySelector(".toast-stack");
    if (!el) {
      el = document.createElement("div");
      el.className = "toast-stack";
      el.setAttribute("role", "status");
      el.setAttribute("aria-live", "polite");
      document.body.appendChild(el);
    }
    return el;
  }

  // A short message in the corner; kind is "error", "ok" or empty.
  function toast(message, kind, ms) {
    var el = document.createElement("div");
    el.className = "toast" + (kind ? " toast-" + kind : "");
    el.textContent = message;
    stack().appendChild(el);
    setTimeout(function () { el.remove(); }, ms || (kind === "error" ? 5000 : 2500));
    return el;
  }

  // Posts `body` as JSON (GET when body is undefined) and resolves with the parsed answer.
  // An answer with ok === false, an HTTP error or a network failure shows the translated
  // message and rejects with an Error whose `data` is the answer (when there was one).
  function api(url, body, options) {
    options = options || {};
    var init = { method: body === undefined ? "GET" : "POST", headers: { Accept: "application/json" }, credentials: "same-origin" };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return fetch(url, init).then(function (response) {
      if (response.redirected && /\/login(\?|$)/.test(response.url)) {
        window.location.href = "/login";
        throw new Error(t("请先登录"));
      }
      return response.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        if (!response.ok || (data && data.ok === false)) {
          var message = data && data.error ? t(data.error) : httpMessage(response.status);
          if (!options.quiet) toast(message, "error");
          var error = new Error(message);
          error.status = response.status;
          error.data = data;
          throw error;
        }
        return data;
      });
    }, function (failure) {
      var message = t("网络错误，请重试");
      if (!options.quiet) toast(message, "error");
      throw new Error(message);
    });
  }

  function httpMessage(status) {
    if (status === 403) return t("没有权限");
    if (status === 404) return t("未找到");
    if (status === 413) return t("文件太大");
    return t("操作失败") + " (" + status + ")";
  }

  // Navigation drawer on small screens.
  document.addEventListener("click", function (event) {
    var toggle = event.target.closest("[data-nav-toggle]");
    if (toggle) {
      var open = document.body.classList.toggle("nav-open");
      toggle.setAttribute("aria-expanded", open ? "true" : "false");
      return;
    }
    if (document.body.classList.contains("nav-open") && !event.target.closest(".sidebar")) {
      document.body.classList.remove("nav-open");
    }
  });
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape") document.body.classList.remove("nav-open");
  });

  // Installation wizard: show the fields of the chosen role.
  function syncRolePanels() {
    var chosen = document.querySelector("[data-role-choice]:checked");
    if (!chosen) return;
    document.querySelectorAll("[data-role-panel]").forEach(function (panel) {
      panel.hidden = panel.getAttribute("data-role-panel") !== chosen.value;
    });
  }
  document.addEventListener("change", function (event) {
    if (event.target.matches("[data-role-choice]")) syncRolePanels();
  });
  syncRolePanels();

  window.lojix = { t: t, api: api, toast: toast, dict: dict, lang: document.body ? document.body.getAttribute("data-lang") : "zh" };
})();
