// The program's entry: loads the settings, runs start-up, and ends the process when the window
// has been closed (or at once, when a running copy took over). A failed start-up ends it with
// exit status 1 once it has told the user why: on standard error, in the log file and in an
// error dialog when there is a display to show one (startup.hpp).
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/shell/app.hpp"
#include "kelvaro/shell/error_box.hpp"
#include "kelvaro/shell/log_setup.hpp"
#include "kelvaro/shell/startup_failure.hpp"

int main() {
  try {
    // Logging first, so that the log file holds any failure below.
    kelvaro::shell::configure_logging();
    kelvaro::config::load();
    kelvaro::run();
  } catch (...) {
    kelvaro::shell::report_failure(std::current_exception(), {kelvaro::shell::can_show_dialogs,
                                                              kelvaro::shell::show_error_box});
    // Threads that start-up began (the local server) may still run; end without unwinding.
    std::_Exit(1);
  }
  // The window is closed. The relay, the server and their connections end with the process,
  // whatever they are doing: nothing is stopped or saved first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
