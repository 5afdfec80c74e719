// The listening socket on Windows (Winsock). Not built on Linux (the core's source list leaves
// out *_windows.cpp).
#if defined(_WIN32)

#include "kelvaro/http/server_socket.hpp"

// Boost.Asio has included winsock2.h, which must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kelvaro::http {
using boost::asio::ip::tcp;

namespace {

std::error_code last_error() { return {::WSAGetLastError(), std::system_category()}; }

// The listening rows of one family's TCP table, or empty when it cannot be read.
template <typename Table>
std::vector<unsigned char> listener_table(ULONG family) {
  std::vector<unsigned char> buf;
  ULONG size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size == 0 ? 16 * 1024 : size);
    size = static_cast<ULONG>(buf.size());
    rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (rc != NO_ERROR) buf.clear();
  return buf;
}

template <typename Table>
bool table_has_port(const std::vector<unsigned char>& buf, unsigned short port) {
  if (buf.empty()) return false;
  const auto* table = reinterpret_cast<const Table*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) return true;
  }
  return false;
}

// Whether any socket, IPv4 or IPv6, listens on `port`.
bool someone_listens_on(unsigned short port) {
  return table_has_port<MIB_TCPTABLE_OWNER_PID>(listener_table<MIB_TCPTABLE_OWNER_PID>(AF_INET),
                                                port) ||
         table_has_port<MIB_TCP6TABLE_OWNER_PID>(listener_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6),
                                                 port);
}

}  // namespace

void open_listener(tcp::acceptor& acceptor) {
  // Overlapped, as Asio's completion port needs; never inherited, from the start.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::system_error(last_error(), "socket");
  // Windows' SO_REUSEADDR would let another program bind this port too and take its
  // connections; exclusive use forbids that.
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), s, ec);
  if (ec) {
    ::closesocket(s);
    throw std::system_error(std::error_code(ec), "socket");
  }
}

boost::system::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  // An exclusive listener's port stays unavailable after it closes while the connections it
  // accepted are still winding down, TIME_WAIT included ("Using SO_REUSEADDR and
  // SO_EXCLUSIVEADDRUSE",
  // https://learn.microsoft.com/en-us/windows/win32/winsock/using-so-reuseaddr-and-so-exclusiveaddruse).
  // The server's own ends never enter TIME_WAIT (accept_connection resets them on close), so
  // what is left to wait for is a previous run that is still ending: a few seconds at most.
  constexpr std::chrono::milliseconds PAUSE{100};
  const auto deadline = std::chrono::steady_clock::now() + BIND_RETRY_TIME;
  boost::system::error_code ec;
  for (;;) {
    acceptor.bind(at, ec);
    if (ec != boost::asio::error::address_in_use ||
        std::chrono::steady_clock::now() + PAUSE > deadline) {
      break;
    }
    std::this_thread::sleep_for(PAUSE);
  }
  // WSAEACCES: the port lies in a range the system keeps for itself (Hyper-V, WSL and Docker
  // reserve ranges: `netsh interface ipv4 show excludedportrange protocol=tcp`), or another
  // program listens on it for its exclusive use, which is the taken port it looks like.
  if (ec == boost::asio::error::access_denied && someone_listens_on(at.port())) {
    ec = boost::asio::error::address_in_use;
  }
  return ec;
}

std::error_code accept_connection(tcp::acceptor& listener, tcp::socket& into) {
  const SOCKET s = ::accept(listener.native_handle(), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return {};
    return {err, std::system_category()};
  }
  // An accepted socket takes the listener's settings, but make sure of the two that matter: not
  // inherited, and blocking as Asio takes a socket it is handed to be.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  // Closed with a reset rather than the graceful close that would leave the server's end in
  // TIME_WAIT for minutes, keeping the port from the next run's exclusive bind (above): the
  // server closes a connection only after its answer went out and the peer had its time to
  // read it (the server's linger close), and the connections still open when the program ends
  // are the page's idle ones. A linger of zero makes closesocket reset the connection
  // (https://learn.microsoft.com/en-us/windows/win32/api/winsock/nf-winsock-closesocket), also
  // when the system closes it for a process that ended.
  const LINGER reset{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  boost::system::error_code ec;
  into.assign(tcp::v4(), s, ec);
  if (ec) ::closesocket(s);
  return ec;
}

std::error_code wait_for_connection(tcp::acceptor& listener, boost::asio::io_context& io) {
  // How long one look at the socket lasts: how long a shutdown waits at most to be noticed.
  constexpr std::chrono::milliseconds LOOK{50};
  for (;;) {
    io.poll();
    if (!listener.is_open()) return std::make_error_code(std::errc::operation_canceled);
    WSAPOLLFD look{listener.native_handle(), POLLRDNORM, 0};
    const int n = ::WSAPoll(&look, 1, static_cast<INT>(LOOK.count()));
    if (n < 0) return last_error();
    if (n > 0) return {};
  }
}

void shut_down_connection(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.cancel(ignored);
}

bool wait_readable(tcp::socket& socket, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = socket.native_handle();
  p.events = POLLRDNORM;
  const int n = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  return n != 0;  // a failed wait is left to the read, which tells what it was
}

bool is_peer_accept_error(const std::error_code& error) {
  if (error.category() != std::system_category()) return false;
  switch (error.value()) {
    case WSAECONNRESET:  // the peer gave up before the accept
    case WSAECONNABORTED:
    case WSAEINTR:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace kelvaro::http

#endif  // _WIN32
