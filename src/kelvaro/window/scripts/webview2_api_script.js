(function () {
  'use strict';
  var webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  var apply = Reflect.apply, stringify = JSON.stringify, doc = document, Event_ = CustomEvent;
  var post = webview.postMessage, listenTo = webview.addEventListener;
  var listen = EventTarget.prototype.addEventListener;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var dataOf = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data').get;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  apply(listenTo, webview, ['message', function (ev) {
    var answer;
    try { answer = apply(dataOf, ev, []); } catch (e) { return; }
    if (answer === null || typeof answer !== 'object' || typeof answer.id !== 'number') return;
    apply(dispatch, doc, [new Event_('kelvaro-api-response', {detail: stringify(answer)})]);
  }]);
  apply(listen, doc, ['kelvaro-api-request', function (ev) {
    var request;
    try { request = apply(detailOf, ev, []); } catch (e) { return; }
    if (typeof request === 'string') apply(post, webview, [request]);
  }]);
})();
