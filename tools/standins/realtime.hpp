// The stand-in of the KIS real-time WebSocket service: subscribe and unsubscribe requests with
// JSON acknowledgements, a PINGPONG heartbeat, and stock ticks in the pipe-and-caret format.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "shared.hpp"

namespace kelvaro::standins {

// Binds 127.0.0.1:port (0: any free port), plain ws, any path. Returns the bound port.
unsigned short serve_realtime(boost::asio::io_context& ioc, unsigned short port,
                              std::shared_ptr<Shared> shared);

// Closes every open connection with a normal close frame (tests of the relay's reconnection).
void close_all_realtime(Shared& shared);

}  // namespace kelvaro::standins
