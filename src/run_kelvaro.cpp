// The program's entry: loads the settings, runs start-up, and ends the process when the window
// has been closed.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "kelvaro/app.hpp"
#include "kelvaro/config.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "run_kelvaro: start-up failed: %s\n", what);
  std::fflush(stderr);
  // Threads that start-up began (the local server) may still run; end without unwinding.
  std::_Exit(1);
}

}  // namespace

int main() {
  try {
    // The settings come first: a bad VUMO_HANTU_PORT stops here, before the app-data folder
    // is made.
    kelvaro::config::load();
    kelvaro::run();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown failure");
  }
  // The window is closed. The relay, the server and their connections end with the process,
  // whatever they are doing: nothing is stopped or saved first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
