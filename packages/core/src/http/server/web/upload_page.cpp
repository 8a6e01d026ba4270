/*
 * Holds the browser upload page as one constant string and hands it out through a single function.
 * The page's script stays busy until its translations arrive, then takes files from the picker or
 * from a drop. It first posts the names, sizes and types of the files, and the answer gives a
 * session id and a token for each accepted file. The accepted files then go up one at a time, each
 * request starting when the one before it has returned 200. A 401 answer to the first post asks
 * for a PIN and repeats that post with the same files.
 */
#include "http/server/web/pages.hpp"

namespace quillvane::http::server::web {

namespace {

// Every text from the server or from a file name is inserted as a text
// node, never as markup.
constexpr std::string_view kUploadPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallowmere</title>
<style>
body {
  margin: 0;
  padding: 32px 16px;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  text-align: center;
  color: #1A1A1A;
  background: #FFFFFF;
}
h1 { margin: 0 0 24px; font-size: 32px; }
.notice { color: #C62828; }
#drop-zone {
  margin: 0 auto;
  max-width: 560px;
  padding: 40px 16px;
  border: 2px dashed transparent;
  border-radius: 12px;
  box-sizing: border-box;
}
#drop-zone.dragging {
  border-color: #0142DA;
  background: #E8F0FF;
}
#upload-button {
  padding: 12px 32px;
  border: none;
  border-radius: 8px;
  background: #0142DA;
  color: #FFFFFF;
  font: inherit;
  font-size: 18px;
  cursor: pointer;
}
#upload-button:hover, #upload-button:focus { background: #0035B1; }
#upload-button[hidden] { display: none; }
#hint { margin: 16px 0 0; color: #757575; }
#status { margin: 16px 0; font-size: 18px; }
#status.error { color: #C62828; }
#picker { display: none; }
</style>
</head>
<body>
<h1>Tallowmere</h1>
<noscript><p class="notice">Tallowmere requires JavaScript, which is currently disabled. Please enable it and try again.</p></noscript>
<div id="drop-zone">
  <button id="upload-button" type="button">Upload</button>
  <input id="picker" type="file" multiple>
  <p id="hint">Place items to share.</p>
