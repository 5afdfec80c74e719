// The window shell on Linux: WebKitGTK 4.1 on GTK 3.
//
// Three things here are not plain WebKitGTK use:
// - Script evaluation from other threads goes through one queue bounded by bytes. The first
//   script queued schedules one idle drain on the GUI thread, which hands everything queued to
//   the engine as one evaluation; while that evaluation runs, new scripts gather for the next.
//   One engine call per script manages only a few ten thousand tiny scripts a second while the
//   UI and web processes grow by hundreds of MB; coalesced, memory stays flat. Scripts that
//   only call a page function with one text (the bridge's pushes) go as data to a function
//   that never changes, so the page compiles nothing per message.
// - Everything that must not depend on what the page did to its globals, or that pages must
//   not reach, runs in an isolated script world of the top frame, which page scripts and other
//   frames cannot enter: the page calls (their texts decoded and the page's origin checked
//   there, in the document that receives them), the script-callable object's handler and the
//   loopback route. The page's side of each is a user script that runs before the page's own
//   scripts and keeps the functions it needs; the two sides meet through DOM events of the top
//   frame's document.
// - Pages loaded over https cannot call http://127.0.0.1 ("requested insecure content"), and
//   WebKitGTK has no setting to allow it. A user script routes such fetch and XMLHttpRequest
//   calls through an isolated script world to a handler here, which hands them to the loopback
//   proxy (window/loopback_proxy.hpp): it performs them against the local server with the
//   page's real origin as Origin, so the server's origin check applies exactly as it would to a
//   direct request.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "kelvaro/config.hpp"
#include "kelvaro/json_text.hpp"
#include "kelvaro/platform/protect.hpp"
#include "kelvaro/platform/thread_name.hpp"
#include "kelvaro/platform/window.hpp"
#include "kelvaro/window/loopback_proxy.hpp"

namespace kelvaro::platform {
namespace json = boost::json;

namespace {

// ---- limits -------------------------------------------------------------------------------------

// Evaluations handed to the engine and not yet finished. The second lets the web process start
// on the next scripts while the answer of the first travels back, which it otherwise spends
// idle; more would only add to the delay of every message.
constexpr int EVAL_MAX_IN_FLIGHT = 2;
// What the engine compiles from an evaluated script lives outside its garbage collector's
// accounting, so a steady stream of distinct scripts alone never prompts a collection: with
// 5,000 distinct 300-byte scripts a second the web process grew by some 200 MB a minute before
// the next collection. Each evaluation therefore also allocates, and drops at once, a buffer of
// this many bytes per byte of its source, which the collector does count; with 4 the same
// stream stayed within 15 MB over a minute.
constexpr std::size_t GC_HINT_BYTES_PER_SOURCE_BYTE = 4;

// Names shared by the user scripts and the handlers below.
constexpr const char* API_HANDLER = "kelvaroApi";
constexpr const char* LOOPBACK_HANDLER = "kelvaroLoopback";
// The shell's isolated script world. Its handlers are reachable only from scripts of that
// world, and only the top frame runs any: page scripts and frames embedded in the page cannot
// post to them.
constexpr const char* SHELL_WORLD = "kelvaro";

// ---- user scripts -------------------------------------------------------------------------------

// Runs a batch of page calls (see as_page_call) in the shell's world, given as JSON arrays of
// the function names (f) and of the texts (t), and the app origin in the engine's form (o).
// The texts are decoded with this world's own JSON, which no page can replace, and handed to
// the page's side (PAGE_CALLS_SCRIPT) as strings, by an event of the same document: the origin
// is checked in the very document that receives them, so a batch that was queued while the
// app's page was showing cannot reach the page that replaced it. Answers true, or the page's
// origin when that is not the app origin. The body never changes, so the engine compiles it
// once.
constexpr std::string_view PAGE_CALLS_BODY =
    "if(self.origin!==o)return self.origin;"
    "document.dispatchEvent(new CustomEvent('kelvaro-page-calls',"
    "{detail:{f:JSON.parse(f),t:JSON.parse(t)}}));"
    "return true;";

// Page world, top frame, before the page's scripts: makes the calls that PAGE_CALLS_BODY
// hands over, each as its own script would (the lookup and the call inside their own try),
// with nothing but what it kept before the page could change it. The event's texts arrive as
// strings copied into this world.
constexpr std::string_view PAGE_CALLS_SCRIPT = R"JS((function () {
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
)JS";

// Page world, top frame, before the page's scripts: defines the script-callable object. Each
// operation asks the shell's world (API_WORLD_SCRIPT) by an event and resolves to the answer.
constexpr std::string_view API_SCRIPT = R"JS((function () {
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
)JS";

