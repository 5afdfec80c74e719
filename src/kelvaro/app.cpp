#include "kelvaro/app.hpp"

#include "kelvaro/bridge.hpp"

#include <memory>

#include "kelvaro/config.hpp"
#include "kelvaro/http_api.hpp"
#include "kelvaro/json_text.hpp"
#include "kelvaro/kis_ws.hpp"
#include "kelvaro/log.hpp"
#include "kelvaro/platform/window.hpp"

namespace kelvaro {

void run(std::optional<std::string> url) {
  log::configure();
  const config::Settings& settings = config::settings();

  const std::string start_url =
      json_text::trim(url && !url->empty() ? *url : settings.DEFAULT_V4_URL);
  const std::string origin = app::_origin_from_url(start_url);

  // What start-up builds lives until the process ends: the relay worker, the server's threads
  // and the window's callbacks keep using it after the GUI loop has returned, up to the exit.
  // So it is never freed.
  auto* holder = new app::WindowHolder();
  PushFn push = [holder](const std::string& text) { app::push_kis(*holder, text); };
  PushFn push_state = [holder](const std::string& text) { app::push_kis_state(*holder, text); };

  auto kis = std::make_shared<KisWsClient>();
  auto* state = new http_api::DesktopState(origin, kis, push, push_state);
  http_api::start_local_http(*state);

  auto loaded = [holder] { app::on_loaded(*holder); };
  app::_prepare_webview2();
  const app::DesktopApi api;
  std::unique_ptr<platform::Window> window =
      platform::create_window(app::window_properties(start_url, api));
  holder->set(window.release());
  holder->get()->on_loaded(loaded);

  platform::run_gui_loop(app::gui_options());
}

}  // namespace kelvaro
