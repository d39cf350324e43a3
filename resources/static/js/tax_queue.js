// The tax queue: upload all (confirmed first, the count it marked shown) and the automatic upload
// switch.
(function () {
  'use strict';
  const lojix = window.lojix;
  const texts = {};
  for (const span of document.querySelectorAll('#tax-texts [data-text]')) texts[span.dataset.text] = span.textContent;

  const confirmDialog = document.getElementById('tax-confirm');
  document.getElementById('tax-upload-all').addEventListener('click', () => {
    confirmDialog.returnValue = '';
    confirmDialog.addEventListener('close', async () => {
      if (confirmDialog.returnValue !== 'ok') return;
      try {
        const answer = await lojix.api('/api/tax/upload-all', {});
        lojix.toast(texts.uploaded + ' ' + answer.uploaded, 'ok', 4000);
        setTimeout(() => window.location.reload(), 1200);
      } catch (error) {
        // lojix.api has shown the message.
      }
    }, { once: true });
    confirmDialog.showModal();
  });

  const auto = document.getElementById('tax-auto');
  if (auto) {
    auto.addEventListener('change', async () => {
      try {
        await lojix.api('/api/tax/settings', { auto_upload: auto.checked });
        lojix.toast(texts.saved, 'ok');
      } catch (error) {
        auto.checked = !auto.checked;
      }
    });
  }
})();
