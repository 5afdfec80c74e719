#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <stdexcept>

#include "kelvaro/base/fd_linux.hpp"
#include "kelvaro/base/log.hpp"

namespace kelvaro::log::file {

struct ProcessLock::Impl {
  os::Fd fd;
};

ProcessLock::ProcessLock(const std::filesystem::path& path)
    : _impl(new Impl{os::open_private_file(path, O_RDONLY, "cannot use the log's lock file ")}) {}

ProcessLock::~ProcessLock() = default;

// flock: the lock belongs to the open file, so that two sinks of one process (tests) exclude
// each other as two processes do, and the kernel drops it with a process that dies holding it.
void ProcessLock::lock() {
  while (::flock(_impl->fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

void ProcessLock::unlock() { ::flock(_impl->fd.get(), LOCK_UN); }

void append(const std::filesystem::path& path, std::string_view bytes) {
  // O_APPEND: each write lands at the end as the file is then, whoever wrote last.
  const os::Fd fd = os::open_private_file(path, O_WRONLY | O_APPEND, "cannot write the log file ");
  if (!os::write_all(fd.get(), bytes.data(), bytes.size())) {
    throw std::runtime_error("cannot write the log file " + path.string() + ": " +
                             os::errno_text(errno));
  }
}

}  // namespace kelvaro::log::file
