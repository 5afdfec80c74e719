// The local HTTP server started headless from the core library with a valid approval key in a
// protected cache file, for load tests of GET /kis/status beside GET /kis/ping.
//   status_server --port N --appdata DIR
// The cache lies in DIR's app-data folder; the protection key is found the way the program
// finds it (the caller points XDG_DATA_HOME at a throw-away folder and leaves no session bus).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelvaro/approval/cache.hpp"
#include "kelvaro/base/config.hpp"
#include "local_server.hpp"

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
  kelvaro::bench::install_settings(appdata);
  kelvaro::cache::save_approval(
      "bench-approval-key",
      kelvaro::cache::now_sec() + kelvaro::config::settings().APPROVAL_TTL_SEC);
  if (!kelvaro::cache::load_approval()) {
    std::fprintf(stderr, "status_server: the saved key does not read back\n");
    return 1;
  }
  auto server = kelvaro::bench::start_and_print_port(port);
  for (;;) ::pause();
}
