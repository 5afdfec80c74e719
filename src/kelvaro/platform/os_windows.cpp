#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kelvaro/platform/os.hpp"

namespace kelvaro::platform {
namespace {

// UTF-8 to UTF-16; ill-formed sequences become U+FFFD.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

void name_this_thread(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so that the program still
  // starts on older systems, where threads stay unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  std::wstring wide;
  for (const char* p = name; *p != '\0'; ++p) wide.push_back(static_cast<unsigned char>(*p));
  set_description(GetCurrentThread(), wide.c_str());
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  if (localtime_s(&local, &t) != 0) return std::tm{};
  return local;
}

void set_environment(const char* name, const std::string& value) {
  if (_putenv_s(name, value.c_str()) != 0) {
    throw std::runtime_error(std::string("cannot set the environment variable ") + name);
  }
}

std::size_t allow_open_descriptors(std::size_t count) { return count; }

bool keeps_log_file() { return true; }

void show_error_box(const std::string& title, const std::string& message) {
  // No owner window: the failure may come before there is one, or from its creation.
  MessageBoxW(nullptr, wide(message).c_str(), wide(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace kelvaro::platform
