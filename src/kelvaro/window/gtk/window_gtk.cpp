// The window shell on Linux: WebKitGTK 4.1 on GTK 3. The backend of Window; what is
// not WebKit-specific lives in src/kelvaro/window/ (the evaluation queue, page calls, the page
// scripts) and is shared with the other backends.
//
// What is WebKit-specific here:
// - The evaluation queue's engine (EvalEngine): drains run as idle sources of the GTK
//   main loop; combined scripts go through webkit_web_view_evaluate_javascript, runs of page
//   calls through webkit_web_view_call_async_javascript_function in the shell's world; their
//   JSC answers become the queue's outcomes.
// - Page calls from other threads go past the GUI thread, by the page channel to the window's
//   web process extension (page_channel.hpp, web_extension.cpp), whenever a web process has
//   asked for one; WebKit loads the extension from the folder beside the program (see
//   web_extension_folder). Without it, everything goes by the evaluation queue as before.
// - Everything that must not depend on what the page did to its globals, or that pages must
//   not reach, runs in an isolated script world of the top frame, which page scripts and other
//   frames cannot enter: the page calls (their texts decoded and the page's origin checked
//   there, in the document that receives them), the script-callable object's handler and the
//   loopback route. The page's side of each is a user script that runs before the page's own
//   scripts and keeps the functions it needs; the two sides meet through DOM events of the top
//   frame's document.
// - The window's place (window/geometry.hpp) is tracked from configure and window-state events,
//   and only while the window is neither maximised, minimised, full-screen nor tiled, so that
//   a maximised size never becomes the normal one; the writes while it moves wait in a GLib
//   timeout.
// - Pages loaded over https cannot call http://127.0.0.1 ("requested insecure content"), and
//   WebKitGTK has no setting to allow it. A user script routes such fetch and XMLHttpRequest
//   calls through an isolated script world to a handler here, which hands them to the loopback
//   proxy (window/loopback_proxy.hpp): it performs them against the local server with the
//   page's real origin as Origin, so the server's origin check applies exactly as it would to a
//   direct request.
// - Downloads: only the app origin's are saved, where the user chooses in a file chooser; any
//   other page the window comes to show (another origin reached by a link, a frame) has its
//   downloads cancelled before a byte is written. Left alone, WebKit saves them into the
//   user's download folder without asking.
//
// Threading: GTK objects belong to the GUI thread (the one that created the first window). A
// Shell is owned through shared_ptr; everything that runs later on the GUI thread
// (Shell::post_to_gui, the engine's async callbacks) holds a reference of its own, so a Shell
// outlives the Window that handed it out for as long as work for it is pending.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/base/private_files.hpp"
#include "kelvaro/window/eval_queue.hpp"
#include "kelvaro/window/geometry.hpp"
#include "kelvaro/window/gtk/page_channel.hpp"
#include "kelvaro/window/gtk/page_channel_frames.hpp"
#include "kelvaro/window/loopback_proxy.hpp"
#include "kelvaro/window/page_calls.hpp"
#include "kelvaro/window/page_scripts.hpp"
#include "kelvaro/window/permissions.hpp"
#include "kelvaro/window/script_object.hpp"
#include "kelvaro/window/shell_window.hpp"
#include "kelvaro/window/window.hpp"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

// A download's destination chosen after "decide-destination" has returned (the file chooser
// answers later) needs WebKitGTK 2.40; Debian 12 has 2.50.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is needed (asynchronous download destinations)"
#endif

