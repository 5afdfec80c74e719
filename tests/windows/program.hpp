// A Windows program of the build started as a user's PC starts it, from a Windows test:
// with its own %APPDATA% and environment, ended (if still running) when the test is done.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kelvaro::testing {

// The program `exe` with the test's environment plus `set`
// (nullopt: removed); the child inherits it, then the test's own comes back.
class Program {
 public:
  Program(const std::filesystem::path& appdata,
          std::initializer_list<std::pair<const wchar_t*, std::optional<std::wstring>>> set,
          const std::filesystem::path& exe) {
    SetEnvironmentVariableW(L"APPDATA", appdata.c_str());
    for (const auto& [name, value] : set) {
      SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    // Built on Linux: the path is the host's, which Wine shows as drive Z:.
    std::wstring command = L"\"Z:" + exe.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    _started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &_info) != 0;
    for (const auto& [name, value] : set) SetEnvironmentVariableW(name, nullptr);
    EXPECT_TRUE(_started) << "CreateProcessW failed: " << GetLastError();
  }
  ~Program() {
    if (!_started) return;
    if (WaitForSingleObject(_info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(_info.hProcess, 9);
    CloseHandle(_info.hThread);
    CloseHandle(_info.hProcess);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status; nullopt when it is still running after `wait`.
  std::optional<DWORD> wait_exit(std::chrono::milliseconds wait) {
    if (!_started) return std::nullopt;
    if (WaitForSingleObject(_info.hProcess, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD status = 0;
    GetExitCodeProcess(_info.hProcess, &status);
    return status;
  }
  DWORD id() const { return _info.dwProcessId; }

 private:
  PROCESS_INFORMATION _info{};
  bool _started = false;
};

}  // namespace kelvaro::testing
