/*
 * Holds the built-in download page as one string. Its script first reads a PIN from the page's
 * query and loads /i18n.json, since later messages need those texts. It then posts to
 * prepare-download with the PIN and any session id kept in sessionStorage. A 200 answer is drawn
 * as links to the download route; 401 prompts for a PIN and posts again, while 403, 429 and other
 * codes end in a status message. The texts, the PIN and the prompt count are shared by the
 * script's functions.
 */
#include "http/server/web/pages.hpp"

namespace quillvane::http::server::web {

namespace {

// The script stays within what very old browsers run (down to Internet
// Explorer 8): no modern syntax, XMLHttpRequest, the query parsed by hand,
// and every text from the server inserted as a text node, never as markup.
constexpr std::string_view kDownloadPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="X-UA-Compatible" content="IE=edge">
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
#status { margin: 16px 0; font-size: 18px; }
#status.error { color: #C62828; }
.notice { color: #C62828; }
#files { margin: 0 auto; max-width: 640px; }
ul.file-list { list-style: none; margin: 0; padding: 0; }
ul.file-list li { margin: 8px 0; }
div.single-file { margin: 0 auto; width: 280px; max-width: 100%; }
a.file {
  display: block;
  padding: 12px 16px;
  border-radius: 8px;
  background: #0142DA;
  color: #FFFFFF;
  text-decoration: none;
  text-align: left;
  word-wrap: break-word;
}
a.file:hover, a.file:focus { background: #0035B1; }
div.single-file a.file { text-align: center; }
.file-index { font-weight: bold; margin-right: 8px; }
.file-size { display: block; font-size: 14px; opacity: 0.85; }
</style>
</head>
<body>
<h1>Tallowmere</h1>
<noscript><p class="notice">Tallowmere requires JavaScript, which is currently disabled. Please enable it and try again.</p></noscript>
<div id="status"></div>
<div id="files"></div>
<script type="text/javascript">
(function () {
  var texts = null;
  var pin = null;
  var pinPrompts = 0;

  function byId(id) {
    return document.getElementById(id);
  }

  function clearNode(node) {
    while (node.firstChild) {
      node.removeChild(node.firstChild);
    }
  }

  function showStatus(message, isError) {
    var status = byId('status');
    clearNode(status);
    status.className = isError ? 'error' : '';
    status.appendChild(document.createTextNode(message));
  }

  function text(key) {
    var value = texts ? texts[key] : null;
    return typeof value === 'string' ? value : '';
  }

  function decodePart(part) {
    try {
      return decodeURIComponent(part.replace(/\+/g, ' '));
    } catch (e) {
      return part;
    }
  }

  // The last value of the parameter in the page's own query, or null.
  function queryParam(name) {
    var search = window.location.search;
    var found = null;
    if (!search || search.length < 2) {
      return null;
    }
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

  function storageGet(key) {
    try {
      return window.sessionStorage ? window.sessionStorage.getItem(key) : null;
    } catch (e) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      if (window.sessionStorage) {
        window.sessionStorage.setItem(key, value);
      }
    } catch (e) {
    }
  }

  function request(method, url, done) {
    var xhr = new XMLHttpRequest();
    xhr.open(method, url, true);
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) {
        return;
      }
      xhr.onreadystatechange = function () {};
      done(xhr.status, xhr.responseText);
    };
    xhr.send(null);
  }

  function formatSize(bytes) {
    var units = [' KB', ' MB', ' GB'];
    var value = bytes / 1024;
    var unit = 0;
    if (bytes < 1024) {
      return bytes + ' B';
    }
    while (value >= 1024 && unit < units.length - 1) {
      value = value / 1024;
      unit++;
    }
    return value.toFixed(1) + units[unit];
  }

  // The typed PIN, or null when the prompt was left empty or cancelled.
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

  function span(className, content) {
    var node = document.createElement('span');
    node.className = className;
    node.appendChild(document.createTextNode(content));
    return node;
  }

  function fileLink(sessionId, fileId, position, file) {
    var link = document.createElement('a');
    link.className = 'file';
    link.href = '/api/quillvane/v2/download?sessionId=' + encodeURIComponent(sessionId) +
        '&fileId=' + encodeURIComponent(fileId);
    link.appendChild(span('file-index', String(position)));
    link.appendChild(span('file-name', String(file.fileName)));
    link.appendChild(span('file-size', formatSize(Number(file.size))));
    return link;
  }

  function showFiles(body) {
    var answer = null;
    try {
      answer = JSON.parse(body);
    } catch (e) {
      answer = null;
    }
    if (!answer || typeof answer !== 'object' || !answer.files || typeof answer.sessionId !== 'string') {
      showStatus('Error: 200', true);
      return;
    }
    storageSet('sessionId', answer.sessionId);
    var ids = [];
    for (var id in answer.files) {
      if (Object.prototype.hasOwnProperty.call(answer.files, id)) {
        ids.push(id);
      }
    }
    showStatus(text('files') + ' (' + ids.length + ')', false);
    var container = byId('files');
    clearNode(container);
    if (ids.length === 1) {
      var box = document.createElement('div');
      box.className = 'single-file';
      box.appendChild(fileLink(answer.sessionId, ids[0], 1, answer.files[ids[0]]));
      container.appendChild(box);
      return;
    }
    var list = document.createElement('ul');
    list.className = 'file-list';
    for (var i = 0; i < ids.length; i++) {
      var item = document.createElement('li');
      item.appendChild(fileLink(answer.sessionId, ids[i], i + 1, answer.files[ids[i]]));
      list.appendChild(item);
    }
    container.appendChild(list);
  }

  function prepareDownload() {
    var query = [];
    var sessionId = storageGet('sessionId');
    showStatus(text('waiting'), false);
    if (sessionId) {
      query.push('sessionId=' + encodeURIComponent(sessionId));
    }
    if (pin !== null) {
      query.push('pin=' + encodeURIComponent(pin));
    }
    var url = '/api/quillvane/v2/prepare-download' + (query.length > 0 ? '?' + query.join('&') : '');
    request('POST', url, function (status, body) {
      if (status === 200) {
        showFiles(body);
      } else if (status === 401) {
        var typed = askPin();
        if (typed !== null) {
          pin = typed;
          prepareDownload();
        }
      } else if (status === 403) {
        showStatus(text('rejected'), true);
      } else if (status === 429) {
        showStatus(text('tooManyAttempts'), true);
      } else {
        showStatus('Error: ' + status, true);
      }
    });
  }

  function start() {
    pin = queryParam('pin');
    request('GET', '/i18n.json', function (status, body) {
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
      prepareDownload();
    });
  }

  start();
})();
</script>
</body>
</html>
)page";

}  // namespace

// The view points at static storage and stays valid for the whole run. When editing the page, keep
// its routes, query names and JSON keys in step with the handlers. The stored session id lets a
// reload skip the question while the server still accepts it. The first PIN prompt is plain, later
// ones add the invalid-PIN text, and cancelling stops the retries. Sizes divide by 1024 and stop
// at GB: 1023 shows as "1023 B", 1536 as "1.5 KB", and 2048 GB stays "2048.0 GB". A repeated query
// parameter takes its last value.
std::string_view builtin_download_page() { return kDownloadPage; }

}  // namespace quillvane::http::server::web
