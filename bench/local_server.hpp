// What the headless local-server programs of the benchmarks share: settings over a given
// app-data folder with the relay pointed at a closed port, and the local server started on
// 127.0.0.1 with the port it took printed as the first line of standard output, where the
// bench scripts read it.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "kelvaro/shell/log_setup.hpp"

namespace kelvaro::bench {

// Installs the settings and sets up logging.
inline void install_settings(const std::string& appdata) {
  config::install(config::compute_settings([&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "APPDATA") return appdata;
    if (std::string(name) == "VUMO_KIS_WS_URL") return std::string("ws://127.0.0.1:9");
    return std::nullopt;
  }));
  shell::configure_logging();
}

// Starts the local server on `port` (0: any free port) and prints the port it took. Call it once
// a process: the server's state lives until the process ends.
inline std::shared_ptr<http::Server> start_and_print_port(int port,
                                                          http::ServerOptions options = {}) {
  static http_api::DesktopState state(
      "https://bench.example", std::make_shared<relay::KisWsClient>(), [](const std::string&) {});
  auto server = http_api::start_local_http(state, "127.0.0.1", port, std::move(options));
  std::printf("%d\n", server->port());
  std::fflush(stdout);
  return server;
}

}  // namespace kelvaro::bench
