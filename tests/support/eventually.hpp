// Polling for a condition that another thread, process or window brings about.
#pragma once

#include <chrono>
#include <thread>

namespace kelvaro::testing {

// Looks at `pred` every `interval` until it holds (true) or `timeout` has passed (false). The
// last look comes after the time-out, so a condition met during the final pause still counts.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace kelvaro::testing
