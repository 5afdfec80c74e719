// A file descriptor owned by one object and closed with it, the text of an errno value, whole
// writes, and files of this user alone: what the Linux platform files share.
//
// Threading: an Fd belongs to one thread at a time, like the descriptor it holds.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace kelvaro::os {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (_fd >= 0) ::close(_fd);
      _fd = std::exchange(other._fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }

 private:
  int _fd = -1;
};

inline std::string errno_text(int err) { return std::generic_category().message(err); }

// Writes all `size` bytes, going on after interruptions and short writes. False with errno set
// when the descriptor takes no more (a write of nothing counts as EIO).
inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t put = 0;
  while (put < size) {
    const ssize_t n = ::write(fd, bytes + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    put += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens `path` with `access` (O_RDONLY or O_WRONLY; never truncated) as a regular file of this
// user's that only this user can read or write: created with mode 0600 when missing, a wider
// mode tightened; a symbolic link in its place is refused and never followed, and so is
// anything but a regular file of this user. Throws std::runtime_error whose message is
// `failure_prefix`, the path and the reason. (private_files_linux.cpp)
Fd open_private_file(const std::filesystem::path& path, int access,
                     const std::string& failure_prefix);

}  // namespace kelvaro::os