namespace kelvaro::window {
namespace scripts = scripts;

namespace {

// ---- limits -------------------------------------------------------------------------------------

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
// The program's name towards the desktop. GTK derives the window's X11 class ("Kelvaro") and
// its Wayland app id ("kelvaro") from it, and the installed desktop entry kelvaro.desktop
// matches windows by those (StartupWMClass, its own name). Left to GTK, it would be the
// executable's name.
constexpr const char* PROGRAM_NAME = "kelvaro";

// ---- process-wide GTK state (GUI thread) --------------------------------------------------------

GuiThread gui_thread;
int open_windows = 0;

struct TrustedCertificate {
  std::string pem;
  std::string host;
};
std::mutex trusted_mutex;
std::vector<TrustedCertificate> trusted_certificates;

bool on_gui_thread() { return gui_thread.is_current(); }

void ensure_gtk() {
  if (gui_thread.prepared()) return;
  g_set_prgname(PROGRAM_NAME);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    throw std::runtime_error(
        display != nullptr && *display != '\0'
            ? std::string("cannot open the display ") + display
            : std::string("cannot open a window: no display (DISPLAY is not set)"));
  }
  gui_thread.claim();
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

// The monitors' work areas (what panels and docks leave free), the primary monitor first.
std::vector<Rect> work_areas() {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const auto add = [&out](GdkMonitor* monitor) {
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);
    if (r.width > 0 && r.height > 0) out.push_back({r.x, r.y, r.width, r.height});
  };
  if (primary != nullptr) add(primary);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor != nullptr && monitor != primary) add(monitor);
  }
  return out;
}

// The height that the window manager's title bar takes from a work area: the window's sizes
// are of its content, the work areas include the frame (GNOME's header bar is about 46 px).
constexpr int TITLE_BAR_ALLOWANCE = 48;

// The room for the window's content on the primary monitor (nothing known: none).
std::optional<Rect> content_room() {
  const std::vector<Rect> areas = work_areas();
  if (areas.empty()) return std::nullopt;
  Rect room = areas.front();
  room.height = std::max(1, room.height - TITLE_BAR_ALLOWANCE);
  return room;
}

// Where WebKit finds the window's web process extension: beside the program (the build tree),
// one folder up (tests and benchmarks in the build tree), or in the installed library folder
// (KELVARO_WEB_EXTENSION_INSTALL_DIR, relative to the program's folder). Nothing when none
// holds it.
std::optional<std::filesystem::path> web_extension_folder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const std::filesystem::path here = program.parent_path();
  for (const std::filesystem::path& folder :
       {here / "web-extensions", here.parent_path() / "web-extensions",
        (here / KELVARO_WEB_EXTENSION_INSTALL_DIR).lexically_normal()}) {
    if (std::filesystem::is_regular_file(folder / KELVARO_WEB_EXTENSION_FILE, error)) {
      return folder;
    }
  }
  return std::nullopt;
}

// ---- one window ---------------------------------------------------------------------------------

class Shell : public std::enable_shared_from_this<Shell>, private EvalEngine {
 public:
  explicit Shell(WindowProperties props)
      : _props(std::move(props)),
        _page_call_origin(engine_origin(_props.app_origin)),
        _geometry(_props.geometry_file),
        _queue(*this, gui_thread.id()) {}

  void realise(const GuiOptions& options);
  void enqueue(std::string script, ScriptFailed on_failed) {
    // The GUI thread never waits for room, which the channel may make it do; and a page call
    // queued behind a script waiting in the queue stays behind it.
    if (!on_gui_thread() && _channel.is_open() && _queue.idle()) {
      if (!json_text::is_valid_utf8(script)) script = json_text::repair_utf8(script);
      if (const std::optional<PageCallSpan> call = find_page_call(script)) {
        if (_channel.send(call->function(script), call->literal(script))) return;
      }
    }
    _queue.push(std::move(script), std::move(on_failed), _channel.fence());
  }
  // As enqueue() with the page call's script, which is built only when the call cannot take the
  // channel: the literal is valid as made, so nothing is recognised or checked again.
  void call_page(std::string_view function, std::string_view text, ScriptFailed on_failed) {
    require_page_function_name(function);
    std::string literal = page_call_literal(text);
    if (!on_gui_thread() && _channel.is_open() && _queue.idle() &&
        _channel.send(function, literal)) {
      return;
    }
    _queue.push(page_call_script(function, literal), std::move(on_failed), _channel.fence());
  }
  void request_present() {
    post_to_gui(G_PRIORITY_DEFAULT, [](Shell& shell) { shell.present_now(); });
  }
  void request_close() {
    post_to_gui(G_PRIORITY_DEFAULT, [](Shell& shell) { shell.destroy_now(); });
  }
  void destroy_now();
  void present_now();
  void add_loaded_handler(std::function<void()> handler) {
    _loaded_handlers.push_back(std::move(handler));
  }

