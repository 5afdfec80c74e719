#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kelvaro/base/log.hpp"
#include "kelvaro/base/text.hpp"

namespace kelvaro::log::file {
namespace {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path,
                       const std::string& why) {
  throw std::runtime_error(what + text::utf8_text(path) + ": " + why);
}

// Opens (creating when missing) the regular file at `path`, never through a link or other
// reparse point, which would let whoever planted it choose where the lines go. Others may read,
// write and rename it meanwhile: another program rotates the files while this one is between
// lines.
void open_file(Handle& file, const std::filesystem::path& path, DWORD access,
               const std::string& what) {
  file.h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
  if (file.h == INVALID_HANDLE_VALUE) {
    fail(what, path, "cannot open it (error " + std::to_string(GetLastError()) + ")");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    fail(what, path, "not a regular file (a link is not followed)");
  }
}

}  // namespace

struct ProcessLock::Impl {
  Handle file;
};

ProcessLock::ProcessLock(const std::filesystem::path& path) : _impl(new Impl) {
  open_file(_impl->file, path, GENERIC_READ | GENERIC_WRITE, "cannot use the log's lock file ");
}

ProcessLock::~ProcessLock() = default;

// LockFileEx: the lock belongs to the handle, so two sinks of one process (tests) exclude each
// other as two processes do, and Windows releases it with a process that ends holding it.
// https://learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-lockfileex
void ProcessLock::lock() {
  OVERLAPPED at{};
  LockFileEx(_impl->file.h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
}

void ProcessLock::unlock() {
  OVERLAPPED at{};
  UnlockFileEx(_impl->file.h, 0, 1, 0, &at);
}

void append(const std::filesystem::path& path, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write goes to the end of the file as it is then.
  Handle file;
  open_file(file, path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, "cannot write the log file ");
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    if (!WriteFile(file.h, bytes.data(), size, &put, nullptr) || put == 0) {
      fail("cannot write the log file ", path, "error " + std::to_string(GetLastError()));
    }
    bytes.remove_prefix(put);
  }
}

}  // namespace kelvaro::log::file
