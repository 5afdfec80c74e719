// Helpers of the relay tests: the program's log lines captured in memory, and the count of
// live relay worker threads (to prove that none is left behind).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kelvaro::testing {

// Captures every log line of the process from the first call of install() on. Install it once,
// before any thread logs: swapping sinks while other threads log is not thread-safe.
class RelayLogCapture {
 public:
  static RelayLogCapture& install();

  // Formatted lines ("HH:MM:SS [LEVEL] name: message", details on following lines), in order.
  std::vector<std::string> lines() const;
  void clear();
  // Lines whose text (after the time stamp) starts with `prefix`, e.g. "[WARNING] kelvaro.kis_ws:".
  std::size_t count_starting(const std::string& prefix) const;
  // Waits until `pred` holds for the captured lines.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds timeout) const;
  bool wait_count(const std::string& prefix, std::size_t count,
                  std::chrono::milliseconds timeout) const;

 private:
  RelayLogCapture() = default;
};

// Threads of this process named `name` (e.g. "kis-ws").
int threads_named(const std::string& name);
// Waits until no thread of that name is left.
bool wait_no_threads_named(const std::string& name, std::chrono::milliseconds timeout);

}  // namespace kelvaro::testing
