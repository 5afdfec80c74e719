(function () {
  'use strict';
  var origin = self.origin, app = null;
  try { app = new URL(@ORIGIN@).origin; } catch (e) {}
  if (app === 'null') app = null;
  var apply = Reflect.apply, dispatch = EventTarget.prototype.dispatchEvent;
  var Event_ = CustomEvent, doc = document;
  Object.defineProperty(window, '__kelvaroPageCalls', {value: function (f, t) {
    if (origin !== app) return origin;
    apply(dispatch, doc, [new Event_('kelvaro-page-calls', {detail: {f: f, t: t}})]);
    return true;
  }});
})();
