// The WebSocket connection under the relay, against real local servers: URLs it cannot use,
// the failure of each opening step, the opening time-out (a stalled name lookup included), the
// bounds that keep a stalled peer from holding a thread, the one ordered write path, and wss://
// with its certificate checks.
#include "kelvaro/relay/ws_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback_listener.hpp"
#include "support/relay_support.hpp"
#include "support/ws_test_server.hpp"
#if KELVARO_WS_TLS
#include "support/test_ca.hpp"
#include "support/wss_test_server.hpp"
#endif

namespace {

using kelvaro::relay::WsConnection;
using kelvaro::relay::WsError;
using kelvaro::testing::WsTestServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

WsConnection::Options quick() {
  WsConnection::Options o;
  o.open_timeout = 300ms;
  o.close_timeout = 300ms;
  o.write_stall_timeout = 300ms;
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
      {"http://127.0.0.1:1/", "not a ws:// or wss:// URL"},
      {"wss://127.0.0.1:0/", "unusable port"},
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

// A peer that takes one connection, reads its upgrade request, answers with `reply` (any bytes)
// and hangs up.
class ScriptedUpgradePeer {
 public:
  explicit ScriptedUpgradePeer(std::string reply) : _reply(std::move(reply)) {
    _port = kelvaro::testing::listen_on_loopback(_acceptor);
    _thread = std::thread([this] { serve(); });
  }
  ~ScriptedUpgradePeer() {
    // A connection of our own ends an accept still waiting; after one, it waits in the backlog.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket nudge(_ioc);
    nudge.connect({boost::asio::ip::make_address("127.0.0.1"), _port}, ignored);
    _thread.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(_port); }

 private:
  void serve() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket peer(_serve_ioc);
    _acceptor.accept(peer, ec);
    if (ec) return;
    std::string request;
    boost::asio::read_until(peer, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
    if (ec) return;
    boost::asio::write(peer, boost::asio::buffer(_reply), ec);
    peer.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  const std::string _reply;
  boost::asio::io_context _ioc;        // the destructor's
  boost::asio::io_context _serve_ioc;  // the serving thread's
  boost::asio::ip::tcp::acceptor _acceptor{_serve_ioc};
  unsigned short _port = 0;
  std::thread _thread;
};

// Every step of the opening after the connect names itself and the peer when it fails, rather
// than leaving the opening to run out of time.
TEST(RelayConnection, EachOpeningStepReportsItsOwnFailure) {
  WsTestServer refusing;
  refusing.set_mode(WsTestServer::Mode::refuse);
  WsTestServer plain;
  ScriptedUpgradePeer wrong_accept(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: bm90IHRoZSBrZXk=\r\n\r\n");
  ScriptedUpgradePeer cut_short("HTTP/1.1 101 Swi");
  const auto host_of = [](const std::string& url) { return url.substr(url.find("//") + 2); };

  struct Case {
    const char* name;
    std::string url;
    std::string says;
  };
  const Case cases[] = {
    {"upgrade refused", refusing.url(),
     "WebSocket opening declined by " + host_of(refusing.url()) + ": HTTP 403"},
#if KELVARO_WS_TLS
    {"wss:// to a plain peer", "wss://127.0.0.1:" + std::to_string(plain.port()),
     "TLS opening with " + host_of(plain.url()) + " failed: "},
#else
    // A build without a TLS library says so rather than speaking plain text to a wss:// URL.
    {"wss:// in a build without TLS", "wss://127.0.0.1:" + std::to_string(plain.port()),
     "wss:// is not supported by this build: " + host_of(plain.url())},
#endif
    {"upgrade answered with a wrong key", wrong_accept.url(),
     "WebSocket opening with " + host_of(wrong_accept.url()) + " failed: "},
    {"upgrade answer cut short", cut_short.url(),
     "WebSocket opening with " + host_of(cut_short.url()) + " failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsConnection::Options o = quick();
    o.open_timeout = 5s;  // a failure must not wait for it
    const std::string what = failure_of([&] { WsConnection::open(c.url, o); });
    EXPECT_EQ(what.rfind(c.says, 0), 0u) << what;
  }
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

// A resolver that answers only when released (or after a minute).
class StallingResolver {
 public:
  kelvaro::relay::WsResolver fn() {
    auto self = _state;
    return [self](const std::string&) {
      std::unique_lock lock(self->mu);
      ++self->calls;
      self->cv.wait_for(lock, 60s, [&] { return self->released; });
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  void release() {
    std::lock_guard lock(_state->mu);
    _state->released = true;
    _state->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int calls = 0;
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
};

TEST(RelayConnection, ANameLookupThatHangsStillEndsTheOpeningOnTime) {
  WsTestServer server;
  StallingResolver stalling;
  WsConnection::Options o = quick();
  o.resolve = stalling.fn();
  const auto started = Clock::now();
  const std::string url = "ws://kis.invalid:" + std::to_string(server.port());
  const std::string what = failure_of([&] { WsConnection::open(url, o); });
  const auto took = Clock::now() - started;
  EXPECT_NE(what.find("not complete within 300 ms"), std::string::npos) << what;
  EXPECT_LT(took, 3s);
  EXPECT_EQ(server.tcp_accepted(), 0);
  stalling.release();  // the abandoned lookup ends on its own and connects nothing
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.tcp_accepted(), 0);
}

TEST(RelayConnection, TheLookupDecidesWhereANameGoes) {
  WsTestServer server;
  struct Case {
    const char* name;
    kelvaro::relay::WsResolver resolve;
    const char* says;  // nullptr: opens
  };
  const Case cases[] = {
      {"answers", [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; },
       nullptr},
      {"fails",
       [](const std::string&) -> std::vector<std::string> {
         throw std::runtime_error("no such host");
       },
       "cannot resolve kis.invalid: no such host"},
      {"answers nothing", [](const std::string&) { return std::vector<std::string>{}; },
       "cannot resolve kis.invalid: no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsConnection::Options o = quick();
    o.resolve = c.resolve;
    const std::string url = "ws://kis.invalid:" + std::to_string(server.port());
    if (c.says == nullptr) {
      auto conn = WsConnection::open(url, o);
      EXPECT_TRUE(conn->is_open());
      conn->close();
      conn->run({});
    } else {
      const std::string what = failure_of([&] { WsConnection::open(url, o); });
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
  }
}

// A peer that stops reading: the socket buffers fill and the write in progress cannot finish.
// Its sender is told false only once the connection has been given up, so that no message
// reported failed can still arrive; every message reported sent does arrive.
TEST(RelayConnection, AStalledPeerEndsAStuckWriteAndEverySendResultIsTrue) {
  if (kelvaro::testing::running_under_wine()) {
    GTEST_SKIP() << "under Wine a write stuck behind a peer that stopped reading outlives the "
                    "time-out that cancels it, and the connection never ends";
  }
  WsTestServer server;
  auto conn = WsConnection::open(server.url(), quick());
  ASSERT_TRUE(server.wait_opened(1, 5s));
  server.set_reading_paused(true);
  auto receiving = std::async(std::launch::async, [conn] { conn->run({}); });

  std::string chunk(1024 * 1024, 'x');
  std::string what;
  int sent = 0;
  for (int i = 0; i < 200 && what.empty(); ++i) {
    chunk.replace(0, 8, std::to_string(10'000'000 + i));
    const auto started = Clock::now();
    what = failure_of([&] { conn->send_text(chunk, 100ms); });
    EXPECT_LT(Clock::now() - started, 3s);
    if (what == "(no failure)") {
      what.clear();
      ++sent;
    }
  }
  EXPECT_NE(what.find("the peer stopped reading"), std::string::npos) << what;
  ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
  const std::string ended = failure_of([&] { receiving.get(); });
  EXPECT_NE(ended.find("could not be written within 300 ms"), std::string::npos) << ended;

  server.set_reading_paused(false);
  ASSERT_TRUE(server.wait_open_now(0, 5s));
  const auto got = server.received();
  ASSERT_EQ(got.size(), std::size_t(sent));
  for (int i = 0; i < sent; ++i) EXPECT_EQ(got[i].substr(0, 8), std::to_string(10'000'000 + i));
}

// A close while a write is stuck behind a peer that stopped reading: the close is bounded, and
// the stuck sender learns the outcome then rather than at its own bound.
TEST(RelayConnection, AStalledPeerHoldsNeitherASendNorTheCloseForEver) {
  if (kelvaro::testing::running_under_wine()) {
    GTEST_SKIP() << "under Wine a write stuck behind a peer that stopped reading outlives the "
                    "time-out that cancels it, and the connection never ends";
  }
  WsTestServer server;
  WsConnection::Options o = quick();
  o.write_stall_timeout = 60s;
  auto conn = WsConnection::open(server.url(), o);
  ASSERT_TRUE(server.wait_opened(1, 5s));
  server.set_reading_paused(true);
  auto receiving = std::async(std::launch::async, [conn] { conn->run({}); });
  std::atomic<bool> failed{false};
  auto sending = std::async(std::launch::async, [&] {
    const std::string chunk(1024 * 1024, 'x');
    for (int i = 0; i < 200 && !failed; ++i) {
      if (failure_of([&] { conn->send_text(chunk, 30s); }) != "(no failure)") failed = true;
    }
  });
  std::this_thread::sleep_for(1s);  // the buffers are full by now, a write is stuck
  EXPECT_FALSE(failed.load());

  const auto closing = Clock::now();
  conn->close();
  ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - closing, 5s);
  EXPECT_TRUE(failed.load());
  const std::string ended = failure_of([&] { receiving.get(); });
  EXPECT_NE(ended.find("did not answer the close"), std::string::npos) << ended;
  server.set_reading_paused(false);
}

// Bursts of sends are held back and sent together, while the peer pings rapidly and stops
// reading, senders give up on messages still queued, and finally the connection closes in the
// middle of a burst. Every byte must leave through Beast's one write path: a pong or the close
// frame written beside a flush of held bytes corrupts the stream (and, under AddressSanitizer,
// reads freed memory). What the peer receives is exactly what was reported sent, whole and in
// order; nothing reported failed ever arrives.
TEST(RelayConnection, PongsAndTheCloseNeverWriteBesideHeldBackMessages) {
  WsTestServer server;
  WsConnection::Options o = quick();
  o.close_timeout = 2s;
  o.write_stall_timeout = 20s;  // the peer only pauses; no write is ever given up
  auto conn = WsConnection::open(server.url(), o);
  ASSERT_TRUE(server.wait_opened(1, 5s));
  auto receiving = std::async(std::launch::async, [conn] {
    try {
      conn->run({});
    } catch (const WsError&) {
    }
  });

  constexpr int SENDERS = 4;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::map<std::string, bool> outcome;  // message head -> reported sent
  std::vector<std::thread> senders;
  for (int t = 0; t < SENDERS; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        std::string head = std::to_string(t) + ":" + std::to_string(i) + ":";
        std::string text = head;
        text.resize(i % 5 == 0 ? 48 * 1024 : 200, char('a' + t));
        // Short bounds: some messages are withdrawn while queued behind held-back ones.
        const bool ok = failure_of([&] {
                          conn->send_text(text, std::chrono::milliseconds(1 + i % 7));
                        }) == "(no failure)";
        std::lock_guard lock(mu);
        outcome[head] = ok;
      }
    });
  }
  std::thread pinger([&] {
    while (!done) (void)server.ping(1ms);
  });
  for (int round = 0; round < 6; ++round) {
    server.set_reading_paused(round % 2 == 0);
    std::this_thread::sleep_for(150ms);
  }
  server.set_reading_paused(false);
  conn->close();  // in the middle of a burst
  done = true;
  for (auto& s : senders) s.join();
  pinger.join();
  ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(server.wait_open_now(0, 5s));

  const auto got = server.received();
  std::vector<int> next(SENDERS, 0);
  for (const std::string& text : got) {
    const int t = std::stoi(text);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, SENDERS);
    const std::size_t colon = text.find(':', text.find(':') + 1);
    const std::string head = text.substr(0, colon + 1);
    const int i = std::stoi(text.substr(text.find(':') + 1));
    EXPECT_GE(i, next[t]) << "out of order: " << head;
    next[t] = i + 1;
    EXPECT_EQ(text.size(), i % 5 == 0 ? 48u * 1024 : 200u) << head;
    EXPECT_EQ(text.find_first_not_of(char('a' + t), head.size()), std::string::npos) << head;
    std::lock_guard lock(mu);
    EXPECT_TRUE(outcome[head]) << head << " arrived but was reported failed";
  }
  // Messages reported sent arrived (the close was orderly: the peer read to the end).
  std::size_t reported = 0;
  for (const auto& [head, ok] : outcome) reported += ok ? 1 : 0;
  EXPECT_EQ(got.size(), reported);
  EXPECT_EQ(server.close_codes(), std::vector<int>{1000});
}

#if KELVARO_WS_TLS
// wss:// against a TLS peer whose certificate a throw-away CA signed: trusted through the
// default verify paths (SSL_CERT_FILE here, the system store otherwise), host name checked, SNI
// sent; an unknown CA and a name that the certificate does not carry are refused.
class RelayTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& ca = kelvaro::testing::shared_test_ca();
    _server = new kelvaro::testing::WssTestServer(ca.server_cert_pem(), ca.server_key_pem());
  }
  static void TearDownTestSuite() {
    delete _server;
    _server = nullptr;
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  static void trust_test_ca() {
    ::setenv("SSL_CERT_FILE", kelvaro::testing::shared_test_ca().ca_file().c_str(), 1);
  }
  static std::string url(const std::string& host) {
    return "wss://" + host + ":" + std::to_string(_server->port()) + "/";
  }
  static inline kelvaro::testing::WssTestServer* _server = nullptr;
};

TEST_F(RelayTls, OpensTrustedConnectionsBothWays) {
  trust_test_ca();
  struct Case {
    const char* host;
    const char* sni;
  };
  const Case cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  std::size_t received = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    WsConnection::Options o = quick();
    o.open_timeout = 5s;
    o.resolve = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
    auto conn = WsConnection::open(url(c.host), o);
    EXPECT_EQ(_server->last_sni(), c.sni);
    std::promise<std::string> first;
    auto receiving = std::async(std::launch::async, [&] {
      bool got = false;
      conn->run([&](std::string& data, bool) {
        if (!got) first.set_value(data);
        got = true;
        return true;
      });
    });
    auto greeting = first.get_future();
    ASSERT_EQ(greeting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(greeting.get(), "hello");
    conn->send_text(std::string("over tls to ") + c.host, 5s);
    ASSERT_TRUE(_server->wait_received(++received, 5s));
    EXPECT_EQ(_server->received().back(), std::string("over tls to ") + c.host);
    conn->close();
    ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
    EXPECT_NO_THROW(receiving.get());
  }
}

TEST_F(RelayTls, RefusesAnUnknownCaAndAWrongHostName) {
  struct Case {
    const char* name;
    bool trust;
    std::string host;
    const char* says;
  };
  const Case cases[] = {
      {"unknown CA", false, "localhost", "certificate not accepted"},
      {"name not in the certificate", true, "kis.example", "hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trust) {
      trust_test_ca();
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    WsConnection::Options o = quick();
    o.open_timeout = 5s;
    // Every name leads to the peer on 127.0.0.1; only the certificate check tells them apart.
    o.resolve = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
    const int failed_before = _server->tls_failed();
    const int opened_before = _server->opened();
    const std::string what = failure_of([&] { WsConnection::open(url(c.host), o); });
    EXPECT_NE(what.find(c.says), std::string::npos) << what;
    EXPECT_TRUE(_server->wait_tls_failed(failed_before + 1, 5s));
    EXPECT_EQ(_server->opened(), opened_before);
  }
}

#endif

}  // namespace
