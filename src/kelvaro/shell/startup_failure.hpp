// What a failed start-up tells the person at the screen, and how: the reason on standard
// error, the failure with its details in the log (whose file support asks for), and a modal
// error dialog when a person can see one. The dialog itself is the platform's
// (error_box.hpp); it comes in as a StartupDialog so that tests decide whether "a
// display is there" and see whether the dialog was asked for.
//
// Threading: the main thread, after log::configure.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "kelvaro/base/config.hpp"

namespace kelvaro::shell {

// Set to "1" (or any other non-empty value but "0"), no dialog is shown: tests and unattended
// runs have nobody to dismiss it, and the program would never end. "0" and the empty value ask
// for dialogs as if the variable were not set.
inline constexpr const char* NO_DIALOGS_VARIABLE = "VUMO_HANTU_NO_DIALOGS";

// Whether failures may be shown in a dialog, by NO_DIALOGS_VARIABLE in `env`.
bool dialogs_wanted(const config::EnvLookup& env = config::process_env);

struct StartupDialog {
  // Whether a dialog can be shown at all (a display can be opened).
  std::function<bool()> display_available;
  // Shows the message, titled, and returns once it is closed. `page`: a web page that mends
  // the failure (HelpPageError::page), which the dialog offers to open; empty for none.
  std::function<void(const std::string& title, const std::string& message, const std::string& page)>
      show;
};

// Reports the failure `error` of start-up: the line "run_kelvaro: start-up failed: <reason>" on
// standard error, "start-up failed" with the details in the log (file included), then the
// reason in `dialog` titled config::WINDOW_TITLE when dialogs are wanted and a display is
// available. Answers whether the dialog was shown.
bool report_failure(const std::exception_ptr& error, const StartupDialog& dialog,
                    const config::EnvLookup& env = config::process_env);

// The message of a start-up that found `port` taken by another program (not a running copy of
// this one, which a second start hands over to): the port and the setting that changes it.
std::string port_taken_message(int port);

// The message of a start-up whose `port` the system keeps from programs (Windows reserves
// ranges for Hyper-V, WSL and Docker; Linux keeps the ports below 1024): the port and the
// setting that changes it.
std::string port_reserved_message(int port);

// The message of a start-up that found this program already running for `port` with rights
// this one lacks (started as administrator) and could not bring its window to the front.
std::string elevated_copy_message(int port);

}  // namespace kelvaro::shell
