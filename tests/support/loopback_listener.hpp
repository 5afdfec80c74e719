// The listening socket of a test peer: bound on a loopback address, port chosen by the system.
#pragma once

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

}  // namespace kelvaro::testing
