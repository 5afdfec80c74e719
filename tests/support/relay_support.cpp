#include "support/relay_support.hpp"

#include <pthread.h>

#include <filesystem>
#include <fstream>

#include "support/eventually.hpp"

namespace kelvaro::testing {

PushRecorder::~PushRecorder() { std::lock_guard lock(_mu); }

void PushRecorder::operator()(const std::string& text) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::unique_lock lock(_mu);
  _texts.push_back(text);
  _threads.emplace_back(name);
  // Notified under the lock: the fixture may be torn down as soon as a waiter sees the text.
  _cv.notify_all();
  _cv.wait_for(lock, std::chrono::seconds(15), [&] { return !_holding; });
}

void PushRecorder::hold() {
  std::lock_guard lock(_mu);
  _holding = true;
}

void PushRecorder::release() {
  std::lock_guard lock(_mu);
  _holding = false;
  _cv.notify_all();
}

bool PushRecorder::wait(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mu);
  return _cv.wait_for(lock, timeout, [&] { return _texts.size() >= count; });
}

std::vector<std::string> PushRecorder::texts() const {
  std::lock_guard lock(_mu);
  return _texts;
}

std::vector<std::string> PushRecorder::threads() const {
  std::lock_guard lock(_mu);
  return _threads;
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
  return eventually([&] { return threads_named(name) == 0; }, timeout,
                    std::chrono::milliseconds(20));
}

}  // namespace kelvaro::testing
