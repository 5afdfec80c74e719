(function () {
  'use strict';
  if (location.protocol !== 'https:') return;
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.kelvaroLoopback;
  if (!handler) return;
  var doc = document;
  var token = handler.postMessage(JSON.stringify({hello: true})).then(function (text) {
    return JSON.parse(text).token;
  });
  function reply(text) {
    doc.dispatchEvent(new CustomEvent('kelvaro-loopback-response', {detail: text}));
  }
  doc.addEventListener('kelvaro-loopback-request', function (ev) {
    if (typeof ev.detail !== 'string') return;
    var request;
    try { request = JSON.parse(ev.detail); } catch (e) { return; }
    if (!request || typeof request.id !== 'number') return;
    var id = request.id;
    token.then(function (t) {
      request.token = t;
      // The document's own origin, as the engine would send it: "null" for a sandboxed one.
      request.origin = self.origin;
      return handler.postMessage(JSON.stringify(request));
    }).then(reply, function (e) {
      reply(JSON.stringify({id: id, error: String(e)}));
    });
  });
})();