// Shell's world, top frame: answers the requests of API_SCRIPT through the native handler.
constexpr std::string_view API_WORLD_SCRIPT = R"JS((function () {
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
)JS";

// Shell's world, top frame: carries requests of the page's document to the native handler and
// the answers back. The page cannot reach this world; DOM events are the only way in, and they
// come from the top frame's own document. The token ties every request to the page load that
// this script started in, so a request still travelling after a navigation is refused rather
// than sent with the next page's origin.
constexpr std::string_view LOOPBACK_WORLD_SCRIPT = R"JS((function () {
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
)JS";

// Page world, top frame, pages loaded over https only: routes fetch and XMLHttpRequest calls
// aimed at the local server through the isolated world above. Pages loaded over http reach the
// server directly and keep the engine's own fetch and XMLHttpRequest.
constexpr std::string_view LOOPBACK_PAGE_SCRIPT = R"JS((function () {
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
)JS";

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string api_script(const ScriptObject& api) {
  json::array names;
  for (const auto& [name, op] : api.operations) names.emplace_back(name);
  std::string s = replace_all(std::string(API_SCRIPT), "@OPERATIONS@", json_text::write(names));
  return replace_all(std::move(s), "@NAME@", json_text::quote(api.name));
}

// ---- process-wide GTK state (GUI thread) --------------------------------------------------------

std::atomic<std::thread::id> gui_thread_id{};
bool gtk_ready = false;
int open_windows = 0;

struct TrustedCertificate {
  std::string pem;
  std::string host;
};
std::mutex trusted_mutex;
std::vector<TrustedCertificate> trusted_certificates;

bool on_gui_thread() { return std::this_thread::get_id() == gui_thread_id.load(); }

void ensure_gtk() {
  if (gtk_ready) {
    if (!on_gui_thread()) {
      throw std::logic_error("windows must be created on the thread that runs the GUI loop");
    }
    return;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    throw std::runtime_error(
        display != nullptr && *display != '\0'
            ? std::string("cannot open the display ") + display
            : std::string("cannot open a window: no display (DISPLAY is not set)"));
  }
  gtk_ready = true;
  gui_thread_id.store(std::this_thread::get_id());
}

// `origin` (scheme, "://", network location) as the engine serialises the origin of a page
// there, as in self.origin: lower case, no user information, no default port, the host in
// its ASCII form. Empty when it names no origin a page can have.
std::string engine_origin(const std::string& origin) {
  if (origin.empty()) return "";
  WebKitSecurityOrigin* parsed = webkit_security_origin_new_for_uri(origin.c_str());
  if (parsed == nullptr) return "";
  gchar* text = webkit_security_origin_to_string(parsed);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  webkit_security_origin_unref(parsed);
  return out == "null" ? "" : out;
}

// ---- messages from the page --------------------------------------------------------------------

// JSON text from the page; what is past the reader's limits is no usable message either (this
// runs in GTK callbacks, which no exception may leave).
std::optional<json::value> read_page_json(const char* text) {
  try {
    return json_text::parse(text != nullptr ? text : "");
  } catch (const json_text::JsonLimitExceeded&) {
    return std::nullopt;
  }
}

// ---- one window ---------------------------------------------------------------------------------

// A script that does nothing but call a page function with one text, in exactly the form
//   try{if(window.NAME){window.NAME("…");}}catch(e){}
// with one JSON string literal as the text (the form of the bridge's push scripts). It cannot
// fail, and it can run without compiling anything (see PAGE_CALLS_BODY).
struct PageCall {
  std::string function;
  std::string literal;  // the JSON string literal, as written in the script
};

