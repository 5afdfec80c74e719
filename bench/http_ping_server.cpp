// The local HTTP server started headless from the core library, for load tests. Builds for
// Linux and Windows (bench/local_server_wine.sh runs both side by side).
//   http_ping_server [--port N] [--exit-after-start] [--any-local-user]
// Settings come from a throw-away app-data folder; the relay points at a closed port.
// --any-local-user takes every loopback peer as this user without looking it up: under Wine
// the connection table cannot name the owner of a Linux process such as wrk.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "local_server.hpp"

int main(int argc, char** argv) {
  int port = 0;
  bool exit_after_start = false;
  kelvaro::http::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    if (a == "--exit-after-start") exit_after_start = true;
    if (a == "--any-local-user") {
      options.peer_user = [](const kelvaro::http::Ipv4End&, const kelvaro::http::Ipv4End&) {
        return kelvaro::http::PeerUser{true, "not looked up (--any-local-user)"};
      };
    }
  }
  std::error_code ec;
  const auto appdata = std::filesystem::temp_directory_path(ec) /
                       ("kelvaro-bench-" + std::to_string(std::random_device{}()));
  if (ec || !std::filesystem::create_directory(appdata, ec)) return 1;
  kelvaro::bench::install_settings(appdata.string());
  auto server = kelvaro::bench::start_and_print_port(port, std::move(options));
  if (exit_after_start) {
    std::filesystem::remove_all(appdata, ec);
    std::_Exit(0);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
