// One logging set-up for the whole process: INFO threshold, standard error, lines of the form
// "HH:MM:SS [LEVEL] kelvaro.module: message".
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace kelvaro::log {

// Configures logging once; later calls change nothing. Safe before any logger is used.
void configure();

// The logger of one module ("kelvaro.app", "kelvaro.http_api", "kelvaro.approval",
// "kelvaro.kis_ws"). Loggers share the one sink set up by configure().
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Text from outside (a peer's message, a close reason, a request line) as it may appear in a
// log line: every control character that could end the line or forge another one is shown
// escaped: CR, LF and tab as \r \n \t, the other C0 controls and DEL as \x1b, the C1 controls
// and U+2028, U+2029 as \u0085, \u2028. Other valid UTF-8 stays as it is; ill-formed sequences
// become U+FFFD.
std::string printable(std::string_view text);

// Logs `message` with the details of the exception currently being handled (or of `error`) on
// the following lines, the way a failure is reported in this program. The exception's text is
// logged printable(): it often quotes what a peer sent.
void error_with_details(spdlog::logger& logger, spdlog::level::level_enum level,
                        std::string_view message, const std::exception_ptr& error);

// Routes every logger to another sink (tests capture lines this way). Keeps the line format.
void set_sink_for_testing(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace kelvaro::log