bool is_identifier_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         (!first && c >= '0' && c <= '9');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `text` is one JSON string token and nothing else: quotation marks at both ends, no
// unescaped quotation mark or control character between them, only JSON's escapes. (The text
// is valid UTF-8 already.)
bool is_json_string_literal(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') continue;
    if (++i + 1 >= text.size()) return false;  // an escape needs more than the closing mark
    switch (text[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (i + 5 >= text.size()) return false;
        for (std::size_t k = 1; k <= 4; ++k) {
          if (!is_hex_digit(text[i + k])) return false;
        }
        i += 4;
        break;
      default:
        return false;
    }
  }
  return true;
}

std::optional<PageCall> as_page_call(std::string_view script) {
  constexpr std::string_view head = "try{if(window.";
  constexpr std::string_view middle = "){window.";
  constexpr std::string_view tail = ");}}catch(e){}";
  if (!script.starts_with(head) || !script.ends_with(tail)) return std::nullopt;
  std::string_view rest = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::size_t n = 0;
  while (n < rest.size() && is_identifier_char(rest[n], n == 0)) ++n;
  if (n == 0) return std::nullopt;
  const std::string_view name = rest.substr(0, n);
  rest.remove_prefix(n);
  if (!rest.starts_with(middle)) return std::nullopt;
  rest.remove_prefix(middle.size());
  if (!rest.starts_with(name) || rest.size() <= name.size() || rest[name.size()] != '(') {
    return std::nullopt;
  }
  rest.remove_prefix(name.size() + 1);
  // What is left must be exactly one JSON string literal; in a script it reads the same.
  if (!is_json_string_literal(rest)) return std::nullopt;
  return PageCall{std::string(name), std::string(rest)};
}

struct Pending {
  std::string script;
  ScriptFailed on_failed;
  std::optional<PageCall> call;  // the script, when it is a plain page call
  bool alone = false;            // evaluate by itself (it broke a combined evaluation once)
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(WindowProperties props)
      : props_(std::move(props)), page_call_origin_(engine_origin(props_.app_origin)) {}

  void realise(const GuiOptions& options);
  void enqueue(std::string script, ScriptFailed on_failed);
  void request_close();
  void destroy_now();
  void add_loaded_handler(std::function<void()> handler) {
    loaded_handlers_.push_back(std::move(handler));
  }
  bool realised() const { return window_ != nullptr; }

 private:
  struct EvalBatch {
    std::shared_ptr<Shell> shell;
    std::vector<Pending> items;
    bool calls = false;  // page calls, handed over as data (see as_page_call)
  };
  // The engine's side of one loopback request, until its reply is returned (GUI thread).
  struct LoopbackReply {
    LoopbackReply(WebKitScriptMessageReply* r, JSCValue* message)
        : reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
    ~LoopbackReply() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    LoopbackReply(const LoopbackReply&) = delete;
    LoopbackReply& operator=(const LoopbackReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
  };

  void schedule_drain();
  void drain();
  void finish_batch(EvalBatch* batch, JSCValue* value, GError* error);
  void fail_all(std::vector<Pending>& items, const std::string& why);

