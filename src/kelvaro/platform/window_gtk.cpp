// The window shell on Linux: WebKitGTK 4.1 on GTK 3. The backend of platform::Window; what is
// not WebKit-specific lives in src/kelvaro/window/ (the evaluation queue, page calls, the page
// scripts) and is shared with the other backends.
//
// What is WebKit-specific here:
// - The evaluation queue's engine (window::EvalEngine): drains run as idle sources of the GTK
//   main loop; combined scripts go through webkit_web_view_evaluate_javascript, runs of page
//   calls through webkit_web_view_call_async_javascript_function in the shell's world; their
//   JSC answers become the queue's outcomes.
// - Everything that must not depend on what the page did to its globals, or that pages must
//   not reach, runs in an isolated script world of the top frame, which page scripts and other
//   frames cannot enter: the page calls (their texts decoded and the page's origin checked
//   there, in the document that receives them), the script-callable object's handler and the
//   loopback route. The page's side of each is a user script that runs before the page's own
//   scripts and keeps the functions it needs; the two sides meet through DOM events of the top
//   frame's document.
// - Pages loaded over https cannot call http://127.0.0.1 ("requested insecure content"), and
//   WebKitGTK has no setting to allow it. A user script routes such fetch and XMLHttpRequest
//   calls through an isolated script world to a handler here, which performs them against the
//   local server with the page's real origin as Origin, so the server's origin check applies
//   exactly as it would to a direct request.
//
// Threading: GTK objects belong to the GUI thread (the one that created the first window). A
// Shell is owned through shared_ptr; everything that runs later on the GUI thread
// (Shell::post_to_gui, the engine's async callbacks) holds a reference of its own, so a Shell
// outlives the Window that handed it out for as long as work for it is pending.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "kelvaro/http_server.hpp"
#include "kelvaro/json_text.hpp"
#include "kelvaro/platform/protect.hpp"
#include "kelvaro/platform/thread_name.hpp"
#include "kelvaro/platform/window.hpp"
#include "kelvaro/window/eval_queue.hpp"
#include "kelvaro/window/page_scripts.hpp"

