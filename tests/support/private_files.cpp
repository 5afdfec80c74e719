#include "support/private_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kelvaro::testing {

bool can_act_as_other_user() { return ::geteuid() == 0; }

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::optional<bool> other_user_can_open(const std::filesystem::path& path) {
  if (!can_act_as_other_user()) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // Only async-signal-safe calls here: the test process may have other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_GID) != 0 || ::setuid(OTHER_UID) != 0) {
      ::_exit(2);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

}  // namespace kelvaro::testing
