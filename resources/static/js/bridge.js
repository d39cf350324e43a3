// Hands a file (name + standard base64 content) to the user. Inside the Lojix desktop window the
// window's bridge writes it to data/efatura and opens it; in a plain browser it becomes an ordinary
// download. Resolves with the saved path (window) or null (download); rejects with an Error whose
// message is the bridge's "ERROR: …" text when saving failed.
(function () {
  function bridge() {
    return window.lojix_bridge || (window.lojix && window.lojix.save_and_open ? window.lojix : null);
  }

  function download(name, base64) {
    var bytes = atob(base64 || '');
    var buffer = new Uint8Array(bytes.length);
    for (var i = 0; i < bytes.length; i++) buffer[i] = bytes.charCodeAt(i);
    var url = URL.createObjectURL(new Blob([buffer], {type: 'application/octet-stream'}));
    var link = document.createElement('a');
    link.href = url;
    link.download = String(name || '').split('/').pop() || 'export.bin';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
  }

  window.lojix_save = function (name, base64) {
    var native = bridge();
    if (native) {
      return Promise.resolve(native.save_and_open(name, base64)).then(function (result) {
        if (typeof result === 'string' && result.indexOf('ERROR: ') === 0) throw new Error(result);
        return result;
      });
    }
    return new Promise(function (resolve) {
      download(name, base64);
      resolve(null);
    });
  };

  // Shows the folder the window saves into; false in a plain browser, which has no such folder.
  window.lojix_open_folder = function () {
    var native = bridge();
    return native ? Promise.resolve(native.open_folder()) : Promise.resolve(false);
  };
})();
