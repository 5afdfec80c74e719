// What the local server's listening socket needs from the system beyond Boost.Asio: sockets that
// child processes (the web view's helper processes among them) never inherit, the system's own
// way to rebind a port whose last connections still linger, and the system's list of accept
// failures that belong to one connection attempt. Linux: server_socket_linux.cpp; Windows:
// server_socket_windows.cpp.
//
// Threading: no state of their own. Each call uses only the sockets it is given, which no other
// thread may use at the same time (Asio's rule for any socket).
#pragma once

#include <chrono>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kelvaro::http {

// Opens `acceptor` as an IPv4 TCP socket that child processes do not inherit and that can bind a
// port whose connections of an earlier run are still winding down, but never one that another
// socket listens on. Throws std::system_error.
void open_listener(boost::asio::ip::tcp::acceptor& acceptor);

// Binds the listener that open_listener made to `at`. Linux binds past connections of an
// earlier run at once. Windows keeps the port of an exclusive listener unavailable while the
// connections it accepted are still winding down, and while a previous run is still ending,
// so there a taken port is tried again for up to BIND_RETRY_TIME; a refusal for a port in a
// range the system reserves (WSAEACCES with nobody listening there) stays WSAEACCES, one for a
// port another program listens on becomes WSAEADDRINUSE (os::is_address_in_use).
boost::system::error_code bind_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& at);

// How long a Windows bind goes on trying a taken port.
inline constexpr std::chrono::milliseconds BIND_RETRY_TIME{5000};

// Takes one pending connection from the non-blocking `listener` into the closed socket `into`,
// which child processes do not inherit. No error and `into` still closed when none is pending.
std::error_code accept_connection(boost::asio::ip::tcp::acceptor& listener,
                                  boost::asio::ip::tcp::socket& into);

// Waits until `listener` has a connection pending, running `io` (the listener's context) all the
// while so that what other threads post to it happens meanwhile; a handler that closes the
// listener ends the wait with an error. Linux waits for the socket to become readable; Asio's
// wait for that on Windows is a zero-byte receive, which a listening socket refuses at once
// (WSAENOTCONN), so Windows asks the socket itself, a slice of time at a time.
std::error_code wait_for_connection(boost::asio::ip::tcp::acceptor& listener,
                                    boost::asio::io_context& io);

// Shuts both directions of an accepted connection down so that whatever its thread waits for
// ends now: a read sees the end of the stream, a write that the peer does not take fails. Call
// it on the context that runs the socket's operations. Windows keeps overlapped operations
// pending through a shutdown, so there they are cancelled as well.
void shut_down_connection(boost::asio::ip::tcp::socket& socket);

// Waits up to `timeout` for bytes (or the end of the stream, or a failure) on the connected
// `socket`, without reading them. False when the time ran out with nothing to read.
bool wait_readable(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout);

// Whether a failed accept was that connection attempt's own (the system passes a connection's
// network errors on to accept): the next attempt may well succeed, so there is nothing to
// report or wait for.
bool is_peer_accept_error(const std::error_code& error);

}  // namespace kelvaro::http