 private:
  // One evaluation under way in the engine: the data of its async callback.
  struct Evaluation {
    std::shared_ptr<Shell> shell;
    std::uint64_t id = 0;
  };
  // The data of a download's signals: the Shell that lets it ask where to save.
  struct DownloadOf {
    std::shared_ptr<Shell> shell;
  };
  // A file chooser asking where a download of the app's page goes (GUI thread).
  struct SaveAsking {
    std::shared_ptr<Shell> shell;
    WebKitDownload* download;  // a reference of its own
    GtkFileChooserNative* chooser;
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

  // Runs `task` on the GUI thread from the main loop, at `priority`; the Shell stays alive
  // until it has run (or the loop has dropped it). Any thread.
  void post_to_gui(gint priority, std::function<void(Shell&)> task);

  void create_context(const GuiOptions& options);
  void add_user_scripts();
  void place_window();
  void note_geometry();
  void arm_geometry_timer(GeometryKeeper::Clock::duration delay);

  // EvalEngine
  void schedule_drain() override;
  void evaluate(EvalRequest request) override;
  void set_expiry_timer(std::optional<std::chrono::milliseconds> delay) override;
  bool fence_passed(std::uint64_t fence) override;
  // The page channel (GUI thread): a new one for the web process that asked, or none.
  void open_channel(int fd);
  void close_channel();
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);

  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data);
  static void on_called(GObject* source, GAsyncResult* result, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
  static gboolean on_api_message(WebKitUserContentManager* manager, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_loopback_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_loopback_done(gpointer data);
  static void on_download_started(WebKitWebContext* context, WebKitDownload* download,
                                  gpointer data);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name,
                                        gpointer data);
  static void on_save_chosen(GtkNativeDialog* dialog, gint response, gpointer data);
  // Saves the download to `file`, or cancels it (nullptr); the chooser goes.
  static void end_asking(SaveAsking* asking, const char* file);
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
  // The downloads waiting for the user to choose where they go.
  std::vector<SaveAsking*> _asking;
  // Performs the loopback requests (set up by realise() when the window has a loopback port).
  std::unique_ptr<LoopbackProxy> _loopback;

  // The window's place (GUI thread): the file, what was last seen of it (nothing before the
  // window first shows), its state, and the pending write's timeout (0: none).
  GeometryKeeper _geometry;
  std::optional<Geometry> _seen;
  GdkWindowState _window_state = static_cast<GdkWindowState>(0);
  guint _geometry_timer = 0;
  // The evaluation queue's expiry timeout (0: none).
  guint _expiry_timer = 0;
  // Waits for the page channel's acknowledgements while the queue holds a fenced script (0:
  // none).
  guint _channel_watch = 0;

  PageChannel _channel;
  EvalQueue _queue;
};

// Windows created but not yet shown by a GUI loop (GUI thread).
PendingShells<Shell> unrealised;

