// Folders and files of this user alone on Windows: they live under the user's profile, whose
// access rules already keep other users out; what is refused here is a link or other reparse
// point in a file's place, which would let whoever planted it choose where the bytes go.
#include "kelvaro/base/private_files.hpp"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <system_error>

#include "kelvaro/base/text.hpp"

namespace kelvaro::os {
namespace {

// A file on disk that is neither a folder nor a link or other reparse point (the handle was
// opened with FILE_FLAG_OPEN_REPARSE_POINT, so a reparse point is itself what it refers to).
bool is_plain_file(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

}  // namespace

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

// The folders and files live under the user's profile, whose access rules already keep other
// users out; nothing is tightened here.
std::optional<std::string> account_home() { return std::nullopt; }

std::optional<std::string> read_private_file(const std::filesystem::path& path,
                                             std::uintmax_t max_bytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or other reparse point itself instead of what it
  // leads to, which the attributes below then refuse
  // (https://learn.microsoft.com/en-us/windows/win32/api/fileapi/nf-fileapi-createfilew).
  // Others may go on reading while we do; a writer of this program opens the file alone.
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  struct Close {
    HANDLE h;
    ~Close() { CloseHandle(h); }
  } close{file};
  // A pipe or a device is no file of ours, and a read from one could wait for ever.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!is_plain_file(file, info)) {
    return std::nullopt;
  }
  const std::uintmax_t size =
      (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes || size >= MAXDWORD) return std::nullopt;
  // One byte more than the size, to see a file that grew meanwhile: it is changing under us.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    DWORD n = 0;
    if (!ReadFile(file, bytes.data() + got, static_cast<DWORD>(bytes.size() - got), &n, nullptr)) {
      return std::nullopt;
    }
    if (n == 0) break;
    got += n;
  }
  if (got == bytes.size()) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // Opened without following a link or other reparse point at `path`, so that whoever put one
  // there cannot make this write land in a file of their choosing; devices and pipes are not
  // files either.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot write " + text::utf8_text(path) + ": cannot open it (error " +
                             std::to_string(GetLastError()) + ")");
  }
  struct Close {
    HANDLE h;
    ~Close() { CloseHandle(h); }
  } close{file};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!is_plain_file(file, info)) {
    throw std::runtime_error("cannot write " + text::utf8_text(path) + ": it is not a plain file");
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      throw std::runtime_error("cannot write " + text::utf8_text(path));
    }
    done += written;
  }
  // Whatever a longer earlier content left past the new end goes.
  if (!SetEndOfFile(file)) throw std::runtime_error("cannot write " + text::utf8_text(path));
}

}  // namespace kelvaro::os
