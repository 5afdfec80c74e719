// The page bridge, the part of start-up that needs no window (kelvaro_core, testable headless):
// the app origin of the start URL, the WebView2 environment, the script-callable object, the
// holder of the window, and the scripts that give every page the bridge object and push relayed
// messages into the page callback. `run` (app.hpp) wires them to the real window.
//
// Threading: WindowHolder is written once by start-up and read from any thread; push_kis and
// push_kis_state run on the relay's thread and hand their scripts to Window::evaluate, which
// takes scripts from any thread; on_loaded runs on the GUI thread. The rest are plain functions of
// their arguments.
#pragma once

#include <atomic>
#include <string>

#include <boost/json/object.hpp>

#include "kelvaro/window/window.hpp"

namespace kelvaro {
namespace app {

// The app origin of a start URL: the scheme in lower case, "://" and the network location
// (user information, host and port) exactly as written. The URL unchanged when it has no
// scheme or no (or an empty) network location. The rest of the URL is not examined, so any URL
// a browser opens has an origin. Throws std::invalid_argument when the URL cannot be split: its
// network location opens a bracketed host without closing it, or the reverse.
std::string _origin_from_url(const std::string& url);

// The browser arguments that the WebView2 engine takes from the environment when it starts.
inline constexpr const char* WEBVIEW2_ARGS_VARIABLE = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// Appends the program's browser arguments (its user agent, and running insecure content) to
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS, trimmed. Runs on every platform; only WebView2 reads it.
void _prepare_webview2();

// The script-callable object: page scripts learn through it that they run inside the desktop
// program. Stateless.
class DesktopApi {
 public:
  // {"ok": true, "desktop": true}, on every call.
  boost::json::object ping() const;
};

// Holds the window once it exists: written once by start-up, read from any thread; a read
// before the write finds it empty. Does not own the window, which lives until the process ends.
class WindowHolder {
 public:
  // Throws std::logic_error on a second write.
  void set(window::Window* window);
  window::Window* get() const noexcept { return _slot.load(std::memory_order_acquire); }

 private:
  std::atomic<window::Window*> _slot{nullptr};
};

// The bridge script for a local server on `port`: defines window.__VUMO_DESKTOP__ unless the
// page holds one whose "enabled" is truthy.
std::string build_inject_js(int port);
// The bridge script of this process, built once from LOCAL_HTTP_PORT.
const std::string& INJECT_JS();

// The loaded handler: evaluates INJECT_JS in the window's current page. Nothing without a
// window; a failed evaluation is logged at DEBUG ("inject failed") and otherwise ignored.
void on_loaded(const WindowHolder& holder);

// The push script that calls the page callback with `text`.
std::string push_script(const std::string& text);

// The push function: hands `text` to the page callback. Without a window the text is dropped
// without a word; a failed evaluation is logged at DEBUG. Never throws.
void push_kis(const WindowHolder& holder, const std::string& text);

// The same two for the relay's connection state and its page callback,
// window.__VUMO_DESKTOP_ON_KIS_STATE__ (a page without one sees nothing).
std::string push_state_script(const std::string& text);
void push_kis_state(const WindowHolder& holder, const std::string& text);

// The window that `run` opens for `start_url`, with `api` as its script-callable object
// (window.__VUMO_DESKTOP_API__ in the page); pushes reach only pages of the start URL's app
// origin.
window::WindowProperties window_properties(const std::string& start_url, const DesktopApi& api);

// The GUI loop that `run` starts: the platform's engine, the settings' user agent, and the
// window's profile kept in the app-data folder beside the approval-key cache
// (VumoHantu/WebView).
window::GuiOptions gui_options();

}  // namespace app
}  // namespace kelvaro
