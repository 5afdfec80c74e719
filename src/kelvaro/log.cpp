/*
 * Hands out named spdlog loggers that write through one common sink, and prepares outside text and
 * exceptions for their lines. get() finds a logger by name or builds one on the sink from
 * current_sink(), which creates it on first use and keeps it in State under a mutex. LineFormatter
 * then lays out each record. set_sink_for_testing() has to change both State, for loggers still to
 * come, and the loggers already registered.
 */
#include "kelvaro/log.hpp"

#include <ctime>
#include <mutex>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "kelvaro/json_text.hpp"
#include "kelvaro/platform/os.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace kelvaro::log {
namespace {

// spdlog's own level names are "warning"/"critical" in lower case; the program's lines use the
// upper-case names DEBUG/INFO/WARNING/ERROR.
std::string_view level_name(spdlog::level::level_enum level) {
  // Trace has no name of its own and prints as DEBUG; the default takes values that are no message
  // level, such as off.
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

// Copies the payload unchanged, line breaks included, so text from outside has to go through
// printable() before it is logged.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::time_t t = spdlog::log_clock::to_time_t(msg.time);
    const std::tm local = platform::local_time(t);
    char clock[16];
    // The time takes 8 characters plus the terminator, which n leaves out.
    const std::size_t n = std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    dest.append(clock, clock + n);
    dest.append(std::string_view(" ["));
    const auto lv = level_name(msg.level);
    dest.append(lv.data(), lv.data() + lv.size());
    dest.append(std::string_view("] "));
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.append(std::string_view(": "));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    // The formatter has no fields, so a new one is as good as a copy.
    return std::make_unique<LineFormatter>();
  }
};

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink;
};

// A local static is built on the first call, even when several threads make it at once.
State& state() {
  static State s;
  return s;
}

std::shared_ptr<spdlog::sinks::sink> current_sink() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.sink) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // Set before the sink is stored, so no line can go out in spdlog's default layout.
    sink->set_formatter(std::make_unique<LineFormatter>());
    s.sink = sink;
  }
  return s.sink;
}

}  // namespace

void configure() { (void)current_sink(); }

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto sink = current_sink();
  // A logger found here keeps its own level and sinks; the settings below apply to new ones only.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_level(spdlog::level::info);
  // Trace is the lowest level, so every line logged is flushed at once.
  logger->flush_on(spdlog::level::trace);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same name first; use that one.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

std::string printable(std::string_view text) {
  std::string repaired;
  if (!json_text::is_valid_utf8(text)) {
    repaired = json_text::repair_utf8(text);
    // `text` now points into `repaired`, which is declared outside this block so that it lives as
    // long as the loop.
    text = repaired;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\x";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0xF]);
      }
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    const auto next = [&](std::size_t k) {
      // Past the end this gives 0, which matches none of the tests below, so a sequence is not
      // read beyond the text.
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      out += "\\u00";
      out.push_back(HEX[next(1) >> 4]);
      out.push_back(HEX[next(1) & 0xF]);
      i += 1;
      continue;
    }
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void error_with_details(spdlog::logger& logger, spdlog::level::level_enum level,
                        std::string_view message, const std::exception_ptr& error) {
  std::string details;
  try {
    // Throwing it again is the way to reach the exception's type and text; a null pointer skips
    // this and gives "(no details)".
    if (error) std::rethrow_exception(error);
    details = "(no details)";
  } catch (const std::exception& e) {
    details = boost::core::demangle(typeid(e).name()) + ": " + printable(e.what());
  } catch (...) {
    details = "unknown failure";
  }
  // The message is passed as an argument, not as the format, so braces in it are printed as they
  // are.
  logger.log(level, "{}\n{}", message, details);
}

void set_sink_for_testing(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(std::make_unique<LineFormatter>());
  {
    // Stored first, so that a logger created from here on starts with the new sink. The lock ends
    // with this block, before spdlog's registry is walked.
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = sink;
  }
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    // The sink list is changed without a lock of this module, so no other thread should be logging
    // during the call.
    l->sinks().clear();
    l->sinks().push_back(sink);
  });
}

}  // namespace kelvaro::log
