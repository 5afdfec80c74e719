// The local HTTP server started headless from the core library with a valid approval key in a
// protected cache file, for load tests of GET /kis/status beside GET /kis/ping.
//   status_server --port N --appdata DIR
// The cache lies in DIR's app-data folder; the protection key is found the way the program
// finds it (the caller points XDG_DATA_HOME at a throw-away folder and leaves no session bus).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kelvaro/cache.hpp"
#include "kelvaro/config.hpp"
#include "kelvaro/http_api.hpp"
#include "kelvaro/kis_ws.hpp"
#include "kelvaro/log.hpp"

int main(int argc, char** argv) {
  int port = 0;
  std::string appdata;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--appdata") appdata = argv[i + 1];
  }
  if (appdata.empty()) {
    std::fprintf(stderr, "usage: status_server --port N --appdata DIR\n");
    return 2;
  }
  kelvaro::config::install(
      kelvaro::config::compute_settings([&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "APPDATA") return appdata;
        if (std::string(name) == "VUMO_KIS_WS_URL") return std::string("ws://127.0.0.1:9");
        return std::nullopt;
      }));
  kelvaro::log::configure();
  kelvaro::cache::save_approval(
      "bench-approval-key",
      kelvaro::cache::now_sec() + kelvaro::config::settings().APPROVAL_TTL_SEC);
  if (!kelvaro::cache::load_approval()) {
    std::fprintf(stderr, "status_server: the saved key does not read back\n");
    return 1;
  }
  auto kis = std::make_shared<kelvaro::KisWsClient>();
  static kelvaro::http_api::DesktopState state("https://bench.example", kis,
                                               [](const std::string&) {});
  auto server = kelvaro::http_api::start_local_http(state, "127.0.0.1", port);
  std::printf("%d\n", server->port());
  std::fflush(stdout);
  for (;;) ::pause();
}
