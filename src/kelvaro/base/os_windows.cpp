#include <winsock2.h>

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "kelvaro/base/os.hpp"
#include "kelvaro/base/text.hpp"
#include "kelvaro/base/utf16_windows.hpp"

namespace kelvaro::os {
void name_this_thread(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so that the program still
  // starts on older systems, where threads stay unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  set_description(GetCurrentThread(), utf16(name).c_str());
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  if (localtime_s(&local, &t) != 0) return std::tm{};
  return local;
}

std::optional<std::string> get_environment(const char* name) {
  // The wide environment: the narrow one holds values in the ANSI code page.
  const wchar_t* value = _wgetenv(utf16(name).c_str());
  if (value == nullptr) return std::nullopt;
  return utf8(value);
}

void set_environment(const char* name, const std::string& value) {
  if (_wputenv_s(utf16(name).c_str(), utf16(value).c_str()) != 0) {
    throw std::runtime_error(std::string("cannot set the environment variable ") + name);
  }
}

std::size_t allow_open_descriptors(std::size_t count) { return count; }

bool is_address_in_use(const std::error_code& error) {
  // Winsock's codes reach here in the system category, which does not map them to errc.
  return error == std::errc::address_in_use ||
         (error.category() == std::system_category() && error.value() == WSAEADDRINUSE);
}

bool is_port_reserved(const std::error_code& error) {
  return error == std::errc::permission_denied ||
         (error.category() == std::system_category() && error.value() == WSAEACCES);
}

}  // namespace kelvaro::os
