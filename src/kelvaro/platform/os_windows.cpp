#include <winsock2.h>

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "kelvaro/platform/os.hpp"
#include "kelvaro/platform/utf16_windows.hpp"
#include "kelvaro/text.hpp"

namespace kelvaro::platform {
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
         (error.category() == std::system_category() &&
          (error.value() == WSAEADDRINUSE || error.value() == WSAEACCES));
}

void make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    throw std::runtime_error(
        "cannot make the private folder " + text::utf8_text(dir) + ": " +
        (ec ? ec.message() : std::string("a file of that name is in the way")));
  }
}

void prepare_private_file(const std::filesystem::path& path) {
  // Not following a link or other reparse point at `path`: whoever put one there would choose
  // where the lines go.
  const HANDLE file = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot use the file " + text::utf8_text(path) +
                             ": cannot open it (error " + std::to_string(GetLastError()) + ")");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = GetFileInformationByHandle(file, &info) != FALSE;
  const DWORD type = GetFileType(file);
  CloseHandle(file);
  if (!read || type != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    throw std::runtime_error("cannot use the file " + text::utf8_text(path) +
                             ": not a regular file (a link is not followed)");
  }
}

}  // namespace kelvaro::platform
