// The local HTTP server with a relay client connected to a local WebSocket server, for load
// tests of POST /kis/send (bench/relay.sh drives it with wrk).
//   relay_send_server [--no-relay]
// Prints the HTTP port on the first line. Then, for every line "report" on standard input, waits
// until the WebSocket server has received nothing new for 300 ms and prints
// "<messages received> <seconds from the first to the last>". With --no-relay the relay is
// never started, so every send answers {"success": false} at once: the HTTP-only ceiling.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "kelvaro/base/log.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "kelvaro/shell/log_setup.hpp"
#include "support/ws_test_server.hpp"

int main(int argc, char** argv) {
  const bool relay = !(argc > 1 && std::string(argv[1]) == "--no-relay");
  kelvaro::shell::configure_logging();
  kelvaro::log::get("kelvaro.kis_ws")->set_level(spdlog::level::warn);
  kelvaro::log::get("kelvaro.http_api")->set_level(spdlog::level::warn);

  kelvaro::testing::WsTestServer kis_server;
  auto kis = std::make_shared<kelvaro::relay::KisWsClient>(kis_server.url());
  static kelvaro::http_api::DesktopState state("https://bench.example", kis,
                                               [](const std::string&) {});
  if (relay) {
    kis->start();
    if (!kis->wait_connected(std::chrono::seconds(12))) {
      std::fprintf(stderr, "relay did not connect\n");
      return 1;
    }
  }
  auto http = kelvaro::http_api::start_local_http(state, "127.0.0.1", 0);
  std::printf("%d\n", http->port());
  std::fflush(stdout);

  // Watches the WebSocket server's count: when the first and the latest message arrived.
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> quit{false};
  std::atomic<std::size_t> seen{0};
  std::atomic<Clock::rep> first{0};
  std::atomic<Clock::rep> last{0};
  std::thread watcher([&] {
    while (!quit) {
      const std::size_t n = kis_server.received_count();
      if (n != seen) {
        const auto now = Clock::now().time_since_epoch().count();
        if (seen == 0) first = now;
        last = now;
        seen = n;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "report") continue;
    std::size_t before = seen;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (seen == before) break;
      before = seen;
    }
    const double seconds =
        std::chrono::duration<double>(Clock::duration(last.load() - first.load())).count();
    std::printf("%zu %.6f\n", seen.load(), seconds);
    std::fflush(stdout);
  }
  quit = true;
  watcher.join();
  kis->stop();
  http->shutdown();
  return 0;
}
