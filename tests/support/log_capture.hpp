// Every log line the program writes, captured in memory, with its level and logger, for tests
// and benchmarks that check what is logged.
//
// Threading: lines arrive from any thread; every member may be called from any thread. Creating
// a capture swaps the sink of every logger, which is not safe while other threads log: create
// it before the threads under test start, or use process_wide() once at the start.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace kelvaro::testing {

class LogCapture {
 public:
  struct Record {
    spdlog::level::level_enum level;
    std::string logger;
    std::string message;  // as logged, details included
    std::string line;     // as written: "HH:MM:SS [LEVEL] name: message", no final newline
  };

  // Captures what the loggers let through at the levels they have.
  LogCapture();
  // Also lowers the program's loggers ("kelvaro.app", "kelvaro.http_api", "kelvaro.approval",
  // "kelvaro.kis_ws") to `threshold` while it exists; they are back at INFO afterwards.
  explicit LogCapture(spdlog::level::level_enum threshold);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // One capture for the whole process, made by the first call and never replaced: for tests
  // whose program threads may still log while the next test starts.
  static LogCapture& process_wide();

  std::vector<Record> records() const;
  std::vector<Record> records_of(const std::string& logger) const;
  // Every line as written, each ending in "\n"; details stand on lines of their own.
  std::string text() const;
  // text() cut at its line ends: a record with details gives several lines.
  std::vector<std::string> lines() const;
  void clear();

  // Records whose line, after the time stamp, starts with `prefix`, e.g.
  // "[WARNING] kelvaro.kis_ws: ".
  std::size_t count_starting(const std::string& prefix) const;
  // Waits until `pred` holds for the records so far.
  bool wait_until(const std::function<bool(const std::vector<Record>&)>& pred,
                  std::chrono::milliseconds timeout) const;
  bool wait_count(const std::string& prefix, std::size_t count,
                  std::chrono::milliseconds timeout) const;

  struct Store;

 private:
  std::shared_ptr<Store> _store;
  std::optional<spdlog::level::level_enum> _threshold;
};

}  // namespace kelvaro::testing
