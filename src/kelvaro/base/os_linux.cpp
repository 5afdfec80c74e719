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

#include "kelvaro/base/os.hpp"

#include "kelvaro/base/fd_linux.hpp"

namespace kelvaro::os {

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

bool is_port_reserved(const std::error_code& error) {
  return error == std::errc::permission_denied;
}

}  // namespace kelvaro::os