// The text of a JSC string value; empty for anything else.
std::string string_of(JSCValue* value) {
  if (value == nullptr || !jsc_value_is_string(value)) return "";
  gchar* text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// A string GVariant that takes `text` over rather than copying and checking it, for texts the
// evaluation queue built: valid UTF-8 (the queue repairs every script), with no NUL (JSON
// string literals hold no control character). A batch holds up to the queue's 64 KiB; the copy
// and the check took about a tenth of the time spent handing a batch to the engine.
GVariant* trusted_string(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
      [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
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
    for (const auto& dir : {root.parent_path(), root, data_dir, cache_dir})
      os::make_private_dir(dir);
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                           "base-cache-directory", cache_dir.c_str(), nullptr);
    // WebKitGTK keeps cookies in memory unless told where to store them.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), (data_dir / "cookies.sqlite").c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  _context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (const std::optional<std::filesystem::path> extensions = web_extension_folder()) {
    webkit_web_context_set_web_extensions_directory(_context, extensions->c_str());
  } else {
    log::get("kelvaro.window")
        ->info("the window's web extension is missing; messages reach the page by evaluation");
  }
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
    _loopback =
        std::make_unique<LoopbackProxy>(LoopbackProxy::Options{_props.loopback_port, _user_agent});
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
  g_signal_connect(_context, "download-started", G_CALLBACK(on_download_started), this);
  add_user_scripts();

  _view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", _context,
                                       "user-content-manager", _content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(_view);
  if (!_user_agent.empty()) webkit_settings_set_user_agent(settings, _user_agent.c_str());
  // A page restored from the back-forward cache would not run its document-start scripts
  // again, and its loopback token would belong to an earlier load; load it afresh instead.
  if (_props.loopback_port > 0) webkit_settings_set_enable_page_cache(settings, FALSE);
  g_signal_connect(_view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(_view, "user-message-received", G_CALLBACK(on_user_message), this);

  _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(_window), _props.title.c_str());
  place_window();
  // A minimum larger than the monitor (a small screen, a large scale) would push the window
  // off it: the least size is what the monitor can hold.
  GdkGeometry hints{};
  std::tie(hints.min_width, hints.min_height) =
      minimum_on(content_room().value_or(Rect{}), _props.min_width, _props.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(_window), GTK_WIDGET(_view));
  g_signal_connect(_window, "destroy", G_CALLBACK(on_destroy), this);
  if (_geometry.enabled()) {
    g_signal_connect(_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(_window, "window-state-event", G_CALLBACK(on_window_state), this);
  }
  ++open_windows;

  webkit_web_view_load_uri(_view, _props.url.c_str());
  gtk_widget_show_all(_window);
  gtk_window_present(GTK_WINDOW(_window));

  // Scripts handed over before the window existed.
  _queue.start();
}

void Shell::place_window() {
  GtkWindow* top = GTK_WINDOW(_window);
  const auto saved = _geometry.restore();
  if (!saved) {
    const Rect room = content_room().value_or(Rect{0, 0, _props.width, _props.height});
    gtk_window_set_default_size(top, std::min(_props.width, room.width),
                                std::min(_props.height, room.height));
    return;
  }
  const std::vector<Rect> areas = work_areas();
  const Rect placed = fit_to_work_areas(saved->normal, areas, _props.min_width, _props.min_height);
  gtk_window_set_default_size(top, placed.width, placed.height);
  gtk_window_move(top, placed.x, placed.y);
  if (saved->maximized) gtk_window_maximize(top);
  _seen = Geometry{placed, saved->maximized};
}

void Shell::note_geometry() {
  if (_window == nullptr) return;
  // Sizes the window manager chose for a state are not the user's own size.
  constexpr int not_normal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                             GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_TILED |
                             GDK_WINDOW_STATE_WITHDRAWN;
  Geometry seen = _seen.value_or(Geometry{});
  if ((_window_state & not_normal) == 0) {
    GtkWindow* top = GTK_WINDOW(_window);
    gtk_window_get_size(top, &seen.normal.width, &seen.normal.height);
    gtk_window_get_position(top, &seen.normal.x, &seen.normal.y);
  } else if (!_seen) {
    return;  // no normal size seen yet
  }
  // A minimised or hidden window keeps the state it will come back in.
  if ((_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0) {
    seen.maximized = (_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  _seen = seen;
  if (const auto delay = _geometry.changed(seen, GeometryKeeper::Clock::now())) {
    arm_geometry_timer(*delay);
  }
}

void Shell::arm_geometry_timer(GeometryKeeper::Clock::duration delay) {
  struct Held {
    std::shared_ptr<Shell> shell;
  };
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  _geometry_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        Shell& shell = *static_cast<Held*>(data)->shell;
        shell._geometry_timer = 0;
        if (const auto again = shell._geometry.on_timer(GeometryKeeper::Clock::now())) {
          shell.arm_geometry_timer(*again);
        }
        return G_SOURCE_REMOVE;
      },
      new Held{shared_from_this()}, [](gpointer data) { delete static_cast<Held*>(data); });
}

gboolean Shell::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  static_cast<Shell*>(data)->note_geometry();
  return FALSE;
}

gboolean Shell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  self->_window_state = event->new_window_state;
  self->note_geometry();
  return FALSE;
}

void Shell::schedule_drain() {
  post_to_gui(G_PRIORITY_DEFAULT_IDLE, [](Shell& shell) { shell._queue.drain(); });
}

