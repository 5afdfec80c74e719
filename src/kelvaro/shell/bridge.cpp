// The parts of start-up and of the page bridge that need no window toolkit: the app origin,
// the WebView2 environment, the script-callable object, the window holder, the bridge script
// and the push function. app.cpp wires them to the window in `run`.
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/base/text.hpp"
#include "kelvaro/shell/bridge.hpp"
#include "kelvaro/window/page_calls.hpp"

namespace kelvaro::app {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("kelvaro.app");
  return l;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string _origin_from_url(const std::string& url) {
  // Split generically, as browsers and the generic URL syntax agree: the scheme up to the first
  // colon, then the network location after "//" up to the path, query or fragment. What
  // follows is never looked at, so a query with "|", a raw "%" or Korean letters in the path
  // (all of which a browser opens) cannot stop start-up.
  const std::string_view text(url);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text.front())) return url;
  for (const char c : text.substr(0, colon)) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return url;
    }
  }
  if (text.substr(colon + 1, 2) != "//") return url;
  const std::size_t start = colon + 3;
  const std::size_t end = text.find_first_of("/?#", start);
  const std::string_view netloc =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (netloc.empty()) return url;
  // A bracketed host (an IP literal) that is not closed, or a closing bracket without its
  // opening one: there is no telling where the host ends.
  const std::size_t open = netloc.find('[');
  const std::size_t close = netloc.find(']');
  if ((open == std::string_view::npos) != (close == std::string_view::npos) ||
      (open != std::string_view::npos && close < open)) {
    throw std::invalid_argument("the start URL cannot be split into its parts: " + url);
  }
  std::string origin = kelvaro::text::lower(text.substr(0, colon));
  origin += "://";
  origin += netloc;
  return origin;
}

void _prepare_webview2() {
  const std::string args =
      "--user-agent=\"" + config::settings().USER_AGENT + "\" --allow-running-insecure-content";
  const std::string previous = os::get_environment(WEBVIEW2_ARGS_VARIABLE).value_or("");
  const std::string value = json_text::trim(previous + " " + args);
  os::set_environment(WEBVIEW2_ARGS_VARIABLE, value);
}

boost::json::object DesktopApi::ping() const {
  return boost::json::object{{"ok", true}, {"desktop", true}};
}

void WindowHolder::set(window::Window* window) {
  window::Window* expected = nullptr;
  if (!_slot.compare_exchange_strong(expected, window, std::memory_order_acq_rel)) {
    throw std::logic_error("the window holder is written once");
  }
}

std::string build_inject_js(int port) {
  return "(function(){\n"
         "if(window.__VUMO_DESKTOP__&&window.__VUMO_DESKTOP__.enabled){return true;}\n"
         "var port=" +
         std::to_string(port) +
         ";\n"
         "var base=\"http://127.0.0.1:\"+port;\n"
         "window.__VUMO_DESKTOP__={\n"
         "enabled:true,\n"
         "port:port,\n"
         "issueUrl:base+\"/kis/issue\",\n"
         "statusUrl:base+\"/kis/status\",\n"
         "connectUrl:base+\"/kis/connect\",\n"
         "sendUrl:base+\"/kis/send\",\n"
         "disconnectUrl:base+\"/kis/disconnect\",\n"
         "ticketUrl:\"ajax/kelvaro_ticket.php\"\n"
         "};\n"
         "return true;\n"
         "})();";
}

const std::string& INJECT_JS() {
  static const std::string script = build_inject_js(config::settings().LOCAL_HTTP_PORT);
  return script;
}

void on_loaded(const WindowHolder& holder) {
  window::Window* window = holder.get();
  if (window == nullptr) return;
  try {
    window->evaluate(INJECT_JS(), [](std::exception_ptr error) {
      log::error_with_details(*logger(), spdlog::level::debug, "inject failed", error);
    });
  } catch (...) {
    log::error_with_details(*logger(), spdlog::level::debug, "inject failed",
                            std::current_exception());
  }
}

namespace {

constexpr std::string_view PUSH_FUNCTION = "__VUMO_DESKTOP_ON_KIS__";
constexpr std::string_view PUSH_STATE_FUNCTION = "__VUMO_DESKTOP_ON_KIS_STATE__";

void call_page(const WindowHolder& holder, std::string_view function, const std::string& text) {
  window::Window* window = holder.get();
  if (window == nullptr) return;
  try {
    window->call_page(function, text, [](std::exception_ptr error) {
      bool refused = false;
      try {
        std::rethrow_exception(error);
      } catch (const window::ScriptRefused&) {
        refused = true;
      } catch (...) {
      }
      // Refused: the window shows a page of another origin, which must not see the relay's
      // messages.
      log::error_with_details(*logger(), spdlog::level::debug,
                              refused ? "push dropped" : "push script evaluation failed", error);
    });
  } catch (...) {
    log::error_with_details(*logger(), spdlog::level::debug, "push script evaluation failed",
                            std::current_exception());
  }
}

}  // namespace

std::string push_script(const std::string& text) {
  return window::page_call_script(PUSH_FUNCTION, window::page_call_literal(text));
}

std::string push_state_script(const std::string& text) {
  return window::page_call_script(PUSH_STATE_FUNCTION, window::page_call_literal(text));
}

void push_kis(const WindowHolder& holder, const std::string& text) {
  call_page(holder, PUSH_FUNCTION, text);
}

void push_kis_state(const WindowHolder& holder, const std::string& text) {
  call_page(holder, PUSH_STATE_FUNCTION, text);
}

window::WindowProperties window_properties(const std::string& start_url, const DesktopApi& api) {
  const auto& s = config::settings();
  window::WindowProperties props;
  props.title = s.WINDOW_TITLE;
  props.url = start_url;
  props.api.name = "__VUMO_DESKTOP_API__";
  props.api.operations.emplace_back("ping", [api] { return api.ping(); });
  props.width = 1400;
  props.height = 900;
  props.min_width = 1024;
  props.min_height = 700;
  props.geometry_file = s.CACHE_PATH.parent_path() / "window.json";
  props.loopback_port = s.LOCAL_HTTP_PORT;
  props.app_origin = _origin_from_url(start_url);
  return props;
}

window::GuiOptions gui_options() {
  const auto& s = config::settings();
  window::GuiOptions gui;
  gui.engine = window::is_windows ? window::Engine::webview2 : window::Engine::shell_default;
  gui.private_mode = false;
  gui.user_agent = s.USER_AGENT;
  gui.profile_dir = s.PROFILE_DIR;
  return gui;
}

}  // namespace kelvaro::app
