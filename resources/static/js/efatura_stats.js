// The e-Fatura statistics page: credentials (save, test), the documents of a period read back
// month by month with a progress bar, their totals by type, the list, and its CSV and PDF.
(function () {
  'use strict';
  const t = (text) => window.lojix.t(text);
  const $ = (id) => document.getElementById(id);
  const query = $('ef-query');
  const credentials = $('ef-credentials');

  let fetched = null;  // {direction, date_start, date_end, items, total_count}

  // An endpoint's refusal in the page's language; "登录失败: " carries the sign-in's own message.
  function refusal(error) {
    const raw = error && error.data && typeof error.data.error === 'string' ? error.data.error : null;
    const prefix = '登录失败: ';
    if (raw && raw.startsWith(prefix)) return t(prefix) + t(raw.slice(prefix.length));
    return error.message;
  }

  function say(element, text, isError) {
    element.textContent = text;
    element.classList.toggle('bo-error', !!isError);
  }

  // Whole or 2-decimal amounts with "," between thousands, in every language.
  function grouped(value, decimals) {
    const fixed = Math.abs(value).toFixed(decimals);
    const [whole, fraction] = fixed.split('.');
    const body = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    return (value < 0 && Number(fixed) !== 0 ? '-' : '') + body + (fraction ? '.' + fraction : '');
  }
  function amount(document, member) {
    const value = Number(document[member] == null ? 0 : document[member]);
    return Number.isFinite(value) ? value : 0;
  }
  const text = (value) => (value == null ? '' : String(value));

  // The period cut into calendar months, so that a long period shows its progress.
  function months(start, end) {
    const parts = [];
    let from = start;
    while (from <= end) {
      const [y, m] = from.split('-').map(Number);
      const last = new Date(Date.UTC(y, m, 0)).getUTCDate();
      const monthEnd = `${y}-${String(m).padStart(2, '0')}-${String(last).padStart(2, '0')}`;
      const to = monthEnd < end ? monthEnd : end;
      parts.push([from, to]);
      const next = new Date(Date.UTC(y, m, 1));
      from = next.toISOString().slice(0, 10);
    }
    return parts;
  }

  function values() {
    const form = query.elements;
    return {
      direction: form.direction.value,
      date_start: form.date_start.value,
      date_end: form.date_end.value,
      doc_types: form.doc_types.value.trim(),
    };
  }

  function progress(done, total, received) {
    $('ef-progress').hidden = false;
    $('ef-progress-bar').max = total;
    $('ef-progress-bar').value = done;
    $('ef-progress-text').textContent = `${t('正在读取')} ${done} / ${total} · ${t('已收到')} ${received} ${t('条')}`;
  }

  function cell(row, value, numeric) {
    const td = row.insertCell();
    td.textContent = value;
    if (numeric) td.className = 'num';
    return td;
  }

  function show(result) {
    const issued = result.direction === 'E';
    let sumAmount = 0;
    let sumTax = 0;
    const byType = new Map();
    const rows = document.createDocumentFragment();
    result.items.forEach((document_, index) => {
      const a = amount(document_, 'PayableAmount');
      const x = amount(document_, 'TaxTotalAmount');
      sumAmount += a;
      sumTax += x;
      const type = text(document_.DocumentTypeCode);
      const entry = byType.get(type) || { count: 0, amount: 0, tax: 0 };
      entry.count += 1;
      entry.amount += a;
      entry.tax += x;
      byType.set(type, entry);
      const row = document.createElement('tr');
      cell(row, String(index + 1), true);
      cell(row, type);
      cell(row, text(document_.DocumentNumber));
      cell(row, text(document_.Serie));
      cell(row, text(issued ? document_.ReceiverName : document_.EmitterName));
      cell(row, text(issued ? document_.ReceiverTaxId : document_.EmitterTaxId));
      cell(row, grouped(a, 2), true);
      cell(row, grouped(x, 2), true);
      cell(row, text(document_.IssueDateTime).slice(0, 16));
      cell(row, text(document_.SoftwareCode));
      rows.appendChild(row);
    });
    $('ef-items').replaceChildren(rows);
    const types = document.createDocumentFragment();
    [...byType.keys()].sort().forEach((type) => {
      const entry = byType.get(type);
      const row = document.createElement('tr');
      cell(row, type || '—');
      cell(row, String(entry.count), true);
      cell(row, grouped(entry.amount, 2), true);
      cell(row, grouped(entry.tax, 2), true);
      types.appendChild(row);
    });
    $('ef-by-type').replaceChildren(types);
    $('ef-count').textContent = String(result.items.length);
    $('ef-amount').textContent = grouped(sumAmount, 2) + ' CVE';
    $('ef-tax').textContent = grouped(sumTax, 2) + ' CVE';
    $('ef-net').textContent = grouped(sumAmount - sumTax, 2) + ' CVE';
    $('ef-results').hidden = false;
    $('ef-csv').disabled = false;
  }

  query.addEventListener('submit', async (event) => {
    event.preventDefault();
    const message = $('ef-query-message');
    const wanted = values();
    if (!wanted.date_start || !wanted.date_end) {
      say(message, t('请选择起始和结束日期'), true);
      return;
    }
    const parts = wanted.date_start <= wanted.date_end ? months(wanted.date_start, wanted.date_end) : [[wanted.date_start, wanted.date_end]];
    const button = $('ef-fetch');
    button.disabled = true;
    say(message, '');
    const items = [];
    let totalCount = 0;
    try {
      progress(0, parts.length, 0);
      for (let i = 0; i < parts.length; i++) {
        const answer = await window.lojix.api('/api/efatura/fetch', {
          direction: wanted.direction, date_start: parts[i][0], date_end: parts[i][1], doc_types: wanted.doc_types,
        }, { quiet: true });
        for (const item of answer.items || []) items.push(item);
        totalCount += Number(answer.total_count) || 0;
        progress(i + 1, parts.length, items.length);
      }
      fetched = { ...wanted, items, total_count: totalCount };
      show(fetched);
      say(message, `${t('已读取')} ${items.length} ${t('条')}`);
    } catch (error) {
      say(message, refusal(error), true);
    } finally {
      button.disabled = false;
    }
  });

  $('ef-pdf').addEventListener('click', async () => {
    const message = $('ef-query-message');
    const wanted = values();
    const button = $('ef-pdf');
    button.disabled = true;
    say(message, t('正在生成 PDF…'));
    try {
      const answer = await window.lojix.api('/api/efatura/export-pdf', {
        direction: wanted.direction, date_start: wanted.date_start, date_end: wanted.date_end,
      }, { quiet: true });
      const saved = await window.lojix_save(answer.filename, answer.base64);
      say(message, saved ? `${t('已保存')}: ${saved}` : `${t('已下载')}: ${answer.filename}`);
    } catch (error) {
      say(message, refusal(error), true);
    } finally {
      button.disabled = false;
    }
  });

  // The fetched list as CSV with the sheet's column labels.
  $('ef-csv').addEventListener('click', async () => {
    if (!fetched) return;
    const issued = fetched.direction === 'E';
    const quote = (value) => {
      const s = text(value);
      return /[",\n\r]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
    };
    const lines = [['#', '类型', '编号', '系列', '对方', 'NIF', '金额(CVE)', '税额(CVE)', '开票时间', '软件'].join(',')];
    fetched.items.forEach((d, index) => {
      lines.push([index + 1, d.DocumentTypeCode, d.DocumentNumber, d.Serie,
        issued ? d.ReceiverName : d.EmitterName, issued ? d.ReceiverTaxId : d.EmitterTaxId,
        amount(d, 'PayableAmount'), amount(d, 'TaxTotalAmount'), text(d.IssueDateTime).slice(0, 16), d.SoftwareCode]
        .map(quote).join(','));
    });
    const bytes = new TextEncoder().encode('\ufeff' + lines.join('\r\n') + '\r\n');
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    const name = `Efatura_${issued ? 'Vendas' : 'Compras'}_${fetched.date_start}_${fetched.date_end}.csv`;
    const message = $('ef-query-message');
    try {
      const saved = await window.lojix_save(name, btoa(binary));
      say(message, saved ? `${t('已保存')}: ${saved}` : `${t('已下载')}: ${name}`);
    } catch (error) {
      say(message, refusal(error), true);
    }
  });

  function typedCredentials() {
    return { login: credentials.elements.login.value.trim(), password: credentials.elements.password.value };
  }

  $('ef-save').addEventListener('click', async () => {
    const message = $('ef-connection-message');
    try {
      const answer = await window.lojix.api('/api/efatura/config', typedCredentials(), { quiet: true });
      credentials.elements.password.value = '';
      const notice = $('ef-not-configured');
      if (notice) notice.hidden = true;
      say(message, t(answer.message));
    } catch (error) {
      say(message, refusal(error), true);
    }
  });

  $('ef-test').addEventListener('click', async () => {
    const message = $('ef-connection-message');
    const button = $('ef-test');
    button.disabled = true;
    say(message, t('正在连接 e-Fatura…'));
    try {
      const answer = await window.lojix.api('/api/efatura/test', typedCredentials(), { quiet: true });
      say(message, t(answer.message), !answer.ok);
    } catch (error) {
      say(message, refusal(error), true);
    } finally {
      button.disabled = false;
    }
  });
})();