bool Shell::fence_passed(std::uint64_t fence) {
  if (_channel.passed(fence)) return true;
  const int fd = _channel.watch_fd();
  if (_channel_watch == 0 && fd >= 0) {
    // Removed before the channel's descriptor is closed (close_channel), so it never watches
    // a descriptor that was reused.
    _channel_watch = g_unix_fd_add(
        fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* self = static_cast<Shell*>(data);
          self->_channel_watch = 0;
          self->_queue.drain();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  return false;
}

void Shell::open_channel(int fd) {
  close_channel();
  _channel.open(fd);
}

void Shell::close_channel() {
  if (_channel_watch != 0) {
    g_source_remove(_channel_watch);
    _channel_watch = 0;
  }
  _channel.close();
  // What the queue held for the channel's acknowledgements goes on.
  _queue.drain();
}

gboolean Shell::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (std::string_view(webkit_user_message_get_name(message)) != page_channel::REQUEST) {
    return FALSE;
  }
  std::pair<int, int> ends;
  try {
    ends = PageChannel::make_pair();
  } catch (const std::exception& e) {
    log::get("kelvaro.window")
        ->warn("no page channel ({}); messages reach the page by evaluation", e.what());
    return FALSE;  // the extension gets no answer it can use, and waits for nothing
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends.second, 1);  // takes it over
  GVariant* parameters = g_variant_new("(ss)", self->_page_call_origin.c_str(),
                                       std::string(scripts::PAGE_CALLS_BODY).c_str());
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list(page_channel::REQUEST, parameters, fds));
  g_object_unref(fds);
  self->open_channel(ends.first);
  log::get("kelvaro.window")->info("the page's web process takes page calls by the page channel");
  return TRUE;
}

void Shell::set_expiry_timer(std::optional<std::chrono::milliseconds> delay) {
  if (_expiry_timer != 0) {
    g_source_remove(_expiry_timer);
    _expiry_timer = 0;
  }
  if (!delay || _window == nullptr) return;
  // The window's own reference keeps the Shell while the timeout may still run; on_destroy
  // removes it.
  _expiry_timer = g_timeout_add(
      static_cast<guint>(delay->count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Shell*>(data);
        self->_expiry_timer = 0;
        self->_queue.expire();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                      gpointer data) {
  auto* self = static_cast<Shell*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  log::get("kelvaro.window")->error("the page's web process {}; loading the page again", why);
  // What it was running will never be answered; a blank view would wait for ever otherwise.
  self->_queue.fail_in_flight(std::string("the page's web process ") + why);
  self->close_channel();
  webkit_web_view_reload(view);
}

void Shell::evaluate(EvalRequest request) {
  auto* evaluation = new Evaluation{shared_from_this(), request.id};
  if (request.calls) {
    // Two texts hold the whole batch, JSON arrays of the function names and of the texts'
    // literals: the engine converts each argument on this thread, once per argument.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "f",
                          trusted_string(std::move(request.page_calls.functions)));
    g_variant_builder_add(&arguments, "{sv}", "t",
                          trusted_string(std::move(request.page_calls.texts)));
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
  EvalOutcome outcome;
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
  EvalOutcome outcome;
  if (error != nullptr) {
    outcome.error = error->message;
  } else if (value != nullptr && jsc_value_is_string(value)) {
    outcome.refused_by = string_of(value);
  }
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  evaluation->shell->_queue.finish(evaluation->id, std::move(outcome));
}

void Shell::present_now() {
  if (_window == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(_window));
  // Window managers that prevent focus stealing judge a request by its time: GDK_CURRENT_TIME
  // often only marks the window as wanting attention, the X server's own clock raises it.
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(_window);
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    time = gdk_x11_get_server_time(gdk_window);
  }
#endif
  gtk_window_present_with_time(GTK_WINDOW(_window), time);
}

void Shell::destroy_now() {
  if (_window != nullptr) gtk_widget_destroy(_window);  // on_destroy does the rest
}

void Shell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  self->_queue.close();
  self->close_channel();
  if (self->_expiry_timer != 0) {
    g_source_remove(self->_expiry_timer);
    self->_expiry_timer = 0;
  }
  if (self->_geometry_timer != 0) {
    g_source_remove(self->_geometry_timer);
    self->_geometry_timer = 0;
  }
  if (self->_seen) self->_geometry.closing(*self->_seen, GeometryKeeper::Clock::now());
  // A download nobody will place is not saved.
  while (!self->_asking.empty()) end_asking(self->_asking.back(), nullptr);

  if (self->_content != nullptr) {
    g_signal_handlers_disconnect_by_data(self->_content, self);
    g_object_unref(self->_content);
    self->_content = nullptr;
  }
  if (self->_context != nullptr) {
    g_signal_handlers_disconnect_by_data(self->_context, self);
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
  const auto answer =
      call_operation(self->_props.api, jsc_value_is_string(value) ? string_of(value) : "");
  if (answer.ok) {
    reply_text(reply, value, answer.text);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
  }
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
  const auto outcome = self->_loopback->handle(
      message, std::to_string(self->_page_token), [raw = pending.get()](std::string text) {
        raw->text = std::move(text);
        // Replies belong to the GUI thread.
        g_idle_add_full(G_PRIORITY_DEFAULT, on_loopback_done, raw, nullptr);
      });
  using Kind = LoopbackProxy::Outcome::Kind;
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

void Shell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri != nullptr ? uri : "";
  if (!download_allowed(url, self->_props.app_origin)) {
    const std::string origin = origin_of_url(url);
    log::get("kelvaro.window")
        ->info("a download from {} was cancelled: only the app's own are saved",
               log::printable(origin.empty() ? url.substr(0, 16) : origin));
    webkit_download_cancel(download);
    return;
  }
  // The Shell stays while the download may still ask.
  g_signal_connect_data(
      download, "decide-destination", G_CALLBACK(on_decide_destination),
      new DownloadOf{self->shared_from_this()},
      [](gpointer held, GClosure*) { delete static_cast<DownloadOf*>(held); },
      static_cast<GConnectFlags>(0));
}

gboolean Shell::on_decide_destination(WebKitDownload* download, gchar* suggested_name,
                                      gpointer data) {
  Shell& shell = *static_cast<DownloadOf*>(data)->shell;
  if (shell._window == nullptr) {  // closed meanwhile: nobody to ask
    webkit_download_cancel(download);
    return TRUE;
  }
  log::get("kelvaro.window")->info("the app's page downloads a file: asking where to save it");
  // Native: the desktop's own file chooser (a portal's where there is one).
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "파일 저장", GTK_WINDOW(shell._window), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    gtk_file_chooser_set_current_folder(files, folder);
  }
  if (suggested_name != nullptr && *suggested_name != '\0') {
    gtk_file_chooser_set_current_name(files, suggested_name);
  }
  // The download waits for its destination until the chooser answers (WebKitGTK 2.40).
  auto* asking =
      new SaveAsking{shell.shared_from_this(), WEBKIT_DOWNLOAD(g_object_ref(download)), chooser};
  shell._asking.push_back(asking);
  g_signal_connect(chooser, "response", G_CALLBACK(on_save_chosen), asking);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

void Shell::on_save_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  gchar* file = response == GTK_RESPONSE_ACCEPT
                    ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                    : nullptr;
  end_asking(static_cast<SaveAsking*>(data), file);
  g_free(file);
}

