#include "support/relay_support.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "kelvaro/log.hpp"

namespace kelvaro::testing {
namespace {

struct Lines {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
};

Lines& store() {
  static Lines s;
  return s;
}

class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    Lines& s = store();
    {
      std::lock_guard lock(s.mu);
      s.lines.push_back(std::move(line));
    }
    s.cv.notify_all();
  }
  void flush_() override {}
};

// The text after "HH:MM:SS ".
std::string_view after_time(const std::string& line) {
  return line.size() > 9 ? std::string_view(line).substr(9) : std::string_view();
}

}  // namespace

RelayLogCapture& RelayLogCapture::install() {
  static RelayLogCapture* capture = [] {
    log::set_sink_for_testing(std::make_shared<MemorySink>());
    return new RelayLogCapture();
  }();
  return *capture;
}

std::vector<std::string> RelayLogCapture::lines() const {
  std::lock_guard lock(store().mu);
  return store().lines;
}

void RelayLogCapture::clear() {
  std::lock_guard lock(store().mu);
  store().lines.clear();
}

std::size_t RelayLogCapture::count_starting(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& line : lines()) {
    if (after_time(line).substr(0, prefix.size()) == prefix) ++n;
  }
  return n;
}

bool RelayLogCapture::wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(store().mu);
  return store().cv.wait_for(lock, timeout, [&] { return pred(store().lines); });
}

bool RelayLogCapture::wait_count(const std::string& prefix, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<std::string>& lines) {
        std::size_t n = 0;
        for (const auto& line : lines) {
          if (after_time(line).substr(0, prefix.size()) == prefix) ++n;
        }
        return n >= count;
      },
      timeout);
}

int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ++n;
  }
  return n;
}

bool wait_no_threads_named(const std::string& name, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (threads_named(name) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kelvaro::testing
