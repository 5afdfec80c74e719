// The window engine's interface: one desktop window that shows a web page, with exactly what the
// program relies on: create the window, learn when a page has loaded, run a script in the current
// page from any thread, and run the GUI loop until the window is closed. One implementation file
// per platform (gtk/window_gtk.cpp: WebKitGTK 4.1 on GTK 3; webview2/window_webview2.cpp:
// WebView2); what the backends share (the evaluation queue, page calls, the page scripts, the
// script-callable object) sits beside this file. A backend reads no settings:
// everything it needs comes in through WindowProperties and GuiOptions.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace kelvaro::window {

#ifdef _WIN32
inline constexpr bool is_windows = true;
#else
inline constexpr bool is_windows = false;
#endif

// One operation of the script-callable object: takes nothing, answers a JSON value. Called on
// the GUI thread, so it must be quick.
using ScriptOperation = std::function<boost::json::value()>;

// An object whose operations page scripts can call: in every page of the window,
// `window.<name>.<operation>()` returns a Promise that resolves to the operation's answer.
struct ScriptObject {
  std::string name;
  std::vector<std::pair<std::string, ScriptOperation>> operations;
};

struct WindowProperties {
  std::string title;
  std::string url;
  ScriptObject api;
  // The window's content size at the first start, and the least the user can make it (logical
  // pixels).
  int width = 1400;
  int height = 900;
  int min_width = 1024;
  int min_height = 700;
  // Where the window's size, position and maximised state are remembered (see
  // window/geometry.hpp): the window comes back from it as it was, fitted to the monitors there
  // are now, and writes it while it moves and when it closes. Empty: nothing is remembered, and
  // the window starts at `width` x `height` where the desktop puts it.
  std::filesystem::path geometry_file;
  // The port of the program's local server on 127.0.0.1 (0: none). Pages of any origin reach
  // http://127.0.0.1:<port>/ and http://localhost:<port>/ with fetch and XMLHttpRequest, even
  // where the engine would refuse plain-HTTP content in a page loaded over https; the request
  // then carries the page's real origin, so the server's own origin check decides. (WebView2
  // allows this itself with the browser arguments of app::_prepare_webview2, so the backend
  // there has nothing to do.)
  int loopback_port = 0;
  // The app origin (scheme, "://", network location, as `run` derives it from the start URL).
  // Page calls (see Window::evaluate) reach only a page whose own origin is this one, compared
  // in the engine's serialisation of origins (case, default port and user information do not
  // matter); empty: no page.
  std::string app_origin;
};

// A script that could not be evaluated: it threw, could not be parsed, or there was no page to
// run it in.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A page call that was not made because the page in the window is not of the app origin.
class ScriptRefused : public ScriptError {
 public:
  using ScriptError::ScriptError;
};

// Receives the failure of one evaluation (a ScriptError, as an exception_ptr so that it can be
// logged with its details). Called on the GUI thread, or on the caller's thread when the window
// is already closed.
using ScriptFailed = std::function<void(std::exception_ptr)>;

// Scripts waiting for the page are bounded by their total size; a caller that would go past
// this waits until the page has taken enough of them (back-pressure onto the caller rather than
// dropping scripts or growing without bound). A single larger script is taken alone once the
// queue is empty. The bound sets the delay at full speed: with 64 KiB queued (about 200 relayed
// messages of 200 bytes) half of the messages reach the page within 3 to 5 ms and 99 in 100
// within 10 to 30 ms on the machines this was measured on; larger queues only added delay.
inline constexpr std::size_t EVAL_QUEUE_MAX_BYTES = 64 * 1024;

class Window {
 public:
  virtual ~Window() = default;

  // Subscribes to the loaded event, raised on the GUI thread after every page load: the first
  // page, every later navigation and every reload. Call from the thread that runs the GUI loop.
  virtual void on_loaded(std::function<void()> handler) = 0;