void Shell::end_asking(SaveAsking* asking, const char* file) {
  std::unique_ptr<SaveAsking> done(asking);
  auto& all = done->shell->_asking;
  all.erase(std::remove(all.begin(), all.end(), asking), all.end());
  if (file != nullptr) {
    // The chooser has asked before replacing a file.
    webkit_download_set_allow_overwrite(done->download, TRUE);
    webkit_download_set_destination(done->download, file);
  } else {
    webkit_download_cancel(done->download);
  }
  g_signal_handlers_disconnect_by_data(done->chooser, asking);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(done->chooser));
  g_object_unref(done->chooser);
  g_object_unref(done->download);
}

}  // namespace

std::unique_ptr<Window> create_window(const WindowProperties& props) {
  ensure_gtk();
  return unrealised.make_window(std::make_shared<Shell>(props), on_gui_thread);
}

void run_gui_loop(const GuiOptions& options) {
  if (options.engine == Engine::webview2) {
    throw std::runtime_error("Microsoft Edge WebView2 is not available on this platform");
  }
  ensure_gtk();
  for (const auto& shell : unrealised.take()) shell->realise(options);
  if (open_windows > 0) gtk_main();
}

void trust_certificate_for_testing(const std::string& certificate_pem, const std::string& host) {
  std::lock_guard lock(trusted_mutex);
  trusted_certificates.push_back({certificate_pem, host});
}

}  // namespace kelvaro::window
