(function () {
  'use strict';
  // Page calls arrive as web messages from the program, one per batch:
  // {kelvaroCalls: <id>, f: [names], t: [texts]}. This document hands them to the page-calls
  // listener (PAGE_CALLS_SCRIPT) only when its own origin is the app origin, and answers every
  // batch, so that the program knows the page has taken it: {"kelvaroDone": <id>}, with
  // "origin" when the calls were refused. Everything used here is kept before the page's own
  // scripts run.
  var webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  var origin = self.origin, app = null;
  try { app = new URL(@ORIGIN@).origin; } catch (e) {}
  if (app === 'null') app = null;
  var apply = Reflect.apply, stringify = JSON.stringify, isArray = Array.isArray;
  var create = Object.create, hasOwn = Object.prototype.hasOwnProperty;
  var doc = document, Event_ = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var post = webview.postMessage, listenTo = webview.addEventListener;
  var dataOf = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data').get;
  var refused = origin === app ? '' : ',"origin":' + stringify(String(origin));
  apply(listenTo, webview, ['message', function (ev) {
    var d;
    try { d = apply(dataOf, ev, []); } catch (e) { return; }
    if (d === null || typeof d !== 'object' || !apply(hasOwn, d, ['kelvaroCalls']) ||
        typeof d.kelvaroCalls !== 'number') {
      return;
    }
    if (refused === '' && isArray(d.f) && isArray(d.t)) {
      // A dictionary without a prototype: the page's additions to Object.prototype are not
      // read as event options.
      var init = create(null);
      init.detail = {f: d.f, t: d.t};
      try { apply(dispatch, doc, [new Event_('kelvaro-page-calls', init)]); } catch (e) {}
    }
    apply(post, webview, ['{"kelvaroDone":' + d.kelvaroCalls + refused + '}']);
  }]);
})();