namespace kelvaro::platform {
namespace json = boost::json;
namespace scripts = window::scripts;

namespace {

// ---- limits -------------------------------------------------------------------------------------

// What the engine compiles from an evaluated script lives outside its garbage collector's
// accounting, so a steady stream of distinct scripts alone never prompts a collection: with
// 5,000 distinct 300-byte scripts a second the web process grew by some 200 MB a minute before
// the next collection. Each evaluation therefore also allocates, and drops at once, a buffer of
// this many bytes per byte of its source, which the collector does count; with 4 the same
// stream stayed within 15 MB over a minute.
constexpr std::size_t GC_HINT_BYTES_PER_SOURCE_BYTE = 4;

// Loopback requests in flight at once per window; more fail like a refused connection. A page
// needs a handful (the connect route holds one for up to 14 s); each costs a thread.
constexpr int LOOPBACK_MAX_IN_FLIGHT = 32;
// A loopback request that gets no answer for this long fails. The slowest route (issue) waits
// for two outside servers with their own time-outs of 20 s and less.
constexpr int LOOPBACK_TIMEOUT_SEC = 120;
// The local server refuses larger bodies (http::MAX_BODY_BYTES); refuse them before sending.
constexpr std::size_t LOOPBACK_MAX_BODY_BYTES = http::MAX_BODY_BYTES;
// The local server's answers are small JSON objects; anything far larger is not one of them.
constexpr std::size_t LOOPBACK_MAX_ANSWER_BYTES = 16 * 1024 * 1024;
// Request targets and header lists beyond these are no request of the page's bridge.
constexpr std::size_t LOOPBACK_MAX_TARGET_BYTES = 8 * 1024;
constexpr std::size_t LOOPBACK_MAX_HEADERS = 64;

// Names shared by the user scripts and the handlers below.
constexpr const char* API_HANDLER = "kelvaroApi";
constexpr const char* LOOPBACK_HANDLER = "kelvaroLoopback";
// The shell's isolated script world. Its handlers are reachable only from scripts of that
// world, and only the top frame runs any: page scripts and frames embedded in the page cannot
// post to them.
constexpr const char* SHELL_WORLD = "kelvaro";

// ---- user scripts -------------------------------------------------------------------------------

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
  std::string s =
      replace_all(std::string(scripts::API_SCRIPT), "@OPERATIONS@", json_text::write(names));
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

// ---- loopback requests --------------------------------------------------------------------------

struct LoopbackRequest {
  std::int64_t id = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string origin;
  std::string user_agent;
  int port = 0;
};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Visible ASCII, blanks and tabs: nothing that could end a header line.
bool is_header_value(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

bool is_request_target(std::string_view s) {
  if (s.empty() || s.front() != '/' || s.size() > LOOPBACK_MAX_TARGET_BYTES) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

// JSON text from the page; what is past the reader's limits is no usable message either (this
// runs in GTK callbacks, which no exception may leave).
std::optional<json::value> read_page_json(const char* text) {
  try {
    return json_text::parse(text != nullptr ? text : "");
  } catch (const json_text::JsonLimitExceeded&) {
    return std::nullopt;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Headers that the engine sets itself and a page cannot set: the native side writes its own.
bool is_forbidden_request_header(const std::string& name) {
  static const char* const forbidden[] = {"accept-charset",
                                          "accept-encoding",
                                          "access-control-request-headers",
                                          "access-control-request-method",
                                          "connection",
                                          "content-length",
                                          "cookie",
                                          "cookie2",
                                          "date",
                                          "dnt",
                                          "expect",
                                          "host",
                                          "keep-alive",
                                          "origin",
                                          "referer",
                                          "te",
                                          "trailer",
                                          "transfer-encoding",
                                          "upgrade",
                                          "user-agent",
                                          "via"};
  for (const char* f : forbidden) {
    if (name == f) return true;
  }
  return name.rfind("proxy-", 0) == 0 || name.rfind("sec-", 0) == 0;
}

// Response headers a cross-origin page may read without Access-Control-Expose-Headers.
bool is_safelisted_response_header(const std::string& name) {
  return name == "cache-control" || name == "content-language" || name == "content-length" ||
         name == "content-type" || name == "expires" || name == "last-modified" || name == "pragma";
}

std::string base64_encode(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

std::string base64_decode(const std::string& text) {
  gsize n = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &n);
  std::string out(reinterpret_cast<const char*>(bytes), n);
  g_free(bytes);
  return out;
}

class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Performs one request against the local server and answers the JSON text that the page's
// script expects: {id, status, statusText, headers, body} or {id, error}. Blocking; runs on a
// worker thread of its own.
std::string perform_loopback(const LoopbackRequest& req) {
  json::object answer{{"id", req.id}};
  auto fail = [&](const std::string& why) {
    answer["error"] = why;
    return json_text::write(answer);
  };

  SocketFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(std::string("socket: ") + std::strerror(errno));
  timeval tv{};
  tv.tv_sec = LOOPBACK_TIMEOUT_SEC;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(req.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }

  std::string out;
  out.reserve(512 + req.body.size());
  out += req.method + " " + req.target + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1:" + std::to_string(req.port) + "\r\n";
  out += "Origin: " + req.origin + "\r\n";
  if (!req.user_agent.empty()) out += "User-Agent: " + req.user_agent + "\r\n";
  bool has_accept = false;
  for (const auto& [name, value] : req.headers) {
    if (lower(name) == "accept") has_accept = true;
    out += name + ": " + value + "\r\n";
  }
  if (!has_accept) out += "Accept: */*\r\n";
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += req.body;
  for (std::size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(sock.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string("send: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }

  std::string in;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("recv: ") + std::strerror(errno));
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (in.size() > LOOPBACK_MAX_ANSWER_BYTES) return fail("answer too large");
  }

  const std::size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return fail("incomplete answer");
  const std::string_view head(in.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return fail("bad answer");
  const std::size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > status_line.size()) return fail("bad answer");
  int status = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return fail("bad answer");
    status = status * 10 + (c - '0');
  }
  std::string reason;
  if (sp + 4 < status_line.size()) reason = std::string(status_line.substr(sp + 5));

  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::size_t> content_length;
  std::string allow_origin;
  bool has_allow_origin = false;
  std::vector<std::string> exposed;
  bool expose_all = false;
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const std::string key = lower(name);
    if (key == "content-length") {
      std::size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return fail("bad answer");
        n = n * 10 + static_cast<std::size_t>(c - '0');
        if (n > LOOPBACK_MAX_ANSWER_BYTES) return fail("answer too large");
      }
      content_length = n;
    } else if (key == "transfer-encoding") {
      return fail("unexpected transfer encoding");
    } else if (key == "access-control-allow-origin" && !has_allow_origin) {
      has_allow_origin = true;
      allow_origin = std::string(value);
    } else if (key == "access-control-expose-headers") {
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item == "*") expose_all = true;
        if (!item.empty()) exposed.push_back(lower(item));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    headers.emplace_back(std::move(name), json_text::repair_utf8(value));
  }

  std::string_view body(in);
  body.remove_prefix(head_end + 4);
  if (content_length) {
    if (body.size() < *content_length) return fail("answer cut short");
    body = body.substr(0, *content_length);
  }

  // The engine would refuse a cross-origin answer that does not name the page's origin (or
  // "*"); the page then sees a network error, never the answer.
  if (!has_allow_origin || (allow_origin != "*" && allow_origin != req.origin)) {
    return fail("the local server did not allow the origin " + req.origin);
  }

  json::array visible;
  for (const auto& [name, value] : headers) {
    const std::string key = lower(name);
    const bool listed = std::find(exposed.begin(), exposed.end(), key) != exposed.end();
    if (is_safelisted_response_header(key) || listed ||
        (expose_all && key != "set-cookie" && key != "set-cookie2")) {
      visible.push_back(json::array{json::string(name), json::string(value)});
    }
  }
  answer["status"] = status;
  answer["statusText"] = json_text::repair_utf8(reason);
  answer["headers"] = std::move(visible);
  answer["body"] = base64_encode(body);
  return json_text::write(answer);
}

// ---- one window ---------------------------------------------------------------------------------

class Shell : public std::enable_shared_from_this<Shell>, private window::EvalEngine {
 public:
  explicit Shell(WindowProperties props)
      : _props(std::move(props)),
        _page_call_origin(engine_origin(_props.app_origin)),
        _queue(*this, gui_thread_id.load()) {}

  void realise(const GuiOptions& options);
  void enqueue(std::string script, ScriptFailed on_failed) {
    _queue.push(std::move(script), std::move(on_failed));
  }
  void request_close() {
    post_to_gui(G_PRIORITY_DEFAULT, [](Shell& shell) { shell.destroy_now(); });
  }
  void destroy_now();
  void add_loaded_handler(std::function<void()> handler) {
    _loaded_handlers.push_back(std::move(handler));
  }

 private:
  // One evaluation under way in the engine: the data of its async callback.
  struct Evaluation {
    std::shared_ptr<Shell> shell;
    std::uint64_t id = 0;
  };
  struct LoopbackReply {
    std::shared_ptr<Shell> shell;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    std::string text;
  };

  // Runs `task` on the GUI thread from the main loop, at `priority`; the Shell stays alive
  // until it has run (or the loop has dropped it). Any thread.
  void post_to_gui(gint priority, std::function<void(Shell&)> task);

  void create_context(const GuiOptions& options);
  void add_user_scripts();

  // window::EvalEngine
  void schedule_drain() override;
  void evaluate(window::EvalRequest request) override;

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

  const WindowProperties _props;
  std::string _user_agent;
  std::vector<std::function<void()>> _loaded_handlers;  // GUI thread

  // GTK objects: GUI thread only.
  GtkWidget* _window = nullptr;
  WebKitWebView* _view = nullptr;
  WebKitUserContentManager* _content = nullptr;
  WebKitWebContext* _context = nullptr;
  // The app origin as the engine serialises origins (empty: none), which a page must have to
  // receive page calls.
  const std::string _page_call_origin;
  // Page loads committed so far (GUI thread): a loopback request is sent only if it comes from
  // the page of the last one.
  std::uint64_t _page_token = 0;
  std::atomic<int> _loopback_in_flight{0};

  window::EvalQueue _queue;
};

// Windows created but not yet shown by a GUI loop (GUI thread).
std::vector<std::shared_ptr<Shell>> unrealised;

// The text of a JSC string value; empty for anything else.
std::string string_of(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_string(value)) return "";
  gchar* text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

void Shell::post_to_gui(gint priority, std::function<void(Shell&)> task) {
  struct Posted {
    std::shared_ptr<Shell> shell;
    std::function<void(Shell&)> task;
  };
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        posted->task(*posted->shell);
        return G_SOURCE_REMOVE;
      },
      new Posted{shared_from_this(), std::move(task)},
      [](gpointer data) { delete static_cast<Posted*>(data); });
}

void Shell::create_context(const GuiOptions& options) {
  WebKitWebsiteDataManager* data = nullptr;
  if (options.private_mode || options.profile_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::filesystem::path& root = options.profile_dir;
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
  _context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::lock_guard lock(trusted_mutex);
  for (const auto& t : trusted_certificates) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(t.pem.c_str(), -1, &error);
    if (cert == nullptr) {
      std::string why = error != nullptr ? error->message : "unreadable certificate";
      g_clear_error(&error);
      throw std::runtime_error("cannot trust the test certificate: " + why);
    }
    webkit_web_context_allow_tls_certificate_for_host(_context, cert, t.host.c_str());
    g_object_unref(cert);
  }
}

void Shell::add_user_scripts() {
  _content = webkit_user_content_manager_new();
  // Every script here goes to the top frame only, before the page's own scripts.
  auto add_script = [this](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(_content, script);
    webkit_user_script_unref(script);
  };
  add_script(std::string(scripts::PAGE_CALLS_SCRIPT), nullptr);
  if (!_props.api.name.empty()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(_content, API_HANDLER,
                                                                           SHELL_WORLD);
    g_signal_connect(_content, "script-message-with-reply-received::kelvaroApi",
                     G_CALLBACK(on_api_message), this);
    add_script(std::string(scripts::API_WORLD_SCRIPT), SHELL_WORLD);
    add_script(api_script(_props.api), nullptr);
  }
  if (_props.loopback_port > 0) {
    webkit_user_content_manager_register_script_message_handler_with_reply(
        _content, LOOPBACK_HANDLER, SHELL_WORLD);
    g_signal_connect(_content, "script-message-with-reply-received::kelvaroLoopback",
                     G_CALLBACK(on_loopback_message), this);
    add_script(std::string(scripts::LOOPBACK_WORLD_SCRIPT), SHELL_WORLD);
    add_script(replace_all(std::string(scripts::LOOPBACK_PAGE_SCRIPT), "@PORT@",
                           std::to_string(_props.loopback_port)),
               nullptr);
  }
}

void Shell::realise(const GuiOptions& options) {
  _user_agent = options.user_agent;
  create_context(options);
  add_user_scripts();

  _view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", _context,
                                       "user-content-manager", _content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(_view);
  if (!_user_agent.empty()) webkit_settings_set_user_agent(settings, _user_agent.c_str());
  // A page restored from the back-forward cache would not run its document-start scripts
  // again, and its loopback token would belong to an earlier load; load it afresh instead.
  if (_props.loopback_port > 0) webkit_settings_set_enable_page_cache(settings, FALSE);
  g_signal_connect(_view, "load-changed", G_CALLBACK(on_load_changed), this);

  _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(_window), _props.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(_window), _props.width, _props.height);
  GdkGeometry hints{};
  hints.min_width = _props.min_width;
  hints.min_height = _props.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(_window), GTK_WIDGET(_view));
  g_signal_connect(_window, "destroy", G_CALLBACK(on_destroy), this);
  ++open_windows;

