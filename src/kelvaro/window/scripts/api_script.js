(function () {
  'use strict';
  var doc = document, apply = Reflect.apply, parse = JSON.parse, stringify = JSON.stringify;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listen = EventTarget.prototype.addEventListener;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  var Event_ = CustomEvent, Promise_ = Promise, Error_ = Error;
  var pending = Object.create(null);
  var nextId = 1;
  apply(listen, doc, ['kelvaro-api-response', function (ev) {
    var answer;
    try { answer = parse(apply(detailOf, ev, [])); } catch (e) { return; }
    var done = answer && pending[answer.id];
    if (!done) return;
    delete pending[answer.id];
    if (typeof answer.error === 'string') { done.reject(new Error_(answer.error)); return; }
    var value;
    try { value = parse(answer.answer); } catch (e) { done.reject(e); return; }
    done.resolve(value);
  }]);
  var api = {};
  var operations = @OPERATIONS@;
  for (var i = 0; i < operations.length; i++) {
    (function (op) {
      api[op] = function () {
        return new Promise_(function (resolve, reject) {
          var id = nextId++;
          pending[id] = {resolve: resolve, reject: reject};
          apply(dispatch, doc, [new Event_('kelvaro-api-request',
                                           {detail: stringify({id: id, op: op})})]);
        });
      };
    })(operations[i]);
  }
  window[@NAME@] = api;
})();
