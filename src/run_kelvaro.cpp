// The program's entry: loads the settings, runs start-up, and ends the process when the window
// has been closed. A failed start-up ends it with exit status 1 and tells the user why: on
// standard error, and where the program has none (Windows), in the log file and a message box.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "kelvaro/app.hpp"
#include "kelvaro/config.hpp"
#include "kelvaro/log.hpp"
#include "kelvaro/platform/os.hpp"

namespace {

// Set to any non-empty value, no box is shown: tests and unattended runs have nobody to
// dismiss it, and the program would never end.
constexpr const char* NO_DIALOGS_VARIABLE = "VUMO_HANTU_NO_DIALOGS";

std::string reason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

[[noreturn]] void fail(const std::exception_ptr& error) {
  const std::string what = reason(error);
  std::fprintf(stderr, "run_kelvaro: start-up failed: %s\n", what.c_str());
  std::fflush(stderr);
  // Where standard error is all there is (Linux), the line above is the report; a second one
  // through the log would only repeat it there.
  if (kelvaro::platform::keeps_log_file()) {
    kelvaro::log::error_with_details(*kelvaro::log::get("kelvaro.app"), spdlog::level::err,
                                     "start-up failed", error);
  }
  const auto no_dialogs = kelvaro::config::process_env(NO_DIALOGS_VARIABLE);
  if (!no_dialogs || no_dialogs->empty()) {
    kelvaro::platform::show_error_box(kelvaro::config::WINDOW_TITLE, what);
  }
  // Threads that start-up began (the local server) may still run; end without unwinding.
  std::_Exit(1);
}

}  // namespace

int main() {
  try {
    // Logging first, so that the log file (where there is one) holds any failure below.
    kelvaro::log::configure();
    // Then the settings: a bad VUMO_HANTU_PORT stops here, before the app-data folder is made
    // (on Linux; the Windows log file lives in that folder, so there it exists by now).
    kelvaro::config::load();
    kelvaro::run();
  } catch (...) {
    fail(std::current_exception());
  }
  // The window is closed. The relay, the server and their connections end with the process,
  // whatever they are doing: nothing is stopped or saved first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
