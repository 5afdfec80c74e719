// The local HTTP server started headless from the core library, for load tests.
//   http_ping_server [--port N] [--exit-after-start]
// Settings come from a throw-away app-data folder; the relay points at a closed port.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "local_server.hpp"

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
  kelvaro::bench::install_settings(appdata);
  auto server = kelvaro::bench::start_and_print_port(port);
  if (exit_after_start) {
    std::filesystem::remove_all(appdata);
    std::_Exit(0);
  }
  for (;;) ::pause();
}
