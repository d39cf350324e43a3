// Files and documents handed to the user. Inside the Lojix desktop window the window's bridge
// writes them on this machine and opens them with the system's programs; in a plain browser a
// file becomes an ordinary download and a document opens in a new tab.
//
//   lojix_save(name, base64)      a file for data/efatura (the e-Fatura export folder); resolves
//                                 with the saved path (window) or null (download); rejects with
//                                 an Error whose message is the bridge's "ERROR: …" text
//   lojix_open_folder()           shows that folder; false in a plain browser
//   lojix_open_document(url)      a document of this server (a sale's PDF, a list export):
//                                 in the window saved into data/documents and opened in the
//                                 system's viewer (a page that is not a file opens in the window
//                                 itself); in a browser a new tab. Resolves with the saved path,
//                                 true (shown otherwise) or rejects with an Error.
//
// In the window, links with target="_blank" and window.open() of this server's addresses go
// through lojix_open_document: the window opens no second window, it would ignore them.
(function () {
  'use strict';
  // A page that loads this script a second time keeps the first (one click, one document).
  if (typeof window.lojix_open_document === 'function') return;

  function bridge() {
    return window.lojix_bridge || (window.lojix && window.lojix.save_and_open ? window.lojix : null);
  }

  function download(name, base64) {
    const bytes = atob(base64 || '');
    const buffer = new Uint8Array(bytes.length);
    for (let i = 0; i < bytes.length; i++) buffer[i] = bytes.charCodeAt(i);
    const url = URL.createObjectURL(new Blob([buffer], { type: 'application/octet-stream' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = String(name || '').split('/').pop() || 'export.bin';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  function checked(result) {
    if (typeof result === 'string' && result.indexOf('ERROR: ') === 0) throw new Error(result);
    return result;
  }

  window.lojix_save = async function (name, base64) {
    const native = bridge();
    if (native) return checked(await native.save_and_open(name, base64));
    download(name, base64);
    return null;
  };

  window.lojix_open_folder = async function () {
    const native = bridge();
    return native ? native.open_folder() : false;
  };

  function toBase64(buffer) {
    const bytes = new Uint8Array(buffer);
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  }

  // The download name the server gave, else the address's last part.
  function fileName(response, url) {
    const disposition = response.headers.get('Content-Disposition') || '';
    const quoted = /filename\*=UTF-8''([^;]+)/i.exec(disposition) || /filename="?([^";]+)"?/i.exec(disposition);
    let name = '';
    if (quoted) {
      try { name = decodeURIComponent(quoted[1]); } catch (e) { name = quoted[1]; }
    }
    if (!name) name = decodeURIComponent(new URL(url).pathname.split('/').pop() || 'documento');
    const type = response.headers.get('Content-Type') || '';
    if (type.indexOf('pdf') !== -1 && !/\.pdf$/i.test(name)) name += '.pdf';
    return name.split('/').pop();
  }

  function sameServer(url) {
    try { return new URL(url, location.href).origin === location.origin; } catch (e) { return false; }
  }

  window.lojix_open_document = async function (address) {
    const url = new URL(address, location.href).href;
    const native = bridge();
    if (!native) {
      window.open(url, '_blank', 'noopener');
      return true;
    }
    const response = await fetch(url, { credentials: 'same-origin' });
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const type = response.headers.get('Content-Type') || '';
    const disposition = response.headers.get('Content-Disposition') || '';
    if (type.indexOf('text/html') === 0 && disposition.indexOf('attachment') === -1) {
      // A page: it opens in the window, and the window's Back key leads back.
      location.assign(url);
      return true;
    }
    const base64 = toBase64(await response.arrayBuffer());
    const name = fileName(response, url);
    // Windows of an older launcher only know the export folder.
    const save = native.open_document ? native.open_document : native.save_and_open;
    return checked(await save(name, base64));
  };

  if (!bridge()) return;

  function failed(error) {
    const message = error && error.message ? error.message : String(error);
    if (window.lojix && typeof window.lojix.toast === 'function') window.lojix.toast(message, 'error');
  }

  document.addEventListener('click', (event) => {
    const link = event.target.closest && event.target.closest('a[target="_blank"][href]');
    if (!link || event.defaultPrevented || !sameServer(link.href)) return;
    event.preventDefault();
    window.lojix_open_document(link.href).catch(failed);
  });

  const openWindow = window.open;
  window.open = function (address, target, features) {
    if (address && sameServer(address)) {
      window.lojix_open_document(address).catch(failed);
      return null;
    }
    return openWindow.call(window, address, target, features);
  };
})();
