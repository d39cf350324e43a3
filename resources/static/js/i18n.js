// Translation of script texts for every page, ready as soon as the page has been read this far:
// the dictionary of the page's language that the page embeds (empty for Chinese). Classic page
// scripts call window.lojix.t(...); modules import t and tText from app.js, which takes them from
// here.
(function () {
  'use strict';

  let dict = {};
  try {
    const node = document.getElementById('lojix-i18n');
    if (node) dict = JSON.parse(node.textContent || '{}') || {};
  } catch (e) {
    dict = {};
  }

  // The exact lookup of a Chinese text in the page's dictionary; the text itself when missing.
  function t(text) {
    if (text == null) return '';
    const hit = dict[String(text)];
    return typeof hit === 'string' ? hit : String(text);
  }

  // Messages the server assembles from fragments and values ("库存不足: X (剩 3)") are translated
  // like page text: the longest dictionary keys first, every occurrence replaced.
  const CJK = /[\u4e00-\u9fff]/;
  let sortedKeys = null;
  function tText(text) {
    let out = String(text == null ? '' : text);
    if (typeof dict[out] === 'string') return dict[out];
    if (!CJK.test(out)) return out;
    if (!sortedKeys) {
      sortedKeys = Object.keys(dict).filter((k) => Array.from(k).length >= 2 && typeof dict[k] === 'string');
      sortedKeys.sort((a, b) => Array.from(b).length - Array.from(a).length);
    }
    for (const key of sortedKeys) {
      if (out.indexOf(key) !== -1) out = out.split(key).join(dict[key]);
    }
    return out;
  }

  const lang = document.body ? document.body.getAttribute('data-lang') || 'zh' : 'zh';
  window.lojix = Object.assign(window.lojix || {}, { t, tText, dict, lang });
})();