  // Runs `script` in the window's current page. Callable from any thread; scripts run in the
  // order in which they were handed over. Never throws a script's failure at the caller:
  // `on_failed` receives it. Waits while EVAL_QUEUE_MAX_BYTES of scripts are queued (never on
  // the GUI thread itself).
  // Scripts that wait together reach the engine as one evaluation, each as a block of its own:
  // its var and function declarations reach the page's globals as in a script of its own,
  // while let, const and class stay inside it; it must not return, break or continue at its
  // top level. A script that cannot be parsed makes the engine refuse the whole evaluation
  // before any of it runs; its companions are then evaluated again one by one, which may put
  // them after scripts handed over while that first evaluation was under way.
  // A page call, a script of exactly the form
  //   try{if(window.NAME){window.NAME("…");}}catch(e){}
  // with one JSON string literal (the bridge's pushes), hands the function exactly that text,
  // however the page changed its globals, and only when the page showing at that moment is of
  // WindowProperties::app_origin; otherwise it is not made and `on_failed` receives a
  // ScriptRefused, except where the engine hands page calls to the page past the GUI thread
  // (WebKitGTK, page calls from other threads): there such a call is dropped unreported.
  virtual void evaluate(std::string script, ScriptFailed on_failed = {}) = 0;

  // The page call of window.<function> with `text` (invalid UTF-8 in it repaired, U+FFFD for
  // each fault): as evaluate() with that page call's script, in the same order with every other
  // script and call, without the caller building the script and the window recognising it
  // again. `function` must be a page function name (page_calls.hpp); throws
  // std::invalid_argument otherwise.
  virtual void call_page(std::string_view function, std::string_view text,
                         ScriptFailed on_failed = {});

  // Brings the window to the front as if the user had switched to it: shown again when it was
  // minimised, raised and focused as far as the system lets a program do so (a second start of
  // the program asks for this). Any thread; a closed window does nothing.
  virtual void present() = 0;

  // Closes the window as the user would; the GUI loop then returns. Any thread. The program
  // calls it when an installer asks it to end (shell/single_instance.hpp); tests and
  // benchmarks do too.
  virtual void close() = 0;
};

// The JSON string literal that call_page hands `text` on as: invalid UTF-8 repaired, then quoted.
std::string page_call_literal(std::string_view text);

// Creates the window (shown once the GUI loop runs). Call on the thread that will run the GUI
// loop, and destroy the result there too. Throws when no window can be opened (no display; on
// Windows no WebView2Loader.dll beside the program, with a message for the user).
std::unique_ptr<Window> create_window(const WindowProperties& props);

enum class Engine {
  shell_default,  // the platform's own web view (WebKitGTK; WebView2 on Windows)
  webview2,       // Microsoft Edge WebView2 (Windows only)
};

struct GuiOptions {
  Engine engine = Engine::shell_default;
  // Off: cookies and site data persist from one run to the next in `profile_dir`. On: nothing
  // is kept.
  bool private_mode = false;
  // The window's profile (cookies, site data, cache): made with its `data` and `cache`
  // folders, and its parent, as folders only the user can reach. `run` puts it in the app-data
  // folder beside the approval-key cache. Empty: nothing is kept, as in private mode.
  std::filesystem::path profile_dir;
  // The user agent of every request that the window's pages make.
  std::string user_agent;
};

// Runs the GUI loop on the calling thread, which must be the one that created the window, until
// the window has been closed. Throws when the engine is not available on this platform, and on
// Windows when WebView2 cannot start (no runtime installed, with a message for the user).
void run_gui_loop(const GuiOptions& options);

// Trusts the TLS certificate `certificate_pem` for `host` in windows created afterwards, as if
// a certificate authority had issued it. For tests with a throw-away certificate authority;
// the program never calls it.
void trust_certificate_for_testing(const std::string& certificate_pem, const std::string& host);

}  // namespace kelvaro::window
