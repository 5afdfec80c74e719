// The WebSocket connection under the relay, against a real local server: URLs it cannot use,
// the opening time-out, and the bounds that keep a stalled peer from holding a thread.
#include "kelvaro/platform/ws_connection.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/ws_test_server.hpp"

namespace {

using kelvaro::platform::WsConnection;
using kelvaro::platform::WsError;
using kelvaro::testing::WsTestServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

WsConnection::Options quick() {
  WsConnection::Options o;
  o.open_timeout = 300ms;
  o.close_timeout = 300ms;
  return o;
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const WsError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(RelayConnection, UnusableUrlsFailAtOnce) {
  struct Case {
    const char* url;
    const char* says;
  };
  const Case cases[] = {
      {"wss://127.0.0.1:1/", "not supported"},
      {"http://127.0.0.1:1/", "not a ws:// URL"},
      {"ws://", "without a host"},
      {"ws://127.0.0.1:0", "unusable port"},
      {"ws://127.0.0.1:70000", "unusable port"},
      {"no url at all", "not a usable WebSocket URL"},
      {"", "not a usable WebSocket URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto started = Clock::now();
    const std::string what = failure_of([&] { WsConnection::open(c.url, quick()); });
    EXPECT_NE(what.find(c.says), std::string::npos) << what;
    EXPECT_LT(Clock::now() - started, 1s);
  }
}

TEST(RelayConnection, ARefusedPortFailsTheOpening) {
  int port = 0;
  {
    WsTestServer gone;
    port = gone.port();
  }
  const std::string what =
      failure_of([&] { WsConnection::open("ws://127.0.0.1:" + std::to_string(port), quick()); });
  EXPECT_NE(what.find("cannot connect"), std::string::npos) << what;
}

TEST(RelayConnection, AnOpeningThatStallsRunsOutOfTime) {
  WsTestServer server;
  server.set_mode(WsTestServer::Mode::stall);
  const auto started = Clock::now();
  const std::string what = failure_of([&] { WsConnection::open(server.url(), quick()); });
  const auto took = Clock::now() - started;
  EXPECT_NE(what.find("not complete within 300 ms"), std::string::npos) << what;
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 5s);
}

TEST(RelayConnection, KeepsPathAndQueryOfTheUrl) {
  WsTestServer server;
  // The stand-in accepts any target; what matters is that such URLs open.
  auto conn = WsConnection::open(server.url() + "/realtime?x=1", quick());
  EXPECT_TRUE(conn->is_open());
  conn->close();
  EXPECT_FALSE(conn->is_open());
  conn->run({});
  EXPECT_THROW(conn->send_text("late", 1s), WsError);
}

// A peer that stops reading: the socket buffers fill, a send gives up after its bound, and a
// close tears the connection down after the close bound instead of waiting for ever.
TEST(RelayConnection, AStalledPeerHoldsNeitherASendNorTheCloseForEver) {
  WsTestServer server;
  auto conn = WsConnection::open(server.url(), quick());
  ASSERT_TRUE(server.wait_opened(1, 5s));
  server.set_reading_paused(true);
  auto receiving = std::async(std::launch::async, [conn] { conn->run({}); });

  const std::string chunk(1024 * 1024, 'x');
  std::string what;
  for (int i = 0; i < 200 && what.empty(); ++i) {
    what = failure_of([&] { conn->send_text(chunk, 300ms); });
    if (what == "(no failure)") what.clear();
  }
  EXPECT_NE(what.find("did not go out within 300 ms"), std::string::npos) << what;

  const auto closing = Clock::now();
  conn->close();
  ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - closing, 5s);
  const std::string ended = failure_of([&] { receiving.get(); });
  EXPECT_NE(ended.find("did not answer the close"), std::string::npos) << ended;
  server.set_reading_paused(false);
}

}  // namespace
