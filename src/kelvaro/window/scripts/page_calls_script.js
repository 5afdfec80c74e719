(function () {
  'use strict';
  var apply = Reflect.apply;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  EventTarget.prototype.addEventListener.call(document, 'kelvaro-page-calls', function (ev) {
    var d;
    try { d = apply(detailOf, ev, []); } catch (e) { return; }
    if (d === null || typeof d !== 'object') return;
    // f[i] is 0 where the call's function is that of the call before.
    var f = d.f, t = d.t, name;
    for (var i = 0; i < t.length; i++) {
      if (f[i] !== 0) name = f[i];
      try { if (window[name]) { window[name](t[i]); } } catch (e) {}
    }
  });
})();