  static gboolean on_drain(gpointer data);
  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data);
  static void on_called(GObject* source, GAsyncResult* result, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  static gboolean on_api_message(WebKitUserContentManager* manager, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_loopback_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_loopback_done(gpointer data);
  static void reply_text(WebKitScriptMessageReply* reply, JSCValue* message,
                         const std::string& text);

  const WindowProperties props_;
  std::string user_agent_;
  std::vector<std::function<void()>> loaded_handlers_;  // GUI thread

  // GTK objects: GUI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // The app origin as the engine serialises origins (empty: none), which a page must have to
  // receive page calls.
  const std::string page_call_origin_;
  // Page loads committed so far (GUI thread): a loopback request is sent only if it comes from
  // the page of the last one.
  std::uint64_t page_token_ = 0;
  // Performs the loopback requests (set up by realise() when the window has a loopback port).
  std::unique_ptr<window::LoopbackProxy> loopback_;

  // The evaluation queue.
  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<Pending> queue_;
  std::size_t queued_bytes_ = 0;
  bool drain_scheduled_ = false;
  int in_flight_ = 0;   // evaluations handed to the engine and not finished
  bool ready_ = false;  // realised: the drain has a view to hand scripts to
  bool closed_ = false;
};

// Windows created but not yet shown by a GUI loop (GUI thread).
std::vector<std::shared_ptr<Shell>> unrealised;

void Shell::realise(const GuiOptions& options) {
  user_agent_ = options.user_agent;

  WebKitWebsiteDataManager* data = nullptr;
  if (options.private_mode) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    // The profile lives in the app-data folder beside the approval-key cache.
    const std::filesystem::path root = config::settings().CACHE_PATH.parent_path() / "WebView";
    const std::filesystem::path data_dir = root / "data";
    const std::filesystem::path cache_dir = root / "cache";
    // The profile holds the web app's login cookies: the user's alone. WebKit's processes make
    // its files with the process umask, which is left alone (downloads keep their usual mode);
    // folders of mode 0700 keep other users out of those files whatever their mode.
    for (const auto& dir : {root.parent_path(), root, data_dir, cache_dir}) make_private_dir(dir);
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                           "base-cache-directory", cache_dir.c_str(), nullptr);
    // WebKitGTK keeps cookies in memory unless told where to store them.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), (data_dir / "cookies.sqlite").c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  {
    std::lock_guard lock(trusted_mutex);
    for (const auto& t : trusted_certificates) {
      GError* error = nullptr;
      GTlsCertificate* cert = g_tls_certificate_new_from_pem(t.pem.c_str(), -1, &error);
      if (cert == nullptr) {
        std::string why = error != nullptr ? error->message : "unreadable certificate";
        g_clear_error(&error);
        throw std::runtime_error("cannot trust the test certificate: " + why);
      }
      webkit_web_context_allow_tls_certificate_for_host(context_, cert, t.host.c_str());
      g_object_unref(cert);
    }
  }

  content_ = webkit_user_content_manager_new();
  // Every script here goes to the top frame only, before the page's own scripts.
  auto add_script = [this](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  add_script(std::string(PAGE_CALLS_SCRIPT), nullptr);
  if (!props_.api.name.empty()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, API_HANDLER,
                                                                           SHELL_WORLD);
    g_signal_connect(content_, "script-message-with-reply-received::kelvaroApi",
                     G_CALLBACK(on_api_message), this);
    add_script(std::string(API_WORLD_SCRIPT), SHELL_WORLD);
    add_script(api_script(props_.api), nullptr);
  }
  if (props_.loopback_port > 0) {
    loopback_ = std::make_unique<window::LoopbackProxy>(
        window::LoopbackProxy::Options{props_.loopback_port, user_agent_});
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, LOOPBACK_HANDLER, SHELL_WORLD);
    g_signal_connect(content_, "script-message-with-reply-received::kelvaroLoopback",
                     G_CALLBACK(on_loopback_message), this);
    add_script(std::string(LOOPBACK_WORLD_SCRIPT), SHELL_WORLD);
    add_script(replace_all(std::string(LOOPBACK_PAGE_SCRIPT), "@PORT@",
                           std::to_string(props_.loopback_port)),
               nullptr);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (!user_agent_.empty()) webkit_settings_set_user_agent(settings, user_agent_.c_str());
  // A page restored from the back-forward cache would not run its document-start scripts
  // again, and its loopback token would belong to an earlier load; load it afresh instead.
  if (props_.loopback_port > 0) webkit_settings_set_enable_page_cache(settings, FALSE);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), props_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), props_.width, props_.height);
  GdkGeometry hints{};
  hints.min_width = props_.min_width;
  hints.min_height = props_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  ++open_windows;

  webkit_web_view_load_uri(view_, props_.url.c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));

  // Scripts handed over before the window existed.
  std::lock_guard lock(mutex_);
  ready_ = true;
  if (!queue_.empty() && !drain_scheduled_) {
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_drain,
                    new std::shared_ptr<Shell>(shared_from_this()),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Shell>*>(p); });
  }
}

