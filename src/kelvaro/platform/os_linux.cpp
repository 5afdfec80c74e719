#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kelvaro/platform/os.hpp"

#include "kelvaro/platform/fd_linux.hpp"

namespace kelvaro::platform {

void name_this_thread(const char* name) {
  // The kernel refuses names of 16 bytes and more outright; keep what fits.
  const std::string fitting(name, std::min<std::size_t>(std::strlen(name), 15));
  pthread_setname_np(pthread_self(), fitting.c_str());
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::tm{};
  return local;
}

std::optional<std::string> get_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    throw std::runtime_error(std::string("cannot set the environment variable ") + name);
  }
}

std::size_t allow_open_descriptors(std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return count;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= count) {
    return limit.rlim_cur == RLIM_INFINITY ? count : static_cast<std::size_t>(limit.rlim_cur);
  }
  // Desktop sessions often start programs with a soft limit of 1024 and a far higher hard
  // limit; the soft one is only a guard against leaks, which the process may lift itself.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY
                            ? static_cast<rlim_t>(count)
                            : std::min(limit.rlim_max, static_cast<rlim_t>(count));
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return static_cast<std::size_t>(limit.rlim_cur);
  return static_cast<std::size_t>(wanted);
}

bool is_address_in_use(const std::error_code& error) { return error == std::errc::address_in_use; }

void make_private_dir(const std::filesystem::path& dir) {
  const auto fail = [&dir](const std::string& why) {
    throw std::runtime_error("cannot make the private folder " + dir.string() + ": " + why);
  };
  if (dir.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) fail(ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(errno_text(errno));

  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) fail(errno_text(errno));
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (S_ISLNK(link.st_mode)) {
    // A link of the user's own (the folder moved to another disk) is the user's choice; a link
    // that someone else planted would lead our files into a folder of theirs.
    if (link.st_uid != ::geteuid()) {
      fail("a symbolic link of another user (uid " + std::to_string(link.st_uid) +
           ") stands in its place; remove it");
    }
  } else {
    flags |= O_NOFOLLOW;  // what was examined is what is opened
  }
  const int raw = ::open(dir.c_str(), flags);
  if (raw < 0) {
    fail(errno == ENOTDIR || errno == ELOOP ? "a file of that name is in the way"
                                            : errno_text(errno));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno_text(errno));
  if (st.st_uid != ::geteuid()) {
    fail("it belongs to another user (uid " + std::to_string(st.st_uid) +
         "), who can read what is kept in it; remove it or choose another folder");
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) fail(errno_text(errno));
}

Fd open_private_file(const std::filesystem::path& path, int access,
                     const std::string& failure_prefix) {
  const auto fail = [&](const std::string& why) {
    throw std::runtime_error(failure_prefix + path.string() + ": " + why);
  };
  // Not truncated on opening: what stands there is examined first. O_NONBLOCK: a FIFO in the
  // file's place must not hold the program until someone opens its other end.
  Fd fd(::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    fail(errno == ELOOP ? "a symbolic link stands in its place and is not followed"
                        : errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  if (st.st_uid != ::geteuid()) {
    fail("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) fail(errno_text(errno));
  return fd;
}

void prepare_private_file(const std::filesystem::path& path) {
  open_private_file(path, O_RDONLY, "cannot use the file ");
}

}  // namespace kelvaro::platform
