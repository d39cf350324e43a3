// The day close page: settle the day shown (after a confirmation) and delete a settlement to redo
// its day. The server decides; the page only asks and reloads.
(function () {
  "use strict";
  var root = document.getElementById("daily-page");
  if (!root) return;
  var t = function (text) { return window.lojix ? window.lojix.t(text) : text; };
  var day = root.getAttribute("data-day");

  // A refusal that quotes tills or numbers is translated piece by piece, longest pieces first,
  // as the server translates pages.
  function translated(message) {
    var dict = (window.lojix && window.lojix.dict) || {};
    var keys = Object.keys(dict).filter(function (key) { return key.length > 1; });
    keys.sort(function (a, b) { return b.length - a.length; });
    var text = String(message || "");
    keys.forEach(function (key) { if (text.indexOf(key) >= 0) text = text.split(key).join(dict[key]); });
    return text;
  }
  function refused(error) {
    var message = error && error.data && error.data.error ? translated(error.data.error) : error.message;
    window.lojix.toast(message, "error");
  }

  var settle = document.getElementById("daily-settle");
  if (settle) {
    settle.addEventListener("click", function () {
      if (!window.confirm(t("确认日结该日？") + " " + day + "\n" + t("日结后如需重做，请先删除该日结记录。"))) return;
      settle.disabled = true;
      window.lojix.api("/api/daily/settle", { day: day }, { quiet: true }).then(function (data) {
        window.lojix.toast(t("日结完成：") + data.doc_no, "ok");
        window.location.reload();
      }, function (error) {
        refused(error);
        settle.disabled = false;
      });
    });
  }

  root.addEventListener("click", function (event) {
    var button = event.target.closest(".daily-delete");
    if (!button) return;
    if (!window.confirm(t("删除日结记录 ") + button.getAttribute("data-no") + t("？删除后该日可重新日结。"))) return;
    button.disabled = true;
    window.lojix.api("/daily/delete/" + button.getAttribute("data-id"), {}).then(function () {
      window.location.reload();
    }, function () { button.disabled = false; });
  });
})();
