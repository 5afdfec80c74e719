// The listening socket of a test peer: bound on a loopback address, port chosen by the system;
// and a port of 127.0.0.1 that nothing listens on, for a program the test starts.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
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
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(), 0);
  probe.open(at.protocol());
  probe.bind(at);
  return probe.local_endpoint().port();
}

}  // namespace kelvaro::testing
