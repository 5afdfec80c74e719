// winsock2.h must come before windows.h, and both before mstcpip.h, which uses their types.
#include <winsock2.h>
// (kept apart so that the order holds)
#include <windows.h>

#include <mstcpip.h>
#include <realtimeapiset.h>
#include <ws2tcpip.h>

#include "kelvaro/relay/liveness.hpp"

// Values of the Windows SDK's ws2ipdef.h, which mingw-w64's headers lack.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif

namespace kelvaro::relay {

bool enable_keep_alive(std::intptr_t handle, const KeepAlive& s) {
  const auto sock = static_cast<SOCKET>(handle);
  const auto set = [sock](int level, int name, DWORD value) {
    return ::setsockopt(sock, level, name, reinterpret_cast<const char*>(&value), sizeof value) ==
           0;
  };
  // TCP_KEEPIDLE, TCP_KEEPINTVL (Windows 10 1709) and TCP_KEEPCNT (1703) set each part; older
  // systems take the time and interval through SIO_KEEPALIVE_VALS and send 10 probes.
  // https://learn.microsoft.com/en-us/windows/win32/winsock/ipproto-tcp-socket-options
  // https://learn.microsoft.com/en-us/windows/win32/winsock/sio-keepalive-vals
  bool ok = set(SOL_SOCKET, SO_KEEPALIVE, TRUE);
  const bool each = set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<DWORD>(s.idle.count())) &&
                    set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<DWORD>(s.interval.count())) &&
                    set(IPPROTO_TCP, TCP_KEEPCNT, static_cast<DWORD>(s.probes));
  if (!each) {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(s.idle.count() * 1000);
    values.keepaliveinterval = static_cast<ULONG>(s.interval.count() * 1000);
    DWORD returned = 0;
    ok = ::WSAIoctl(sock, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                    nullptr, nullptr) == 0 &&
         ok;
  }
  // TCP_MAXRT bounds a retransmission the way TCP_USER_TIMEOUT does on Linux (whole seconds).
  const DWORD max_rt = static_cast<DWORD>((s.unacknowledged.count() + 999) / 1000);
  ok = set(IPPROTO_TCP, TCP_MAXRT, max_rt) && ok;
  return ok;
}

std::chrono::milliseconds time_suspended() {
  // Interrupt time counts the sleep, unbiased interrupt time does not (both in 100 ns).
  // https://learn.microsoft.com/en-us/windows/win32/api/realtimeapiset/nf-realtimeapiset-queryunbiasedinterrupttime
  ULONGLONG unbiased = 0;
  if (!::QueryUnbiasedInterruptTime(&unbiased)) return std::chrono::milliseconds::zero();
  const ULONGLONG biased = ::GetTickCount64() * 10'000ULL;
  if (biased <= unbiased) return std::chrono::milliseconds::zero();
  return std::chrono::milliseconds(static_cast<std::int64_t>((biased - unbiased) / 10'000ULL));
}

}  // namespace kelvaro::relay
