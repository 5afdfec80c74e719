#include "kelvaro/shell/app.hpp"

#include "kelvaro/shell/bridge.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "kelvaro/shell/log_setup.hpp"
#include "kelvaro/shell/power_events.hpp"
#include "kelvaro/shell/profile_move.hpp"
#include "kelvaro/shell/single_instance.hpp"
#include "kelvaro/shell/startup_failure.hpp"
#include "kelvaro/window/window.hpp"

namespace kelvaro {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("kelvaro.app");
  return l;
}

// The local server on the settings' port; a port that another program holds is said so in
// words the user can act on (the claim before has ruled out a running copy of this program), as
// is a port that the system keeps from programs.
void start_server(const http_api::DesktopState& state, int port) {
  try {
    http_api::start_local_http(state);
  } catch (const std::system_error& e) {
    if (os::is_address_in_use(e.code())) {
      throw std::runtime_error(shell::port_taken_message(port) + " (" + e.what() + ")");
    }
    if (os::is_port_reserved(e.code())) {
      throw std::runtime_error(shell::port_reserved_message(port) + " (" + e.what() + ")");
    }
    throw;
  }
}

}  // namespace

void run(std::optional<std::string> url) {
  shell::configure_logging();
  const config::Settings& settings = config::settings();

  const std::string start_url =
      json_text::trim(url && !url->empty() ? *url : settings.DEFAULT_V4_URL);
  const std::string origin = app::_origin_from_url(start_url);

  // One program per user and port, decided before the port is bound: a second start hands
  // over to the first instead of failing on the port.
  shell::InstanceClaim claim =
      shell::claim_instance(settings.LOCAL_HTTP_PORT, settings.CACHE_PATH.parent_path());
  if (!claim.guard) {
    if (claim.presented) {
      logger()->info("already running for port {}: its window is brought to the front",
                     settings.LOCAL_HTTP_PORT);
    } else if (claim.other_rights) {
      throw std::runtime_error(shell::elevated_copy_message(settings.LOCAL_HTTP_PORT));
    } else {
      logger()->warn(
          "already running for port {}, but it did not answer the request to show "
          "its window",
          settings.LOCAL_HTTP_PORT);
    }
    return;
  }

  // Earlier versions kept the profile in the app-data folder, which Windows roams. Only the
  // copy that holds the claim moves it: no other one is using it then.
  const std::filesystem::path earlier_profile = settings.CACHE_PATH.parent_path() / "WebView";
  if (earlier_profile != settings.PROFILE_DIR) {
    shell::move_profile(earlier_profile, settings.PROFILE_DIR);
  }

  // What start-up builds lives until the process ends: the relay worker, the server's threads
  // and the window's callbacks keep using it after the GUI loop has returned, up to the exit.
  // So it is never freed.
  auto* holder = new app::WindowHolder();
  PushFn push = [holder](const std::string& text) { app::push_kis(*holder, text); };
  PushFn push_state = [holder](const std::string& text) { app::push_kis_state(*holder, text); };

  auto kis = std::make_shared<relay::KisWsClient>();
  auto* state = new http_api::DesktopState(origin, kis, push, push_state);
  shell::watch_resume([kis] { kis->system_resumed(); });
  start_server(*state, settings.LOCAL_HTTP_PORT);

  auto loaded = [holder] { app::on_loaded(*holder); };
  app::_prepare_webview2();
  const app::DesktopApi api;
  std::unique_ptr<window::Window> window =
      window::create_window(app::window_properties(start_url, api));
  holder->set(window.release());
  holder->get()->on_loaded(loaded);
  claim.guard->serve(
      [holder] {
        logger()->info("another start asked for the window: bringing it to the front");
        holder->get()->present();
      },
      [holder] {
        logger()->info("asked to end (an installer replaces the program): closing the window");
        holder->get()->close();
      });
  claim.guard.release();  // held, like the lock it is, until the process ends

  window::run_gui_loop(app::gui_options());
}

}  // namespace kelvaro
