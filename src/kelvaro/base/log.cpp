#include "kelvaro/base/log.hpp"

#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/base/private_files.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace kelvaro::log {
namespace {

// spdlog's own level names are "warning"/"critical" in lower case; the program's lines use the
// upper-case names DEBUG/INFO/WARNING/ERROR.
std::string_view level_name(spdlog::level::level_enum level) {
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

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::time_t t = spdlog::log_clock::to_time_t(msg.time);
    const std::tm local = os::local_time(t);
    char clock[16];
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
    return std::make_unique<LineFormatter>();
  }
};

// Logger names of this file's own lines.
constexpr const char* SETUP_LOGGER = "kelvaro.app";

using Sinks = std::vector<spdlog::sink_ptr>;

struct State {
  std::mutex mutex;
  // Standard error alone until configure() (or a test) decides.
  std::optional<Sinks> sinks;
  bool configured = false;
};

State& state() {
  static State s;
  return s;
}

// The rotating log file that every program of the user shares (see log.hpp): each line is
// appended, and each rotation made, under the lock of all of them, with the file opened anew.
class SharedRotatingFile final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SharedRotatingFile(std::filesystem::path file, std::size_t max_bytes, std::size_t count)
      : _file(std::move(file)),
        _max_bytes(max_bytes),
        _count(count),
        _lock(std::filesystem::path(_file) += ".lock") {
    // Unusable from the start (a folder in its place, a link, another user's): say so now, so
    // that configure() leaves the file out with a reason instead of failing on every line.
    os::prepare_private_file(_file);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::lock_guard held(_lock);
    std::error_code error;
    const auto size = std::filesystem::file_size(_file, error);
    if (!error && size > 0 && size + line.size() > _max_bytes) rotate();
    file::append(_file, std::string_view(line.data(), line.size()));
  }
  void flush_() override {}  // every line is written through at once

 private:
  // kelvaro.log, kelvaro.1.log, kelvaro.2.log ...
  std::filesystem::path numbered(std::size_t n) const {
    if (n == 0) return _file;
    std::filesystem::path name = _file.stem();
    name += "." + std::to_string(n);
    name += _file.extension();
    return _file.parent_path() / name;
  }

  // Each file moves one place older and the oldest goes. A file that cannot move (a reader
  // holds it open on Windows) stays where it is, and the next line tries again: its lines are
  // kept, the bound is late.
  void rotate() {
    std::error_code ignored;
    if (_count <= 1) {
      std::filesystem::remove(_file, ignored);
      return;
    }
    std::filesystem::remove(numbered(_count - 1), ignored);
    for (std::size_t n = _count - 1; n > 0; --n) {
      if (std::filesystem::exists(numbered(n - 1), ignored)) {
        std::filesystem::rename(numbered(n - 1), numbered(n), ignored);
      }
    }
  }

  const std::filesystem::path _file;
  const std::size_t _max_bytes;
  const std::size_t _count;
  file::ProcessLock _lock;
};

spdlog::sink_ptr formatted(spdlog::sink_ptr sink) {
  sink->set_formatter(std::make_unique<LineFormatter>());
  return sink;
}

Sinks current_sinks() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.sinks) s.sinks = Sinks{formatted(std::make_shared<spdlog::sinks::stderr_sink_mt>())};
  return *s.sinks;
}

void install(const Sinks& sinks) {
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks = sinks;
    s.configured = true;
  }
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = sinks; });
}

std::string path_text(const std::filesystem::path& path) {
  try {
    const std::u8string u8 = path.u8string();
    return printable(std::string(u8.begin(), u8.end()));
  } catch (const std::exception&) {
    return "(a path that cannot be shown)";
  }
}

// Installs the sinks of `destinations`; a log file that cannot be opened is left out and the
// reason logged to what remains. `file_failure` is a reason found before (no app-data folder).
void use(const Destinations& destinations, std::string file_failure) {
  Sinks sinks;
  if (destinations.standard_error) {
    sinks.push_back(formatted(std::make_shared<spdlog::sinks::stderr_sink_mt>()));
  }
  if (!destinations.file.empty()) {
    try {
      // The lines tell what the user did and when: the user's alone, like the rest of the
      // app-data folder. The folder is private; each file, the rotated ones' future selves
      // included, is made (or checked) private as it is opened, so that it is never created
      // with the umask's mode and a link planted in its place is not followed.
      os::make_private_dir(destinations.file.parent_path());
      sinks.push_back(formatted(std::make_shared<SharedRotatingFile>(
          destinations.file, destinations.file_max_bytes, destinations.file_count)));
    } catch (const std::exception& e) {
      file_failure = e.what();
    }
  }
  install(sinks);
  if (!file_failure.empty()) {
    // No path when the folder it would be in could not be found.
    const std::string file =
        destinations.file.empty() ? std::string() : path_text(destinations.file) + " ";
    get(SETUP_LOGGER)->warn("log file {}not used: {}", file, printable(file_failure));
  }
}

}  // namespace

void configure(const std::function<std::filesystem::path()>& app_data_dir) {
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.configured) return;
  }
  Destinations destinations;
  std::string failure;
  try {
    destinations.file = app_data_dir() / "logs" / "kelvaro.log";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  use(destinations, std::move(failure));
}

void configure_for_testing(const Destinations& destinations) { use(destinations, {}); }

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto sinks = current_sinks();
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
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
    text = repaired;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      // The same switch shape as json_text's escaping, deliberately not shared: a log line is
      // read by people and grep, so its escapes differ (\xHH, DEL escaped, no \b or \f).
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
    if (error) std::rethrow_exception(error);
    details = "(no details)";
  } catch (const std::exception& e) {
    details = boost::core::demangle(typeid(e).name()) + ": " + printable(e.what());
  } catch (...) {
    details = "unknown failure";
  }
  logger.log(level, "{}\n{}", message, details);
}

void set_sink_for_testing(std::shared_ptr<spdlog::sinks::sink> sink) {
  install(Sinks{formatted(std::move(sink))});
}

}  // namespace kelvaro::log
