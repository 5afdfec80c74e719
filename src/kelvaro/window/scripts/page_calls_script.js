(function () {
  'use strict';
  var apply = Reflect.apply;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  EventTarget.prototype.addEventListener.call(document, 'kelvaro-page-calls', function (ev) {
    var d;
    try { d = apply(detailOf, ev, []); } catch (e) { return; }
    if (d === null || typeof d !== 'object') return;
    var f = d.f, t = d.t;
    for (var i = 0; i < t.length; i++) {
      try { if (window[f[i]]) { window[f[i]](t[i]); } } catch (e) {}
    }
  });
})();
