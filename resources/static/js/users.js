// The user page: the permission editor follows the chosen role while no custom set is ticked,
// marks the role's default keys, and can save the permissions alone.
(function () {
  'use strict';
  const t = (text) => (window.lojix && typeof window.lojix.t === 'function' ? window.lojix.t(text) : text);
  const tablesElement = document.getElementById('users-tables');
  const tables = tablesElement ? JSON.parse(tablesElement.textContent || '{}') : {};
  const roleDefaults = tables.role_defaults || {};

  function refresh(form, resetToDefaults) {
    const role = form.querySelector('.perm-role').value;
    const custom = form.querySelector('.perm-custom').checked;
    const defaults = roleDefaults[role] || [];
    const isAdmin = role === 'admin';
    const note = form.querySelector('.perm-admin-note');
    if (note) note.hidden = !isAdmin;
    for (const item of form.querySelectorAll('.perm-item')) {
      const key = item.dataset.key;
      const box = item.querySelector('input');
      const isDefault = defaults.includes(key);
      item.classList.toggle('perm-default', isDefault);
      if (!custom || resetToDefaults) box.checked = isDefault;
      box.disabled = !custom;
    }
  }

  for (const form of document.querySelectorAll('.perm-form')) {
    const role = form.querySelector('.perm-role');
    const custom = form.querySelector('.perm-custom');
    if (!role || !custom) continue;
    role.addEventListener('change', () => refresh(form, false));
    custom.addEventListener('change', () => refresh(form, !custom.checked));
    refresh(form, false);

    const saveOnly = form.querySelector('.perm-save-only');
    if (saveOnly) {
      saveOnly.addEventListener('click', async () => {
        const message = form.querySelector('.bo-message');
        const body = new URLSearchParams();
        body.append('action', 'perms');
        body.append('user_id', form.elements.user_id.value);
        if (custom.checked) {
          body.append('custom_perms', '1');
          for (const box of form.querySelectorAll('input[name="perms"]:checked')) body.append('perms', box.value);
        }
        try {
          const response = await fetch('/users', { method: 'POST', body });
          const answer = await response.json();
          message.textContent = t(answer.ok ? '权限已保存' : answer.error || '操作失败');
        } catch (error) {
          message.textContent = t('操作失败');
        }
      });
    }
  }

  for (const button of document.querySelectorAll('.account-toggle')) {
    button.addEventListener('click', () => {
      const row = document.getElementById(button.dataset.target);
      if (row) row.hidden = !row.hidden;
    });
  }
})();
