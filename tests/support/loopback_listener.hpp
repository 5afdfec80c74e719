// The listening socket of a test peer: bound on a loopback address, port chosen by the system;
// and a port of 127.0.0.1 that nothing listens on, for a program the test starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kelvaro::testing {

// Opens, binds and listens `acceptor` on host:0; answers the port it got.
inline unsigned short listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor,
                                         const std::string& host = "127.0.0.1") {
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(host), 0);
  acceptor.open(at.protocol());
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

// A port of 127.0.0.1 that was free a moment ago: the system picks it for a socket that is
// closed again at once. Another process may take it before the caller binds it.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kelvaro::testing
