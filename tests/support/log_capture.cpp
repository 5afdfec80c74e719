#include "support/log_capture.hpp"

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string_view>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "kelvaro/base/log.hpp"

namespace kelvaro::testing {

struct LogCapture::Store {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Record> records;
};

namespace {

constexpr const char* PROGRAM_LOGGERS[] = {"kelvaro.app", "kelvaro.http_api", "kelvaro.approval",
                                           "kelvaro.kis_ws"};

class StoreSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StoreSink(std::shared_ptr<LogCapture::Store> store) : _store(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    LogCapture::Record record{msg.level,
                              std::string(msg.logger_name.data(), msg.logger_name.size()),
                              std::string(msg.payload.data(), msg.payload.size()), std::move(line)};
    {
      std::lock_guard lock(_store->mutex);
      _store->records.push_back(std::move(record));
    }
    _store->changed.notify_all();
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::Store> _store;
};

// The line without its "HH:MM:SS " time stamp.
std::string_view after_time(const std::string& line) {
  return line.size() > 9 ? std::string_view(line).substr(9) : std::string_view();
}

std::size_t count_starting_in(const std::vector<LogCapture::Record>& records,
                              const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& r : records) {
    if (after_time(r.line).starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace

LogCapture::LogCapture() : _store(std::make_shared<Store>()) {
  log::set_sink_for_testing(std::make_shared<StoreSink>(_store));
}

LogCapture::LogCapture(spdlog::level::level_enum threshold) : LogCapture() {
  _threshold = threshold;
  for (const char* name : PROGRAM_LOGGERS) log::get(name)->set_level(threshold);
}

LogCapture::~LogCapture() {
  if (!_threshold) return;
  for (const char* name : PROGRAM_LOGGERS) log::get(name)->set_level(spdlog::level::info);
}

LogCapture& LogCapture::process_wide() {
  static LogCapture* capture = new LogCapture();
  return *capture;
}

std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard lock(_store->mutex);
  return _store->records;
}

std::vector<LogCapture::Record> LogCapture::records_of(const std::string& logger) const {
  std::vector<Record> out;
  for (auto& r : records()) {
    if (r.logger == logger) out.push_back(std::move(r));
  }
  return out;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& r : records()) out += r.line + '\n';
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(_store->mutex);
  _store->records.clear();
}

std::size_t LogCapture::count_starting(const std::string& prefix) const {
  return count_starting_in(records(), prefix);
}

bool LogCapture::wait_until(const std::function<bool(const std::vector<Record>&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_store->mutex);
  return _store->changed.wait_for(lock, timeout, [&] { return pred(_store->records); });
}

bool LogCapture::wait_count(const std::string& prefix, std::size_t count,
                            std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<Record>& records) {
        return count_starting_in(records, prefix) >= count;
      },
      timeout);
}

}  // namespace kelvaro::testing