void Shell::enqueue(std::string script, ScriptFailed on_failed) {
  // The engine takes UTF-8; bytes that are not would spoil every script evaluated with them.
  if (!json_text::is_valid_utf8(script)) script = json_text::repair_utf8(script);
  std::optional<PageCall> call = as_page_call(script);
  const std::size_t size = script.size();
  bool schedule = false;
  {
    std::unique_lock lock(mutex_);
    // The GUI thread never waits: it is the one that empties the queue.
    if (!on_gui_thread()) {
      space_.wait(lock, [&] {
        return closed_ || queue_.empty() || queued_bytes_ + size <= EVAL_QUEUE_MAX_BYTES;
      });
    }
    if (!closed_) {
      queue_.push_back(Pending{std::move(script), std::move(on_failed), std::move(call)});
      queued_bytes_ += size;
      if (!drain_scheduled_ && in_flight_ < EVAL_MAX_IN_FLIGHT && ready_) {
        drain_scheduled_ = true;
        schedule = true;
      }
      on_failed = nullptr;
    }
  }
  if (on_failed) {
    on_failed(std::make_exception_ptr(ScriptError("the window is closed")));
    return;
  }
  if (schedule) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_drain,
                    new std::shared_ptr<Shell>(shared_from_this()),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Shell>*>(p); });
  }
}

gboolean Shell::on_drain(gpointer data) {
  (*static_cast<std::shared_ptr<Shell>*>(data))->drain();
  return G_SOURCE_REMOVE;
}

