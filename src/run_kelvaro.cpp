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

#if defined(_WIN32)
#include "kelvaro/shell/crash_dump.hpp"
#endif
#if defined(KELVARO_TEST_HOOKS)
#include <stdexcept>
#include <string>
#include <thread>

#include "kelvaro/base/os.hpp"
#endif

namespace {

#if defined(_WIN32)
// A crash leaves a dump beside the log file (crash_dump.hpp).
void keep_crash_dumps() {
  try {
    kelvaro::shell::install_crash_dumps(kelvaro::config::app_data_dir() / "logs");
  } catch (const std::exception&) {
    // No app-data folder: the log has said so already, and start-up stops on it below.
  }
}
#endif

#if defined(KELVARO_TEST_HOOKS)
// Only in the tests' build of the program: KELVARO_TEST_CRASH makes it crash the way it names.
void crash_when_asked() {
  const auto how = kelvaro::os::get_environment("KELVARO_TEST_CRASH").value_or("");
  const auto fault = [] { *static_cast<volatile int*>(nullptr) = 1; };
  if (how == "access") fault();
  if (how == "thread") std::thread(fault).join();
  if (how == "terminate") {
    std::thread([] { throw std::runtime_error("test crash"); }).join();
  }
}
#endif

}  // namespace

int main() {
  try {
    // Logging first, so that the log file holds any failure below.
    kelvaro::shell::configure_logging();
#if defined(_WIN32)
    keep_crash_dumps();
#endif
#if defined(KELVARO_TEST_HOOKS)
    crash_when_asked();
#endif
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
