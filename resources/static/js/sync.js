// The settings page's hub sync card: shows the saved configuration and what was delivered, saves
// the configuration and runs a pass at once.
(function () {
  'use strict';
  const t = (text) => (window.lojix && typeof window.lojix.t === 'function' ? window.lojix.t(text) : text);
  const $ = (id) => document.getElementById(id);
  const card = $('sync-card');
  if (!card) return;

  // Messages that carry a detail after a fixed beginning: the beginning is translated, the detail kept.
  const PREFIXES = ['已同步', '无法连接服务器', '同步异常', '未知的数据表', '数据格式错误', '单次推送行数过多'];
  function translate(message) {
    const text = String(message == null ? '' : message);
    const whole = t(text);
    if (whole !== text) return whole;
    for (const prefix of PREFIXES) {
      if (text.startsWith(prefix)) return t(prefix) + text.slice(prefix.length);
    }
    return text;
  }

  const message = $('sync-message');
  function show(text, isError) {
    message.textContent = translate(text);
    message.classList.toggle('bo-error', !!isError);
  }

  async function call(url, body) {
    const init = { method: body === undefined ? 'GET' : 'POST', credentials: 'same-origin', headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await fetch(url, init);
    try {
      return await response.json();
    } catch (error) {
      return { ok: false, error: '操作失败' };
    }
  }

  const key = $('sync-key');
  function fill(status) {
    const config = status.config || {};
    $('sync-enabled').checked = config.enabled === true;
    $('sync-server').value = config.server || '';
    $('sync-machine').value = config.machine_id || '';
    $('sync-interval').value = config.interval ? String(config.interval) : '';
    key.value = '';
    key.placeholder = status.license_key_set ? t('已保存，留空则不修改') : t('未设置');
    const state = status.state || {};
    for (const cell of card.querySelectorAll('td[data-table]')) cell.textContent = String(state[cell.dataset.table] || 0);
  }

  async function refresh() {
    try {
      const status = await call('/api/sync/status');
      if (status.ok) fill(status);
    } catch (error) {
      show('网络错误', true);
    }
  }

  $('sync-save').addEventListener('click', async () => {
    const interval = $('sync-interval').value.trim();
    if (interval !== '' && !/^\d+$/.test(interval)) return show('同步间隔必须是整数秒', true);
    const button = $('sync-save');
    button.disabled = true;
    try {
      const answer = await call('/api/sync/config', {
        enabled: $('sync-enabled').checked,
        server: $('sync-server').value,
        license_key: key.value,
        machine_id: $('sync-machine').value,
        interval: interval,
      });
      if (answer.ok) {
        show('同步设置已保存', false);
        await refresh();
      } else {
        show(answer.error || '操作失败', true);
      }
    } catch (error) {
      show('网络错误', true);
    } finally {
      button.disabled = false;
    }
  });

  $('sync-now').addEventListener('click', async () => {
    const button = $('sync-now');
    button.disabled = true;
    show('正在同步…', false);
    try {
      const answer = await call('/api/sync/now', {});
      show(answer.message || answer.error || '操作失败', !answer.ok);
      await refresh();
    } catch (error) {
      show('网络错误', true);
    } finally {
      button.disabled = false;
    }
  });

  refresh();
})();