</div>
<div id="status"></div>
<script>
(function () {
  var texts = null;
  var pin = null;
  var pinPrompts = 0;
  var busy = true;  // until the texts are loaded
  var dragDepth = 0;

  var zone = document.getElementById('drop-zone');
  var button = document.getElementById('upload-button');
  var picker = document.getElementById('picker');
  var hint = document.getElementById('hint');
  var statusLine = document.getElementById('status');

  function showStatus(message, isError) {
    statusLine.className = isError ? 'error' : '';
    statusLine.textContent = message;
  }

  function text(key) {
    var value = texts ? texts[key] : null;
    return typeof value === 'string' ? value : '';
  }

  function queryParam(name) {
    var search = window.location.search;
    if (!search || search.length < 2) {
      return null;
    }
    var found = null;
    var pairs = search.substring(1).split('&');
    for (var i = 0; i < pairs.length; i++) {
      if (pairs[i] === '') {
        continue;
      }
      var eq = pairs[i].indexOf('=');
      var key = eq < 0 ? pairs[i] : pairs[i].substring(0, eq);
      var value = eq < 0 ? '' : pairs[i].substring(eq + 1);
      if (decodePart(key) === name) {
        found = decodePart(value);
      }
    }
    return found;
  }

  function decodePart(part) {
    try {
      return decodeURIComponent(part.replace(/\+/g, ' '));
    } catch (e) {
      return part;
    }
  }

  function randomHex(digits) {
    var out = '';
    var bytes = null;
    if (window.crypto && window.crypto.getRandomValues) {
      bytes = new Uint8Array(digits / 2);
      window.crypto.getRandomValues(bytes);
    }
    for (var i = 0; i < digits / 2; i++) {
      var b = bytes ? bytes[i] : Math.floor(Math.random() * 256);
      out += (b < 16 ? '0' : '') + b.toString(16);
    }
    return out;
  }

  // Made once per browser tab.
  function fingerprint() {
    var stored = null;
    try {
      stored = window.sessionStorage.getItem('fingerprint');
    } catch (e) {
      stored = null;
    }
    if (stored) {
      return stored;
    }
    var made = 'web-' + randomHex(32);
    try {
      window.sessionStorage.setItem('fingerprint', made);
    } catch (e) {
    }
    return made;
  }

  function request(method, url, body, done) {
    var xhr = new XMLHttpRequest();
    xhr.open(method, url, true);
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) {
        return;
      }
      xhr.onreadystatechange = null;
      done(xhr.status, xhr.responseText);
    };
    if (typeof body === 'string') {
      xhr.setRequestHeader('Content-Type', 'application/json');
    }
    xhr.send(body);
  }

  function withQuery(path, pairs) {
    var parts = [];
    for (var i = 0; i < pairs.length; i++) {
      parts.push(encodeURIComponent(pairs[i][0]) + '=' + encodeURIComponent(pairs[i][1]));
    }
    return parts.length > 0 ? path + '?' + parts.join('&') : path;
  }

  function askPin() {
    var message = text('enterPin');
    pinPrompts++;
    if (pinPrompts > 1) {
      message += '\n' + text('invalidPin');
    }
    var typed = window.prompt(message, '');
    if (typed === null || typed === '') {
      showStatus(text('invalidPin'), true);
      return null;
    }
    return typed;
  }

  function finish() {
    busy = false;
    button.hidden = false;
  }

  function prepareUpload(files) {
    var offered = {};
    for (var i = 0; i < files.length; i++) {
      var id = String(i);
      offered[id] = {
        id: id,
        fileName: files[i].name,
        size: files[i].size,
        fileType: files[i].type ? files[i].type : 'application/octet-stream'
      };
    }
    var body = JSON.stringify({
      info: {
        alias: 'Web Browser',
        version: '2.1',
        deviceType: 'web',
        fingerprint: fingerprint(),
        port: 0,
        protocol: window.location.protocol === 'https:' ? 'https' : 'http',
        download: false
      },
      files: offered
    });
    var query = pin !== null ? [['pin', pin]] : [];
    showStatus(text('waiting'), false);
    request('POST', withQuery('/api/quillvane/v2/prepare-upload', query), body, function (status, answer) {
      if (status === 200) {
        var parsed = null;
        try {
          parsed = JSON.parse(answer);
        } catch (e) {
          parsed = null;
        }
        if (!parsed || typeof parsed.sessionId !== 'string' || !parsed.files) {
          showStatus('Error: ' + status, true);
          finish();
          return;
        }
        uploadAll(files, parsed.sessionId, parsed.files);
      } else if (status === 204) {
        showStatus(text('uploadRejected'), true);
        finish();
      } else if (status === 401) {
        var typed = askPin();
        if (typed === null) {
          finish();
          return;
        }
        pin = typed;
        prepareUpload(files);
      } else if (status === 403) {
        showStatus(text('uploadRejected'), true);
        finish();
      } else if (status === 409) {
        showStatus(text('busy'), true);
        finish();
      } else if (status === 429) {
        showStatus(text('tooManyAttempts'), true);
        finish();
      } else {
        showStatus('Error: ' + status, true);
        finish();
      }
    });
  }

  function uploadAll(files, sessionId, tokens) {
    var queue = [];
    for (var i = 0; i < files.length; i++) {
      var id = String(i);
      if (Object.prototype.hasOwnProperty.call(tokens, id)) {
        queue.push({ id: id, file: files[i], token: String(tokens[id]) });
      }
    }
    var done = 0;
    var progress = function () {
      showStatus(done + '/' + queue.length + ' file(s)', false);
    };
    var next = function () {
      if (done >= queue.length) {
        finish();
        return;
      }
      var item = queue[done];
      var url = withQuery('/api/quillvane/v2/upload',
                          [['sessionId', sessionId], ['fileId', item.id], ['token', item.token]]);
      request('POST', url, item.file, function (status) {
        if (status !== 200) {
          showStatus(status === 0 ? 'Error' : 'Error: ' + status, true);
          finish();
          return;
        }
        done++;
        progress();
        next();
      });
    };
    progress();
    next();
  }

  function choose(files) {
    if (busy || !files || files.length === 0) {
      return;
    }
    busy = true;
    button.hidden = true;
    prepareUpload(files);
  }

  // The dropped files without folders.
  function droppedFiles(transfer) {
    var out = [];
    var i;
    if (transfer.items && transfer.items.length > 0 && transfer.items[0].webkitGetAsEntry) {
      for (i = 0; i < transfer.items.length; i++) {
        var item = transfer.items[i];
        if (item.kind !== 'file') {
          continue;
        }
        var entry = item.webkitGetAsEntry();
        if (entry && entry.isDirectory) {
          continue;
        }
        var file = item.getAsFile();
        if (file) {
          out.push(file);
        }
      }
      return out;
    }
    for (i = 0; i < transfer.files.length; i++) {
      out.push(transfer.files[i]);
    }
    return out;
  }

  function hasFiles(event) {
    var types = event.dataTransfer ? event.dataTransfer.types : null;
    if (!types) {
      return false;
    }
    for (var i = 0; i < types.length; i++) {
      if (types[i] === 'Files') {
        return true;
      }
    }
    return false;
  }

  button.addEventListener('click', function () {
    if (!busy) {
      picker.click();
    }
  });
  picker.addEventListener('change', function () {
    var files = [];
    for (var i = 0; i < picker.files.length; i++) {
      files.push(picker.files[i]);
    }
    picker.value = '';
    choose(files);
  });
  document.addEventListener('dragenter', function (event) {
    if (!hasFiles(event)) {
      return;
    }
    event.preventDefault();
    dragDepth++;
    zone.className = 'dragging';
  });
  document.addEventListener('dragover', function (event) {
    if (!hasFiles(event)) {
      return;
    }
    event.preventDefault();
    event.dataTransfer.dropEffect = busy ? 'none' : 'copy';
  });
  document.addEventListener('dragleave', function () {
    dragDepth = dragDepth > 0 ? dragDepth - 1 : 0;
    if (dragDepth === 0) {
      zone.className = '';
    }
  });
  document.addEventListener('drop', function (event) {
    event.preventDefault();
    dragDepth = 0;
    zone.className = '';
    if (event.dataTransfer) {
      choose(droppedFiles(event.dataTransfer));
    }
  });

  pin = queryParam('pin');
  request('GET', '/i18n.json', null, function (status, body) {
    if (status !== 200) {
      window.alert('Could not load translations. Please reload the page to try again.');
      return;
    }
    try {
      texts = JSON.parse(body);
    } catch (e) {
      texts = null;
    }
    if (!texts || typeof texts !== 'object') {
      texts = null;
      window.alert('Could not parse translations. Please reload the page to try again.');
      return;
    }
    hint.textContent = text('dropHint');
    busy = false;
  });
})();
</script>
</body>
</html>
)page";

}  // namespace

// The view points at a literal with static storage, so it stays valid for the whole run and a call
// copies nothing. Nothing is filled in on the way out: the script takes the PIN from the page's
// own query string and the texts from a separate request. File ids are positions in the chosen
// list, and the server's answer must use them as keys. With three files offered as 0, 1 and 2 and
// tokens returned for 0 and 2, the script uploads two files and counts from 0/2 to 2/2. An edit to
// the page must not contain the raw string's closing delimiter.
std::string_view builtin_upload_page() { return kUploadPage; }

}  // namespace quillvane::http::server::web
