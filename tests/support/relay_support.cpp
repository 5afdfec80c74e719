#include "support/relay_support.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <tlhelp32.h>
#else
#include <pthread.h>
#endif

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace kelvaro::testing {

PushRecorder::~PushRecorder() { std::lock_guard lock(_mu); }

void PushRecorder::operator()(const std::string& text) {
  const std::string name = current_thread_name();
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

#if defined(_WIN32)
namespace {

// GetThreadDescription is looked up as the platform layer looks up its counterpart: the
// import libraries of the cross-compiler do not declare it.
std::string description_of(HANDLE thread) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR wide = nullptr;
  if (get_description == nullptr || FAILED(get_description(thread, &wide))) return {};
  std::string name;
  for (PWSTR p = wide; *p != L'\0'; ++p) name.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  LocalFree(wide);
  return name;
}

}  // namespace

std::string current_thread_name() { return description_of(GetCurrentThread()); }

bool running_under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

int threads_named(const std::string& name) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  int n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    if (description_of(thread) == name) ++n;
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return n;
}
#else
bool running_under_wine() { return false; }

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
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

#endif

bool wait_no_threads_named(const std::string& name, std::chrono::milliseconds timeout) {
  return eventually([&] { return threads_named(name) == 0; }, timeout,
                    std::chrono::milliseconds(20));
}

void expect_relay_threads_gone() {
  EXPECT_TRUE(wait_no_threads_named("kis-ws", std::chrono::seconds(20)))
      << "a relay worker is left";
  EXPECT_TRUE(wait_no_threads_named("kis-deliver", std::chrono::seconds(20)))
      << "a delivery thread is left";
}

}  // namespace kelvaro::testing
