// The local HTTP server started headless from the core library, for load tests.
//   http_ping_server [--port N] [--exit-after-start]
// Settings come from a throw-away app-data folder; the relay points at a closed port.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kelvaro/config.hpp"
#include "kelvaro/http_api.hpp"
#include "kelvaro/kis_ws.hpp"
#include "kelvaro/log.hpp"

int main(int argc, char** argv) {
  int port = 0;
  bool exit_after_start = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    if (a == "--exit-after-start") exit_after_start = true;
  }
  char tmpl[] = "/tmp/kelvaro-bench-XXXXXX";
  const char* appdata = ::mkdtemp(tmpl);
  if (appdata == nullptr) return 1;
  kelvaro::config::install(
      kelvaro::config::compute_settings([&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "APPDATA") return std::string(appdata);
        if (std::string(name) == "VUMO_KIS_WS_URL") return std::string("ws://127.0.0.1:9");
        return std::nullopt;
      }));
  kelvaro::log::configure();
  auto kis = std::make_shared<kelvaro::KisWsClient>();
  static kelvaro::http_api::DesktopState state("https://bench.example", kis,
                                               [](const std::string&) {});
  auto server = kelvaro::http_api::start_local_http(state, "127.0.0.1", port);
  std::printf("%d\n", server->port());
  std::fflush(stdout);
  if (exit_after_start) {
    std::filesystem::remove_all(appdata);
    std::_Exit(0);
  }
  for (;;) ::pause();
}
