// The local server's listening socket on Windows (server_socket_windows.cpp): while it listens
// its port is its own, even against programs that ask to share addresses; once it has closed,
// the next start binds the same port at once, whatever state its last connections are in.
#include "kelvaro/http/server_socket.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kelvaro/base/os.hpp"
#include "kelvaro/http/http_server.hpp"
#include "support/raw_http.hpp"

namespace http = kelvaro::http;
using boost::asio::ip::tcp;

namespace {

class PingHandler final : public http::RequestHandler {
 public:
  void do_GET(http::Exchange& ex) override {
    ex.write(ex.status_line(200, 2) + "Content-Length: 2\r\n\r\nok");
  }
  void do_POST(http::Exchange& ex) override { do_GET(ex); }
  void do_OPTIONS(http::Exchange& ex) override { do_GET(ex); }
  void log_message(const std::string&, const std::string&) override {}
};

// A server on its own thread, stopped and joined when it goes.
class RunningServer {
 public:
  explicit RunningServer(int port)
      : _server("127.0.0.1", port, [] { return std::make_unique<PingHandler>(); }),
        _thread([this] { _server.serve_forever(); }) {}
  ~RunningServer() {
    _server.shutdown();
    _thread.join();
  }
  int port() const { return _server.port(); }

 private:
  http::Server _server;
  std::thread _thread;
};

boost::system::error_code bind_shared(tcp::acceptor& socket, const tcp::endpoint& at) {
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  socket.set_option(tcp::acceptor::reuse_address(true), ec);
  socket.bind(at, ec);
  return ec;
}

TEST(ServerSocket, AListeningPortIsNotSharedEvenWithProgramsThatAskToShare) {
  RunningServer server(0);
  boost::asio::io_context io;
  const auto port = static_cast<unsigned short>(server.port());
  // Windows' SO_REUSEADDR would let this socket take over the port's new connections.
  tcp::acceptor sharer(io);
  EXPECT_TRUE(bind_shared(sharer, {boost::asio::ip::address_v4::loopback(), port}));
  tcp::acceptor wildcard(io);
  EXPECT_TRUE(bind_shared(wildcard, {boost::asio::ip::address_v4::any(), port}));
  // A second listener made the server's own way fails as well.
  tcp::acceptor second(io);
  http::open_listener(second);
  boost::system::error_code ec;
  second.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(kelvaro::testing::http_request(port, "GET", "/").body, "ok");
}

// A restart (the program closed and opened again) must not wait for the connections of the
// previous run to wind down: the server closes idle keep-alive connections itself, which leaves
// them in TIME-WAIT on its side.
TEST(ServerSocket, ARestartRightAfterTheServerClosedBindsTheSamePort) {
  int port = 0;
  std::unique_ptr<kelvaro::testing::RawConnection> kept;
  {
    RunningServer first(0);
    port = first.port();
    // One client closes first (TIME-WAIT on its side), one is left open until after the server
    // has gone (the server's end waits for it to close).
    EXPECT_EQ(kelvaro::testing::http_request(port, "GET", "/").body, "ok");
    kept = std::make_unique<kelvaro::testing::RawConnection>(port);
    kept->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(kept->read_response().body, "ok");
  }
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    std::unique_ptr<RunningServer> again;
    ASSERT_NO_THROW(again = std::make_unique<RunningServer>(port));
    EXPECT_EQ(kelvaro::testing::http_request(port, "GET", "/").body, "ok");
  }
}

// A restart while the previous run still holds the port for a moment (it is still ending) waits
// for the port rather than failing; a port that stays taken fails as taken, once the wait is
// over.
TEST(ServerSocket, APortReleasedWithinTheRetryTimeIsBoundAndOneKeptIsTaken) {
  boost::asio::io_context io;
  tcp::acceptor previous(io);
  http::open_listener(previous);
  previous.bind({boost::asio::ip::address_v4::loopback(), 0});
  previous.listen();
  const int port = previous.local_endpoint().port();
  std::thread ending([&] {
    std::this_thread::sleep_for(http::BIND_RETRY_TIME / 5);
    boost::system::error_code ignored;
    previous.close(ignored);
  });
  std::unique_ptr<RunningServer> restarted;
  EXPECT_NO_THROW(restarted = std::make_unique<RunningServer>(port));
  ending.join();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(kelvaro::testing::http_request(port, "GET", "/").body, "ok");

  try {
    RunningServer second(port);
    ADD_FAILURE() << "a second server bound a listening port";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(kelvaro::os::is_address_in_use(e.code())) << e.what();
  }
}

// Neither the listener nor the connections it accepts are inherited by child processes (the web
// view's helpers among them).
TEST(ServerSocket, AcceptedConnectionsAreNotInherited) {
  boost::asio::io_context io;
  tcp::acceptor listener(io);
  http::open_listener(listener);
  listener.bind({boost::asio::ip::address_v4::loopback(), 0});
  listener.listen();
  listener.non_blocking(true);
  tcp::socket none(io);
  EXPECT_FALSE(http::accept_connection(listener, none));
  EXPECT_FALSE(none.is_open()) << "nothing pending: no socket";

  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket accepted(io);
  for (int i = 0; i < 500 && !accepted.is_open(); ++i) {
    ASSERT_FALSE(http::accept_connection(listener, accepted));
    if (!accepted.is_open()) std::this_thread::yield();
  }
  ASSERT_TRUE(accepted.is_open());
  DWORD flags = 0;
  for (const SOCKET s : {listener.native_handle(), accepted.native_handle()}) {
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
  EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());
}

TEST(ServerSocket, OnlyAConnectionsOwnFailuresAreTakenAsItsOwn) {
  const auto sys = [](int code) { return std::error_code(code, std::system_category()); };
  EXPECT_TRUE(http::is_peer_accept_error(sys(WSAECONNRESET)));
  EXPECT_TRUE(http::is_peer_accept_error(sys(WSAECONNABORTED)));
  EXPECT_FALSE(http::is_peer_accept_error(sys(WSAEMFILE)));
  EXPECT_FALSE(http::is_peer_accept_error(sys(WSAENOBUFS)));
  EXPECT_FALSE(http::is_peer_accept_error(std::error_code(WSAECONNRESET, std::generic_category())));
}

}  // namespace
