(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.kelvaroApi;
  if (!handler) return;
  var doc = document;
  function reply(answer) {
    doc.dispatchEvent(new CustomEvent('kelvaro-api-response', {detail: JSON.stringify(answer)}));
  }
  doc.addEventListener('kelvaro-api-request', function (ev) {
    if (typeof ev.detail !== 'string') return;
    var request;
    try { request = JSON.parse(ev.detail); } catch (e) { return; }
    if (!request || typeof request.id !== 'number' || typeof request.op !== 'string') return;
    var id = request.id;
    handler.postMessage(request.op).then(function (text) {
      reply({id: id, answer: text});
    }, function (e) {
      reply({id: id, error: String(e && e.message || e)});
    });
  });
})();