  webkit_web_view_load_uri(_view, _props.url.c_str());
  gtk_widget_show_all(_window);
  gtk_window_present(GTK_WINDOW(_window));

  // Scripts handed over before the window existed.
  _queue.start();
}

void Shell::schedule_drain() {
  post_to_gui(G_PRIORITY_DEFAULT_IDLE, [](Shell& shell) { shell._queue.drain(); });
}

void Shell::evaluate(window::EvalRequest request) {
  auto* evaluation = new Evaluation{shared_from_this(), request.id};
  if (request.calls) {
    // Two texts hold the whole batch, JSON arrays of the function names and of the texts'
    // literals: the engine converts each argument on this thread, once per argument.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "f",
                          g_variant_new_string(request.page_calls.functions.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "t",
                          g_variant_new_string(request.page_calls.texts.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "o", g_variant_new_string(_page_call_origin.c_str()));
    // Held here: the engine reads the arguments but does not take the floating reference.
    GVariant* args = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(
        _view, scripts::PAGE_CALLS_BODY.data(),
        static_cast<gssize>(scripts::PAGE_CALLS_BODY.size()), args, SHELL_WORLD, nullptr, nullptr,
        on_called, evaluation);
    g_variant_unref(args);
    return;
  }
  // Tell the page's garbage collector about the compiled code it cannot see (see
  // GC_HINT_BYTES_PER_SOURCE_BYTE): a buffer of matching size, dropped at once.
  std::string& source = request.source;
  source.insert(0, "try{new ArrayBuffer(" +
                       std::to_string(GC_HINT_BYTES_PER_SOURCE_BYTE * source.size()) +
                       ");}catch{}\n");
  webkit_web_view_evaluate_javascript(_view, source.data(), static_cast<gssize>(source.size()),
                                      nullptr, nullptr, nullptr, on_evaluated, evaluation);
}

void Shell::on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  window::EvalOutcome outcome;
  if (error != nullptr) {
    outcome.error = error->message;
    outcome.unparsable = outcome.error->find("SyntaxError") != std::string::npos;
  } else if (value != nullptr && jsc_value_is_string(value)) {
    outcome.answer = string_of(value);
  }
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  evaluation->shell->_queue.finish(evaluation->id, std::move(outcome));
}

