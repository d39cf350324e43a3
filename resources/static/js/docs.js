// The document centre: the archived files of each folder laid out from the list the page embeds
// (the newest ones first, the rest on request), and opening a file or a folder on the machine that
// runs the server.
(function () {
  'use strict';
  const lojix = window.lojix;
  const FIRST = 200;
  const texts = {};
  for (const span of document.querySelectorAll('#docs-texts [data-text]')) texts[span.dataset.text] = span.textContent;
  const files = JSON.parse(document.getElementById('docs-files').textContent || '{}');

  function sizeText(bytes) {
    return bytes < 1024 ? bytes + ' B' : (bytes / 1024).toFixed(1) + ' KB';
  }

  function cell(text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }

  function fileRow(key, entry) {
    const [name, size, mtime, label] = entry;
    const path = '/' + encodeURIComponent(key) + '/' + encodeURIComponent(name);
    const tr = document.createElement('tr');
    tr.append(cell(name), cell(lojix.t(label)), cell(sizeText(size), 'num'), cell(mtime));
    const actions = document.createElement('td');
    actions.className = 'docs-acts';
    const view = document.createElement('a');
    view.className = 'bo-button bo-small';
    view.href = '/docs/file' + path;
    view.target = '_blank';
    view.rel = 'noopener';
    view.textContent = texts.view;
    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'bo-button bo-small';
    open.dataset.openFile = path;
    open.textContent = texts.open;
    actions.append(view, open);
    tr.append(actions);
    return tr;
  }

  function fill(body, key, from, to) {
    const list = files[key] || [];
    const rows = document.createDocumentFragment();
    for (let i = from; i < Math.min(to, list.length); i++) rows.append(fileRow(key, list[i]));
    body.append(rows);
  }

  for (const body of document.querySelectorAll('tbody[data-files]')) {
    const key = body.dataset.files;
    fill(body, key, 0, FIRST);
    const more = document.querySelector(`[data-more="${CSS.escape(key)}"]`);
    if (more && (files[key] || []).length > FIRST) {
      more.hidden = false;
      more.querySelector('button').addEventListener('click', () => {
        fill(body, key, FIRST, Infinity);
        more.hidden = true;
      });
    }
  }

  document.addEventListener('click', async (event) => {
    const folder = event.target.closest('[data-open-folder]');
    const file = event.target.closest('[data-open-file]');
    if (!folder && !file) return;
    event.preventDefault();
    const url = folder
      ? '/docs/open-folder?folder=' + encodeURIComponent(folder.dataset.openFolder)
      : '/docs/open' + file.dataset.openFile;
    try {
      await lojix.api(url);
      lojix.toast(texts.opened, 'ok');
    } catch (error) {
      // lojix.api has shown the message.
    }
  });
})();