void Shell::drain() {
  auto batch = std::make_unique<EvalBatch>();
  {
    std::lock_guard lock(mutex_);
    drain_scheduled_ = false;
    if (in_flight_ >= EVAL_MAX_IN_FLIGHT || queue_.empty() || view_ == nullptr) return;
    std::size_t taken = 0;
    auto take = [&] {
      taken += queue_.front().script.size();
      batch->items.push_back(std::move(queue_.front()));
      queue_.pop_front();
    };
    if (queue_.front().alone) {
      take();
    } else {
      // A run of page calls, or a run of other scripts: what waits at the front.
      batch->calls = queue_.front().call.has_value();
      while (!queue_.empty() && !queue_.front().alone &&
             queue_.front().call.has_value() == batch->calls) {
        take();
      }
    }
    queued_bytes_ -= taken;
    ++in_flight_;
  }
  space_.notify_all();
  batch->shell = shared_from_this();

  if (batch->calls) {
    // The texts travel as arguments of one function that never changes, so the engine compiles
    // nothing per message: the function and their names are all it sees.
    // Two texts hold the whole batch, JSON arrays of the function names and of the texts'
    // literals: the engine converts each argument on this thread, once per argument. They are
    // decoded in the shell's world (see PAGE_CALLS_BODY), never by the page's own JSON.
    std::size_t size = 2;
    for (const auto& item : batch->items) size += item.call->literal.size() + 1;
    std::string functions = "[";
    std::string texts;
    texts.reserve(size);
    texts += '[';
    for (const auto& item : batch->items) {
      if (texts.size() > 1) {
        functions += ',';
        texts += ',';
      }
      json_text::append_quoted(functions, item.call->function);
      texts += item.call->literal;
    }
    functions += ']';
    texts += ']';
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "f", g_variant_new_string(functions.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "t", g_variant_new_string(texts.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "o", g_variant_new_string(page_call_origin_.c_str()));
    // Held here: the engine reads the arguments but does not take the floating reference.
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(
        view_, PAGE_CALLS_BODY.data(), static_cast<gssize>(PAGE_CALLS_BODY.size()), args,
        SHELL_WORLD, nullptr, nullptr, on_called, batch.release());
    g_variant_unref(args);
    return;
  }

  // Each script in a block of its own, as one case of a switch: one that throws is reported
  // to its own caller, and the loop resumes at the next. One catch clause for the whole
  // evaluation: the engine spends several µs compiling each catch clause with a binding, which
  // one per script would make the dearest part of a small script. A block at the top level
  // rather than a function, so that the scripts' own var declarations still go to the page.
  std::size_t size = 256;
  for (const auto& item : batch->items) size += item.script.size() + 40;
  std::string source;
  source.reserve(size);
  source += "{let __kelvaroAt=0,__kelvaroFailed=[];for(;;){try{switch(__kelvaroAt){\n";
  for (std::size_t i = 0; i < batch->items.size(); ++i) {
    source += "case ";
    source += std::to_string(i);
    source += ":{";
    source += batch->items[i].script;
    source += "\n}__kelvaroAt=";
    source += std::to_string(i + 1);
    source += ";\n";
  }
  source +=
      "}break;}catch(e){let m;try{m=String(e);}catch{m='uncaught exception';}"
      "__kelvaroFailed.push(__kelvaroAt++,m);}}"
      "__kelvaroFailed.length?JSON.stringify(__kelvaroFailed):0}";
  // Tell the page's garbage collector about the compiled code it cannot see (see
  // GC_HINT_BYTES_PER_SOURCE_BYTE): a buffer of matching size, dropped at once.
  source.insert(0, "try{new ArrayBuffer(" +
                       std::to_string(GC_HINT_BYTES_PER_SOURCE_BYTE * source.size()) +
                       ");}catch{}\n");
  webkit_web_view_evaluate_javascript(view_, source.data(), static_cast<gssize>(source.size()),
                                      nullptr, nullptr, nullptr, on_evaluated, batch.release());
}

void Shell::on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalBatch> batch(static_cast<EvalBatch*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  batch->shell->finish_batch(batch.get(), value, error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
}

void Shell::on_called(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalBatch> batch(static_cast<EvalBatch*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  // The calls catch everything themselves; only a page that went away fails them, and a page
  // of another origin refuses them, answering its origin.
  if (value != nullptr && jsc_value_is_string(value)) {
    gchar* origin = jsc_value_to_string(value);
    const std::string why = std::string("the page's origin ") + (origin != nullptr ? origin : "") +
                            " is not the app origin";
    g_free(origin);
    for (auto& item : batch->items) {
      if (item.on_failed) item.on_failed(std::make_exception_ptr(ScriptRefused(why)));
    }
    batch->items.clear();
  }
  if (value != nullptr) g_object_unref(value);
  batch->shell->finish_batch(batch.get(), nullptr, error);
  g_clear_error(&error);
}

void Shell::finish_batch(EvalBatch* batch, JSCValue* value, GError* error) {
  if (error != nullptr) {
    const std::string why = error->message;
    // A script that cannot be parsed stops the whole combined evaluation before anything in it
    // ran: evaluate each of them alone, in the same order, ahead of everything queued since.
    std::unique_lock lock(mutex_);
    if (!closed_ && !batch->calls && batch->items.size() > 1 &&
        why.find("SyntaxError") != std::string::npos) {
      for (auto it = batch->items.rbegin(); it != batch->items.rend(); ++it) {
        it->alone = true;
        queued_bytes_ += it->script.size();
        queue_.push_front(std::move(*it));
      }
      batch->items.clear();
    } else {
      lock.unlock();
      fail_all(batch->items, why);
    }
  } else if (value != nullptr && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    const auto failures = read_page_json(text);
    g_free(text);
    if (failures && failures->is_array()) {
      const json::array& list = failures->get_array();
      for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        if (!list[i].is_int64() || !list[i + 1].is_string()) continue;
        const auto index = static_cast<std::size_t>(list[i].get_int64());
        if (index < batch->items.size() && batch->items[index].on_failed) {
          batch->items[index].on_failed(
              std::make_exception_ptr(ScriptError(std::string(list[i + 1].get_string()))));
        }
      }
    }
  }

  bool again = false;
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
    again = !queue_.empty() && !closed_;
  }
  if (again) drain();
}

void Shell::fail_all(std::vector<Pending>& items, const std::string& why) {
  for (auto& item : items) {
    if (item.on_failed) item.on_failed(std::make_exception_ptr(ScriptError(why)));
  }
  items.clear();
}

void Shell::request_close() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<Shell>*>(data))->destroy_now();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Shell>(shared_from_this()),
      [](gpointer p) { delete static_cast<std::shared_ptr<Shell>*>(p); });
}

void Shell::destroy_now() {
  if (window_ != nullptr) gtk_widget_destroy(window_);  // on_destroy does the rest
}

