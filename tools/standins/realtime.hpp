// The stand-in of the KIS real-time WebSocket service: subscribe and unsubscribe requests with
// JSON acknowledgements, a PINGPONG heartbeat, and stock ticks in the pipe-and-caret format.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "shared.hpp"

namespace kelvaro::standins {

// Binds address:port (0: any free port), plain ws, any path. Returns the bound port.
unsigned short serve_realtime(boost::asio::io_context& ioc, const std::string& address,
                              unsigned short port, std::shared_ptr<Shared> shared);

// Closes every open connection with a normal close frame (tests of the relay's reconnection).
void close_all_realtime(Shared& shared);

// The chosen open connections (all when `ids` is empty) go silent: socket open, nothing sent
// or read from then on. Returns the ids that did.
std::vector<int> silence_realtime(Shared& shared, const std::vector<int>& ids);

// The chosen open connections (all when `ids` is empty) are dropped without a close frame,
// silent ones included. Returns their ids.
std::vector<int> drop_realtime(Shared& shared, const std::vector<int>& ids);

// Lets go of the silent connections, which nothing else holds: before the io_context goes.
void release_realtime();

}  // namespace kelvaro::standins
