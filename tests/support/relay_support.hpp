// Helpers of the relay tests: a push function that records what the relay delivered, and the
// count of live relay worker threads (to prove that none is left behind). Log lines:
// support/log_capture.hpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaro::testing {

// Records each text it is called with and the name of the thread it came on; calls come from
// any thread. hold() makes the calls stall, as a page that stops answering would, for up to
// 15 s each, until release().
class PushRecorder {
 public:
  // Locks once more, so the relay worker's last notify happens before the destruction.
  ~PushRecorder();
  void operator()(const std::string& text);
  void hold();
  void release();
  // Waits until `count` texts have come.
  bool wait(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<std::string> texts() const;
  std::vector<std::string> threads() const;

 private:
  mutable std::mutex _mu;
  std::condition_variable _cv;
  std::vector<std::string> _texts;
  std::vector<std::string> _threads;
  bool _holding = false;
};

// Whether this Windows program runs under Wine rather than Windows (false on Linux).
bool running_under_wine();

// The name of the calling thread, as os::name_this_thread gave it ("" when it has none).
std::string current_thread_name();
// Threads of this process named `name` (e.g. "kis-ws").
int threads_named(const std::string& name);
// Waits until no thread of that name is left.
bool wait_no_threads_named(const std::string& name, std::chrono::milliseconds timeout);
// Waits up to 20 s each for every relay worker and delivery thread to end; a test failure for
// each kind left behind.
void expect_relay_threads_gone();

}  // namespace kelvaro::testing