void Shell::on_called(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  window::EvalOutcome outcome;
  if (error != nullptr) {
    outcome.error = error->message;
  } else if (value != nullptr && jsc_value_is_string(value)) {
    outcome.refused_by = string_of(value);
  }
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  evaluation->shell->_queue.finish(evaluation->id, std::move(outcome));
}

void Shell::destroy_now() {
  if (_window != nullptr) gtk_widget_destroy(_window);  // on_destroy does the rest
}

void Shell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  self->_queue.close();

  if (self->_content != nullptr) {
    g_signal_handlers_disconnect_by_data(self->_content, self);
    g_object_unref(self->_content);
    self->_content = nullptr;
  }
  if (self->_context != nullptr) {
    g_object_unref(self->_context);
    self->_context = nullptr;
  }
  self->_view = nullptr;
  self->_window = nullptr;
  if (--open_windows == 0) gtk_main_quit();
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    ++self->_page_token;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // A handler may subscribe another one; call the ones known now.
    const auto handlers = self->_loaded_handlers;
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
    const std::string name = string_of(value);
    for (const auto& [op_name, operation] : self->_props.api.operations) {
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
  std::optional<json::value> parsed;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    parsed = read_page_json(text);
    g_free(text);
  }
  if (!parsed || !parsed->is_object()) {
    webkit_script_message_reply_return_error_message(reply, "bad loopback message");
    return TRUE;
  }
  const json::object& msg = parsed->get_object();
  if (msg.contains("hello")) {
    reply_text(reply, value,
               json_text::write(json::object{{"token", std::to_string(self->_page_token)}}));
    return TRUE;
  }

  LoopbackRequest req;
  const json::value* id = msg.if_contains("id");
  if (id == nullptr || !id->is_int64()) {
    webkit_script_message_reply_return_error_message(reply, "bad loopback message");
    return TRUE;
  }
  req.id = id->get_int64();
  auto refuse = [&](const std::string& why) {
    reply_text(reply, value, json_text::write(json::object{{"id", req.id}, {"error", why}}));
    return TRUE;
  };

  const json::value* token = msg.if_contains("token");
  if (token == nullptr || !token->is_string() ||
      token->get_string() != std::to_string(self->_page_token)) {
    return refuse("the page that sent this request is gone");
  }
  const json::value* method = msg.if_contains("method");
  const json::value* target = msg.if_contains("target");
  const json::value* headers = msg.if_contains("headers");
  const json::value* body = msg.if_contains("body");
  if (method == nullptr || !method->is_string() || !is_token(method->get_string()) ||
      method->get_string().size() > 32) {
    return refuse("bad method");
  }
  if (target == nullptr || !target->is_string() || !is_request_target(target->get_string())) {
    return refuse("bad request target");
  }
  req.method = std::string(method->get_string());
  req.target = std::string(target->get_string());
  if (headers != nullptr && headers->is_array()) {
    if (headers->get_array().size() > LOOPBACK_MAX_HEADERS) return refuse("too many headers");
    for (const auto& h : headers->get_array()) {
      if (!h.is_array() || h.get_array().size() != 2 || !h.get_array()[0].is_string() ||
          !h.get_array()[1].is_string()) {
        return refuse("bad header");
      }
      const std::string name(h.get_array()[0].get_string());
      const std::string value_text(h.get_array()[1].get_string());
      if (!is_token(name) || !is_header_value(value_text)) return refuse("bad header");
      if (is_forbidden_request_header(lower(name))) continue;
      req.headers.emplace_back(name, value_text);
    }
  }
  if (body != nullptr && body->is_string() && !body->get_string().empty()) {
    if (body->get_string().size() / 4 * 3 > LOOPBACK_MAX_BODY_BYTES + 3) {
      return refuse("body too large");
    }
    req.body = base64_decode(std::string(body->get_string()));
  }
  // Sent by the shell's world of the top frame, which the page cannot enter.
  const json::value* origin = msg.if_contains("origin");
  req.origin = origin != nullptr && origin->is_string() && !origin->get_string().empty() &&
                       is_header_value(origin->get_string())
                   ? std::string(origin->get_string())
                   : "null";
  req.user_agent = self->_user_agent;
  req.port = self->_props.loopback_port;

  if (self->_loopback_in_flight.fetch_add(1) >= LOOPBACK_MAX_IN_FLIGHT) {
    self->_loopback_in_flight.fetch_sub(1);
    return refuse("too many requests to the local server at once");
  }
  auto* done = new LoopbackReply{self->shared_from_this(),
                                 webkit_script_message_reply_ref(reply),
                                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                 {}};
  try {
    std::thread([done, req = std::move(req)] {
      platform::name_this_thread("loopback-proxy");
      done->text = perform_loopback(req);
      // Replies belong to the GUI thread.
      g_idle_add_full(G_PRIORITY_DEFAULT, on_loopback_done, done, nullptr);
    }).detach();
  } catch (const std::system_error& e) {
    self->_loopback_in_flight.fetch_sub(1);
    webkit_script_message_reply_unref(done->reply);
    g_object_unref(done->context);
    delete done;
    return refuse(std::string("cannot start the request: ") + e.what());
  }
  return TRUE;
}

gboolean Shell::on_loopback_done(gpointer data) {
  std::unique_ptr<LoopbackReply> done(static_cast<LoopbackReply*>(data));
  done->shell->_loopback_in_flight.fetch_sub(1);
  JSCValue* value = jsc_value_new_string(done->context, done->text.c_str());
  webkit_script_message_reply_return_value(done->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(done->reply);
  g_object_unref(done->context);
  return G_SOURCE_REMOVE;
}

// ---- the interface ------------------------------------------------------------------------------

class ShellWindow final : public Window {
 public:
  explicit ShellWindow(std::shared_ptr<Shell> shell) : _shell(std::move(shell)) {}
  ~ShellWindow() override {
    std::erase(unrealised, _shell);
    if (on_gui_thread()) _shell->destroy_now();
  }
  void on_loaded(std::function<void()> handler) override {
    _shell->add_loaded_handler(std::move(handler));
  }
  void evaluate(std::string script, ScriptFailed on_failed) override {
    _shell->enqueue(std::move(script), std::move(on_failed));
  }
  void close() override { _shell->request_close(); }

 private:
  std::shared_ptr<Shell> _shell;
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
