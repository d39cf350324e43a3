// The settings page's update card: check the update server, then download and install.
(function () {
  'use strict';
  const t = (text) => (window.lojix && typeof window.lojix.t === 'function' ? window.lojix.t(text) : text);
  const card = document.getElementById('update-card');
  if (!card) return;
  const checkButton = document.getElementById('update-check');
  const installButton = document.getElementById('update-install');
  const message = document.getElementById('update-message');
  const notes = document.getElementById('update-notes');

  // Server messages are a known text, or a known prefix ("检查更新失败: ") and a detail that is
  // translated when it is a known text too.
  function translate(text) {
    text = String(text || '');
    const at = text.indexOf(': ');
    if (at < 0) return t(text);
    return t(text.slice(0, at + 2)) + t(text.slice(at + 2));
  }

  function show(text, isError) {
    message.textContent = text;
    message.classList.toggle('bo-error', !!isError);
  }

  async function post(url) {
    const response = await fetch(url, { method: 'POST', credentials: 'same-origin' });
    try {
      return await response.json();
    } catch (error) {
      return { ok: false, error: t('操作失败') + ' (HTTP ' + response.status + ')' };
    }
  }

  checkButton.addEventListener('click', async () => {
    checkButton.disabled = true;
    installButton.hidden = true;
    notes.hidden = true;
    show(t('正在检查更新…'), false);
    try {
      const answer = await post('/api/update/check');
      if (!answer.ok) return show(translate(answer.error || '操作失败'), true);
      if (answer.has_update) {
        show(t('发现新版本') + ' ' + answer.latest + ' (' + t('当前版本') + ' ' + answer.current + ')', false);
        installButton.hidden = false;
      } else {
        show(t('已是最新版本') + ' (' + answer.current + ')', false);
      }
      if (answer.notes) {
        notes.textContent = translate(answer.notes);
        notes.hidden = false;
      }
    } catch (error) {
      show(t('网络错误'), true);
    } finally {
      checkButton.disabled = false;
    }
  });

  installButton.addEventListener('click', async () => {
    if (!window.confirm(t('下载并安装新版本？'))) return;
    installButton.disabled = true;
    checkButton.disabled = true;
    show(t('正在下载并校验安装包…'), false);
    try {
      const answer = await post('/api/update/download');
      show(translate(answer.message || answer.error || '操作失败'), !answer.ok);
      if (answer.ok) installButton.hidden = true;
    } catch (error) {
      show(t('网络错误'), true);
    } finally {
      installButton.disabled = false;
      checkButton.disabled = false;
    }
  });
})();