void Shell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  std::vector<Pending> dropped;
  {
    std::lock_guard lock(self->mutex_);
    self->closed_ = true;
    dropped.assign(std::make_move_iterator(self->queue_.begin()),
                   std::make_move_iterator(self->queue_.end()));
    self->queue_.clear();
    self->queued_bytes_ = 0;
  }
  self->space_.notify_all();
  self->fail_all(dropped, "the window is closed");

  if (self->content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(self->content_, self);
    g_object_unref(self->content_);
    self->content_ = nullptr;
  }
  if (self->context_ != nullptr) {
    g_object_unref(self->context_);
    self->context_ = nullptr;
  }
  self->view_ = nullptr;
  self->window_ = nullptr;
  if (--open_windows == 0) gtk_main_quit();
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    ++self->page_token_;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // A handler may subscribe another one; call the ones known now.
    const auto handlers = self->loaded_handlers_;
    for (const auto& handler : handlers) handler();
  }
}

void Shell::reply_text(WebKitScriptMessageReply* reply, JSCValue* message,
                       const std::string& text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean Shell::on_api_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (jsc_value_is_string(value)) {
    gchar* op = jsc_value_to_string(value);
    const std::string name = op != nullptr ? op : "";
    g_free(op);
    for (const auto& [op_name, operation] : self->props_.api.operations) {
      if (op_name != name) continue;
      try {
        reply_text(reply, value, json_text::write(operation()));
      } catch (const std::exception& e) {
        webkit_script_message_reply_return_error_message(reply, e.what());
      }
      return TRUE;
    }
  }
  webkit_script_message_reply_return_error_message(reply, "no such operation");
  return TRUE;
}

gboolean Shell::on_loopback_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  std::string message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = text != nullptr ? text : "";
    g_free(text);
  }
  auto pending = std::make_unique<LoopbackReply>(reply, value);
  const auto outcome = self->loopback_->handle(
      message, std::to_string(self->page_token_), [raw = pending.get()](std::string text) {
        raw->text = std::move(text);
        // Replies belong to the GUI thread.
        g_idle_add_full(G_PRIORITY_DEFAULT, on_loopback_done, raw, nullptr);
      });
  using Kind = window::LoopbackProxy::Outcome::Kind;
  if (outcome.kind == Kind::pending) {
    pending.release();  // on_loopback_done owns it now
  } else if (outcome.kind == Kind::invalid) {
    webkit_script_message_reply_return_error_message(reply, outcome.text.c_str());
  } else {
    reply_text(reply, value, outcome.text);
  }
  return TRUE;
}

gboolean Shell::on_loopback_done(gpointer data) {
  std::unique_ptr<LoopbackReply> done(static_cast<LoopbackReply*>(data));
  JSCValue* value = jsc_value_new_string(done->context, done->text.c_str());
  webkit_script_message_reply_return_value(done->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

// ---- the interface ------------------------------------------------------------------------------

class ShellWindow final : public Window {
 public:
  explicit ShellWindow(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  ~ShellWindow() override {
    std::erase(unrealised, shell_);
    if (on_gui_thread()) shell_->destroy_now();
  }
  void on_loaded(std::function<void()> handler) override {
    shell_->add_loaded_handler(std::move(handler));
  }
  void evaluate(std::string script, ScriptFailed on_failed) override {
    shell_->enqueue(std::move(script), std::move(on_failed));
  }
  void close() override { shell_->request_close(); }

 private:
  std::shared_ptr<Shell> shell_;
};

}  // namespace

std::unique_ptr<Window> create_window(const WindowProperties& props) {
  ensure_gtk();
  auto shell = std::make_shared<Shell>(props);
  unrealised.push_back(shell);
  return std::make_unique<ShellWindow>(std::move(shell));
}

void run_gui_loop(const GuiOptions& options) {
  if (options.engine == Engine::webview2) {
    throw std::runtime_error("Microsoft Edge WebView2 is not available on this platform");
  }
  ensure_gtk();
  auto shells = std::move(unrealised);
  unrealised.clear();
  for (const auto& shell : shells) shell->realise(options);
  if (open_windows > 0) gtk_main();
}

void trust_certificate_for_testing(const std::string& certificate_pem, const std::string& host) {
  std::lock_guard lock(trusted_mutex);
  trusted_certificates.push_back({certificate_pem, host});
}

}  // namespace kelvaro::platform
