(function () {
  'use strict';
  if (location.protocol !== 'https:') return;
  var PORT = '@PORT@';
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var pending = new Map();
  var nextId = 1;

  function loopbackUrl(input) {
    var url;
    try { url = new URL(String(input), doc.baseURI); } catch (e) { return null; }
    if (url.protocol !== 'http:' || (url.port || '80') !== PORT) return null;
    if (url.hostname !== '127.0.0.1' && url.hostname !== 'localhost') return null;
    return url;
  }
  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }
  function fromBase64(text) {
    var s = atob(text || '');
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  listen.call(doc, 'kelvaro-loopback-response', function (ev) {
    var answer;
    try { answer = JSON.parse(ev.detail); } catch (e) { return; }
    var done = answer && pending.get(answer.id);
    if (done) { pending.delete(answer.id); done(answer); }
  });
  // Sends a Request's method, headers and body; resolves to {status, statusText, headers, body}
  // or {error}.
  function exchange(req, url) {
    return req.arrayBuffer().then(function (buffer) {
      var headers = [];
      req.headers.forEach(function (value, name) { headers.push([name, value]); });
      return new Promise(function (resolve) {
        var id = nextId++;
        pending.set(id, resolve);
        dispatch.call(doc, new CustomEvent('kelvaro-loopback-request', {detail: JSON.stringify({
          id: id, method: req.method, target: url.pathname + url.search, headers: headers,
          body: toBase64(new Uint8Array(buffer))})}));
      });
    });
  }
  function hasNoBody(status, method) {
    return method === 'HEAD' || status === 204 || status === 205 || status === 304;
  }

  var nativeFetch = window.fetch;
  window.fetch = function fetch(input, init) {
    var url = loopbackUrl(input instanceof Request ? input.url : input);
    if (!url) return nativeFetch.apply(this, arguments);
    var req;
    try { req = new Request(input, init); } catch (e) { return Promise.reject(e); }
    var signal = req.signal;
    var aborted = function () { return new DOMException('Fetch is aborted', 'AbortError'); };
    if (signal.aborted) return Promise.reject(aborted());
    return new Promise(function (resolve, reject) {
      signal.addEventListener('abort', function () { reject(aborted()); });
      exchange(req, url).then(function (answer) {
        if (answer.error || !(answer.status >= 200 && answer.status <= 599)) {
          reject(new TypeError('Load failed'));
          return;
        }
        var body = hasNoBody(answer.status, req.method) ? null : fromBase64(answer.body);
        resolve(new Response(body, {status: answer.status, statusText: answer.statusText,
                                    headers: answer.headers}));
      }, function () { reject(new TypeError('Load failed')); });
    });
  };

  var XHR = window.XMLHttpRequest;
  if (!XHR) return;
  var proto = XHR.prototype;
  var nativeOpen = proto.open, nativeSend = proto.send, nativeSetHeader = proto.setRequestHeader,
      nativeAbort = proto.abort, nativeGetHeader = proto.getResponseHeader,
      nativeAllHeaders = proto.getAllResponseHeaders;
  var states = new WeakMap();
  var SHADOWED = ['readyState', 'status', 'statusText', 'responseText', 'response',
                  'responseURL', 'responseXML'];
  var STANDARD_METHODS = ['DELETE', 'GET', 'HEAD', 'OPTIONS', 'POST', 'PUT'];

  function invalidState() {
    return new DOMException('The object is in an invalid state.', 'InvalidStateError');
  }
  function fire(xhr, type, size) {
    var ev = size === undefined ? new Event(type)
        : new ProgressEvent(type, {lengthComputable: size > 0, loaded: size, total: size});
    dispatch.call(xhr, ev);
  }
  function shadow(xhr, s) {
    SHADOWED.forEach(function (name) {
      Object.defineProperty(xhr, name, {configurable: true, enumerable: true,
                                        get: function () { return s[name]; }});
    });
  }
  function unshadow(xhr) { SHADOWED.forEach(function (name) { delete xhr[name]; }); }
  function emptyResponse(xhr) {
    return xhr.responseType === '' || xhr.responseType === 'text' ? '' : null;
  }
  // Ends a request without an answer: 'error', 'timeout' or 'abort'.
  function fail(xhr, s, type) {
    if (s.done) return;
    s.done = true;
    s.readyState = 4; s.status = 0; s.statusText = ''; s.responseText = '';
    s.response = emptyResponse(xhr);
    fire(xhr, 'readystatechange');
    fire(xhr, type, 0);
    fire(xhr, 'loadend', 0);
  }
  function headerOf(s, name) {
    var values = [];
    s.answerHeaders.forEach(function (h) { if (h[0].toLowerCase() === name) values.push(h[1]); });
    return values.length ? values.join(', ') : null;
  }
  function decode(xhr, s, bytes) {
    var type = xhr.responseType;
    var text = (type === '' || type === 'text' || type === 'json')
        ? new TextDecoder().decode(bytes) : '';
    s.responseText = text;
    if (type === '' || type === 'text') s.response = text;
    else if (type === 'json') {
      try { s.response = JSON.parse(text); } catch (e) { s.response = null; }
    } else if (type === 'arraybuffer') s.response = bytes.buffer;
    else if (type === 'blob') s.response = new Blob([bytes], {type: headerOf(s, 'content-type') || ''});
    else s.response = null;
  }

  proto.open = function open(method, url, async) {
    var old = states.get(this);
    if (old) { old.done = true; states.delete(this); unshadow(this); }
    var target = loopbackUrl(url);
    if (!target || (arguments.length > 2 && !async)) return nativeOpen.apply(this, arguments);
    var upper = String(method).toUpperCase();
    var s = {method: STANDARD_METHODS.indexOf(upper) >= 0 ? upper : String(method), url: target,
             headers: [], sent: false, done: false, answerHeaders: [], readyState: 1, status: 0,
             statusText: '', responseText: '', response: '', responseURL: '', responseXML: null};
    states.set(this, s);
    shadow(this, s);
    fire(this, 'readystatechange');
  };
  proto.setRequestHeader = function setRequestHeader(name, value) {
    var s = states.get(this);
    if (!s) return nativeSetHeader.apply(this, arguments);
    if (s.readyState !== 1 || s.sent) throw invalidState();
    s.headers.push([String(name), String(value)]);
  };
  proto.send = function send(body) {
    var s = states.get(this);
    if (!s) return nativeSend.apply(this, arguments);
    if (s.readyState !== 1 || s.sent) throw invalidState();
    s.sent = true;
    var xhr = this;
    var init = {method: s.method, headers: s.headers};
    if (body !== undefined && body !== null && s.method !== 'GET' && s.method !== 'HEAD') {
      init.body = (typeof Document !== 'undefined' && body instanceof Document)
          ? new XMLSerializer().serializeToString(body) : body;
    }
    var req;
    try { req = new Request(s.url.href, init); } catch (e) {
      setTimeout(function () { fail(xhr, s, 'error'); }, 0);
      return;
    }
    fire(xhr, 'loadstart', 0);
    var timer = xhr.timeout > 0 ? setTimeout(function () { fail(xhr, s, 'timeout'); }, xhr.timeout) : 0;
    exchange(req, s.url).then(function (answer) {
      clearTimeout(timer);
      if (s.done) return;
      if (answer.error) { fail(xhr, s, 'error'); return; }
      var bytes = fromBase64(answer.body);
      s.status = answer.status; s.statusText = answer.statusText;
      s.answerHeaders = answer.headers || []; s.responseURL = s.url.href;
      s.readyState = 2; fire(xhr, 'readystatechange');
      if (s.done) return;
      s.readyState = 3; fire(xhr, 'readystatechange');
      fire(xhr, 'progress', bytes.length);
      if (s.done) return;
      decode(xhr, s, bytes);
      s.done = true;
      s.readyState = 4; fire(xhr, 'readystatechange');
      fire(xhr, 'load', bytes.length);
      fire(xhr, 'loadend', bytes.length);
    }, function () { clearTimeout(timer); fail(xhr, s, 'error'); });
  };
  proto.abort = function abort() {
    var s = states.get(this);
    if (!s) return nativeAbort.apply(this, arguments);
    if (s.sent && !s.done) fail(this, s, 'abort');
    s.done = true;
    if (s.readyState === 4) { s.readyState = 0; s.status = 0; s.response = emptyResponse(this); }
  };
  proto.getResponseHeader = function getResponseHeader(name) {
    var s = states.get(this);
    if (!s) return nativeGetHeader.apply(this, arguments);
    if (s.readyState < 2 || s.status === 0) return null;
    return headerOf(s, String(name).toLowerCase());
  };
  proto.getAllResponseHeaders = function getAllResponseHeaders() {
    var s = states.get(this);
    if (!s) return nativeAllHeaders.apply(this, arguments);
    if (s.readyState < 2 || s.status === 0) return '';
    return s.answerHeaders.map(function (h) { return h[0].toLowerCase() + ': ' + h[1] + '\r\n'; })
        .sort().join('');
  };
})();
