// The document centre: open a file or a folder on the machine that runs the server.
(function () {
  'use strict';
  const lojix = window.lojix;
  const texts = {};
  for (const span of document.querySelectorAll('#docs-texts [data-text]')) texts[span.dataset.text] = span.textContent;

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
