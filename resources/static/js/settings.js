// The settings page: live header preview, logo upload and removal, terminals' opening cash.
(function () {
  'use strict';
  const t = (text) => (window.lojix && typeof window.lojix.t === 'function' ? window.lojix.t(text) : text);
  const $ = (id) => document.getElementById(id);

  function show(element, text, isError) {
    if (!element) return;
    element.textContent = t(text);
    element.classList.toggle('bo-error', !!isError);
  }

  // The header documents use while the custom header is empty, built as the server builds it.
  const form = $('settings-form');
  const preview = $('auto-header');
  function refreshHeader() {
    const value = (name) => (form.elements[name] ? form.elements[name].value.trim() : '');
    const lines = [];
    if (value('company_name')) lines.push(value('company_name'));
    if (value('nif')) lines.push('NIF: ' + value('nif'));
    if (value('address')) lines.push(value('address'));
    if (value('phone')) lines.push('Tel: ' + value('phone'));
    preview.textContent = lines.join('\n');
  }
  if (form && preview) {
    ['company_name', 'nif', 'address', 'phone'].forEach((name) => {
      if (form.elements[name]) form.elements[name].addEventListener('input', refreshHeader);
    });
  }

  async function readAnswer(response) {
    if (response.status === 413) return { ok: false, error: '文件太大（最大 3 MB）' };
    try {
      return await response.json();
    } catch (error) {
      return { ok: false, error: '操作失败 (HTTP ' + response.status + ')' };
    }
  }

  const logoMessage = $('logo-message');
  const logoPreview = $('logo-preview');
  const logoEmpty = $('logo-empty');
  const removeButton = $('logo-remove');
  const MAX_BYTES = 3 * 1024 * 1024;

  function showLogo(url) {
    logoPreview.hidden = !url;
    logoEmpty.hidden = !!url;
    removeButton.hidden = !url;
    if (url) logoPreview.src = url;
    else logoPreview.removeAttribute('src');
  }

  const uploadButton = $('logo-upload');
  if (uploadButton) {
    uploadButton.addEventListener('click', async () => {
      const input = $('logo-file');
      const file = input.files && input.files[0];
      if (!file) return show(logoMessage, '未选择文件', true);
      if (file.size > MAX_BYTES) return show(logoMessage, '文件太大（最大 3 MB）', true);
      const body = new FormData();
      body.append('logo', file, file.name);
      uploadButton.disabled = true;
      try {
        const answer = await readAnswer(await fetch('/settings/upload-logo', { method: 'POST', body }));
        if (answer.ok) {
          showLogo(answer.logo);
          input.value = '';
          show(logoMessage, 'Logo 已更新', false);
        } else {
          show(logoMessage, answer.error || '操作失败', true);
        }
      } catch (error) {
        show(logoMessage, '网络错误', true);
      } finally {
        uploadButton.disabled = false;
      }
    });
  }

  if (removeButton) {
    removeButton.addEventListener('click', async () => {
      if (!window.confirm(t('确定删除 Logo？'))) return;
      try {
        const answer = await readAnswer(await fetch('/settings/remove-logo', { method: 'POST' }));
        if (answer.ok) {
          showLogo('');
          show(logoMessage, 'Logo 已删除', false);
        } else {
          show(logoMessage, answer.error || '操作失败', true);
        }
      } catch (error) {
        show(logoMessage, '网络错误', true);
      }
    });
  }

  const terminalsButton = $('terminals-save');
  const terminalsMessage = $('terminals-message');
  if (terminalsButton) {
    terminalsButton.addEventListener('click', async () => {
      const terminals = [];
      for (const row of document.querySelectorAll('tr[data-terminal-id]')) {
        // Read as the pages show amounts: "1,000" is a thousand, "12,5" twelve and a half.
        const text = row.querySelector('.terminal-cash').value.trim();
        const amount = text === '' ? null : window.lojix.parseMoney(text);
        if (text !== '' && amount === null) {
          return show(terminalsMessage, '请输入有效金额', true);
        }
        terminals.push({ id: Number(row.dataset.terminalId), opening_cash: amount === null ? '' : amount });
      }
      terminalsButton.disabled = true;
      try {
        const response = await fetch('/api/terminals/update', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ terminals }),
        });
        const answer = await readAnswer(response);
        show(terminalsMessage, answer.ok ? '已保存' : answer.error || '操作失败', !answer.ok);
      } catch (error) {
        show(terminalsMessage, '网络错误', true);
      } finally {
        terminalsButton.disabled = false;
      }
    });
  }
})();
