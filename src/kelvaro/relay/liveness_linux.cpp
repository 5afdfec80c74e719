#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include "kelvaro/relay/liveness.hpp"

namespace kelvaro::relay {

bool enable_keep_alive(std::intptr_t handle, const KeepAlive& s) {
  const int fd = static_cast<int>(handle);
  const auto set = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  bool ok = set(SOL_SOCKET, SO_KEEPALIVE, 1);
  ok = set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(s.idle.count())) && ok;
  ok = set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(s.interval.count())) && ok;
  ok = set(IPPROTO_TCP, TCP_KEEPCNT, s.probes) && ok;
  // Keep-alive probes only go out while nothing waits for an acknowledgement; this bounds the
  // other case, a write into a network that is gone.
  ok = set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(s.unacknowledged.count())) && ok;
  return ok;
}

std::chrono::milliseconds time_suspended() {
  timespec boot{}, mono{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_MONOTONIC, &mono) != 0) {
    return std::chrono::milliseconds::zero();
  }
  const auto ms = [](const timespec& t) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(t.tv_sec) * 1000 +
                                     t.tv_nsec / 1'000'000);
  };
  return ms(boot) - ms(mono);
}

}  // namespace kelvaro::relay
