#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kelvaro/http/server_socket.hpp"

namespace kelvaro::http {
using boost::asio::ip::tcp;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

void open_listener(tcp::acceptor& acceptor) {
  // Close-on-exec from the start: a child started by another thread meanwhile must not keep
  // the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(last_error(), "socket");
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw std::system_error(std::error_code(ec), "socket");
  }
  // Linux lets a listener bind past connections in TIME-WAIT with this, never past a listener.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
}

boost::system::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  boost::system::error_code ec;
  acceptor.bind(at, ec);
  return ec;
}

std::error_code accept_connection(tcp::acceptor& listener, tcp::socket& into) {
  const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return last_error();
  }
  boost::system::error_code ec;
  into.assign(tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

std::error_code wait_for_connection(tcp::acceptor& listener, boost::asio::io_context& io) {
  boost::system::error_code waited;
  bool done = false;
  listener.async_wait(tcp::acceptor::wait_read, [&](const boost::system::error_code& ec) {
    waited = ec;
    done = true;
  });
  while (!done) io.run_one();
  return waited;
}

void shut_down_connection(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

bool wait_readable(tcp::socket& socket, std::chrono::milliseconds timeout) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  return n != 0;  // an interrupted or failed wait is left to the read, which tells what it was
}

bool is_peer_accept_error(const std::error_code& error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return false;
  }
  // accept(2): Linux passes these pending network errors of the new connection on to accept.
  switch (error.value()) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace kelvaro::http
