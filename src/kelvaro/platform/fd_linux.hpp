// A file descriptor owned by one object and closed with it, and the text of an errno value:
// what the Linux platform files share.
//
// Threading: an Fd belongs to one thread at a time, like the descriptor it holds.
#pragma once

#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

namespace kelvaro::platform {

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

}  // namespace kelvaro::platform
