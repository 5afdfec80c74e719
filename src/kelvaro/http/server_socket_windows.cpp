// The listening socket on Windows (Winsock). Not built on Linux (the core's source list leaves
// out *_windows.cpp).
#if defined(_WIN32)

#include "kelvaro/http/server_socket.hpp"

// Boost.Asio has included winsock2.h, which must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <chrono>

namespace kelvaro::http {
using boost::asio::ip::tcp;

namespace {

std::error_code last_error() { return {::WSAGetLastError(), std::system_category()}; }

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
