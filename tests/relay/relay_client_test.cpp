// The relay client against a real local WebSocket server: connecting, receiving, sending,
// stopping, reconnecting, and the races between start, stop and an opening in progress.
#include "kelvaro/relay/kis_ws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "kelvaro/base/json_text.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/relay_support.hpp"
#include "support/ws_test_server.hpp"

namespace {

using kelvaro::relay::KisWsClient;
using kelvaro::testing::eventually;
using kelvaro::testing::LogCapture;
using kelvaro::testing::PushRecorder;
using kelvaro::testing::WsTestServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string INFO_CONNECTING = "[INFO] kelvaro.kis_ws: KIS WS 연결 → ";
const std::string INFO_CONNECTED = "[INFO] kelvaro.kis_ws: KIS WS 연결됨";
const std::string WARN_ENDED = "[WARNING] kelvaro.kis_ws: KIS WS 종료/실패: ";
const std::string WARN_SEND = "[WARNING] kelvaro.kis_ws: KIS WS send 실패: ";
const std::string ERROR_CALLBACK = "[ERROR] kelvaro.kis_ws: on_message";
// Generous bounds for waits that end as soon as the awaited thing happens.
constexpr auto SOON = 5s;

class RelayClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::process_wide(); }

  void SetUp() override {
    log().clear();
    _server = std::make_unique<WsTestServer>();
    // Every connection counts as one that stayed up, so a reopening after one waits the fixed
    // first pause however briefly the test kept it (the backoff has tests of its own).
    kelvaro::relay::RelayTiming timing;
    timing.stable_after = 0ms;
    _client = std::make_shared<KisWsClient>(_server->url(), timing);
    _client->set_on_message([this](const std::string& text) { _inbox(text); });
  }

  void TearDown() override {
    _client->stop();
    _server.reset();  // ends openings that the server was holding
    kelvaro::testing::expect_relay_threads_gone();
    _client.reset();
  }

  static LogCapture& log() { return LogCapture::process_wide(); }
  // Each logged line as written, details included.
  static std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& r : log().records()) out.push_back(r.line);
    return out;
  }
  std::size_t count(const std::string& prefix) const { return log().count_starting(prefix); }

  void connect() {
    _client->start();
    ASSERT_TRUE(_client->wait_connected(SOON));
    ASSERT_TRUE(_server->wait_opened(1, SOON));
  }

  std::unique_ptr<WsTestServer> _server;
  std::shared_ptr<KisWsClient> _client;
  PushRecorder _inbox;  // what the relay handed to the callback
};

TEST_F(RelayClientTest, ConnectsRelaysBothWaysAndStopsCleanly) {
  connect();
  EXPECT_TRUE(_client->is_connected());
  EXPECT_TRUE(_client->wait_connected());  // already connected: true at once

  for (int i = 0; i < 50; ++i) ASSERT_TRUE(_server->send_text("msg " + std::to_string(i)));
  ASSERT_TRUE(_inbox.wait(50));
  const auto got = _inbox.texts();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], "msg " + std::to_string(i));

  EXPECT_TRUE(_client->send(R"({"header":{"tr_type":"1"}})"));
  EXPECT_TRUE(_client->send(""));  // an empty text message is still a message
  ASSERT_TRUE(_server->wait_received(2, SOON));
  EXPECT_EQ(_server->received(), (std::vector<std::string>{R"({"header":{"tr_type":"1"}})", ""}));

  _client->stop();
  EXPECT_FALSE(_client->is_connected());
  EXPECT_FALSE(_client->send("after stop"));
  ASSERT_TRUE(_server->wait_open_now(0, SOON));
  EXPECT_EQ(_server->close_codes(), std::vector<int>{1000});
  ASSERT_TRUE(kelvaro::testing::wait_no_threads_named("kis-ws", SOON));
  EXPECT_EQ(_server->tcp_accepted(), 1);

  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].substr(9), INFO_CONNECTING + _server->url());
  EXPECT_EQ(lines[1].substr(9), INFO_CONNECTED);
}

TEST_F(RelayClientTest, AnswersThePeersPings) {
  connect();
  EXPECT_TRUE(_server->ping(SOON));
}

TEST_F(RelayClientTest, DecodesBinaryMessagesAsUtf8WithReplacement) {
  connect();
  ASSERT_TRUE(_server->send_binary("\x41\xFF\x42"));
  ASSERT_TRUE(_server->send_binary("\xED\x95\x9C\xED\x88\xAC"));  // 한투, valid: unchanged
  ASSERT_TRUE(_server->send_binary(std::string("\x00\xC3", 2)));  // truncated sequence at the end
  // Large and full of broken sequences (decoded piecewise inside): the same as decoding it whole.
  std::mt19937 random(7);
  std::string noise(300 * 1024, '\0');
  for (char& c : noise)
    c = static_cast<char>(random() % 4 == 0 ? random() % 256 : 0xEA + random() % 3);
  ASSERT_TRUE(_server->send_binary(noise));
  ASSERT_TRUE(_inbox.wait(4));
  const auto got = _inbox.texts();
  EXPECT_EQ(got[0],
            "A\xEF\xBF\xBD"
            "B");
  EXPECT_EQ(got[1], "\xED\x95\x9C\xED\x88\xAC");
  EXPECT_EQ(got[2], std::string("\x00\xEF\xBF\xBD", 4));
  EXPECT_TRUE(got[3] == kelvaro::json_text::repair_utf8(noise));
}

TEST_F(RelayClientTest, TakesMessagesUpToTheLimitAndFailsTheConnectionAbove) {
  connect();
  const std::string largest(8388608, 'k');
  ASSERT_TRUE(_server->send_text(largest));
  ASSERT_TRUE(_inbox.wait(1, 20s));
  EXPECT_EQ(_inbox.texts()[0].size(), largest.size());
  EXPECT_TRUE(_client->is_connected());

  _server->send_text(largest + "k");
  ASSERT_TRUE(log().wait_count(WARN_ENDED, 1, 20s));
  EXPECT_FALSE(_client->is_connected());
  EXPECT_EQ(_inbox.texts().size(), 1u);
  // Clean-up, then a new opening after the pause.
  ASSERT_TRUE(_server->wait_opened(2, 20s));
  EXPECT_TRUE(_client->wait_connected(SOON));
  const auto lines = logged();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(WARN_ENDED + "incoming message larger than 8388608 bytes") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

TEST_F(RelayClientTest, ReopensThreeSecondsAfterANormalCloseWithoutAWarning) {
  connect();
  ASSERT_TRUE(_server->close_session(1000));
  const auto closed_at = Clock::now();
  // Clean-up comes first: nothing can be sent during the pause.
  eventually([&] { return !_client->is_connected(); }, SOON, 5ms);
  EXPECT_FALSE(_client->is_connected());
  EXPECT_FALSE(_client->send("during the pause"));
  ASSERT_TRUE(_server->wait_opened(2, 20s));
  EXPECT_GE(Clock::now() - closed_at, 2800ms);
  EXPECT_TRUE(_client->wait_connected(SOON));
  EXPECT_TRUE(log().wait_count(INFO_CONNECTED, 2, SOON));
  EXPECT_EQ(count(WARN_ENDED), 0u);
  EXPECT_EQ(count(WARN_SEND), 0u);
  EXPECT_EQ(count(INFO_CONNECTING), 2u);
}

TEST_F(RelayClientTest, ReopensThreeSecondsAfterARefusedOpening) {
  _server->set_mode(WsTestServer::Mode::refuse);
  _client->start();
  ASSERT_TRUE(log().wait_count(WARN_ENDED, 1, SOON));
  const auto failed_at = Clock::now();
  EXPECT_FALSE(_client->is_connected());
  _server->set_mode(WsTestServer::Mode::accept);
  ASSERT_TRUE(_client->wait_connected(20s));
  // A failed opening waits the first pause with its jitter: 80 % of 3 s at least.
  EXPECT_GE(Clock::now() - failed_at, 2300ms);
  EXPECT_EQ(_server->tcp_accepted(), 2);
  ASSERT_TRUE(log().wait_count(INFO_CONNECTED, 1, SOON));  // logged just after publishing
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].substr(9), INFO_CONNECTING + _server->url());
  EXPECT_NE(lines[1].find("403"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("ms 뒤 다시 연결"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].substr(9), INFO_CONNECTING + _server->url());
  EXPECT_EQ(lines[4].substr(9), INFO_CONNECTED);
}

TEST_F(RelayClientTest, AbnormalEndingsAreFailures) {
  struct Case {
    const char* name;
    std::function<bool(WsTestServer&)> end;
  };
  const Case cases[] = {
      {"dropped without a close frame", [](WsTestServer& s) { return s.drop_session(); }},
      {"closed with 1011", [](WsTestServer& s) { return s.close_session(1011); }},
  };
  std::size_t warnings = 0;
  int opened = 1;
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.end(*_server));
    ASSERT_TRUE(log().wait_count(WARN_ENDED, ++warnings, SOON));
    ASSERT_TRUE(_server->wait_opened(++opened, 20s));  // and it reopens
    ASSERT_TRUE(_client->wait_connected(SOON));
  }
}

TEST_F(RelayClientTest, StopWhileOpeningClosesTheLateConnectionAndPublishesNothing) {
  _server->set_mode(WsTestServer::Mode::hold);
  _client->start();
  ASSERT_TRUE(_server->wait_tcp_accepted(1, SOON));
  _client->stop();
  _server->release_held();  // the opening now succeeds
  ASSERT_TRUE(_server->wait_opened(1, SOON));
  ASSERT_TRUE(_server->wait_open_now(0, SOON));  // closed at once by the client
  EXPECT_FALSE(_client->wait_connected(200ms));
  EXPECT_FALSE(_client->send("x"));
  ASSERT_TRUE(kelvaro::testing::wait_no_threads_named("kis-ws", SOON));
  EXPECT_EQ(_server->tcp_accepted(), 1);  // no further opening
  EXPECT_EQ(_server->close_codes(), std::vector<int>{1000});
  EXPECT_EQ(count(INFO_CONNECTING), 1u);
  EXPECT_EQ(count(INFO_CONNECTED), 0u);
  EXPECT_EQ(count(WARN_ENDED), 0u);
}

TEST_F(RelayClientTest, StartAfterStopSupersedesAWorkerStillOpening) {
  _server->set_mode(WsTestServer::Mode::hold);
  _client->start();
  ASSERT_TRUE(_server->wait_tcp_accepted(1, SOON));
  _client->stop();
  const auto before = Clock::now();
  _client->start();  // waits about 2 s for the old worker, then starts a new one
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 10s);
  ASSERT_TRUE(_server->wait_tcp_accepted(2, SOON));
  EXPECT_EQ(kelvaro::testing::threads_named("kis-ws"), 2);

  _server->set_mode(WsTestServer::Mode::accept);
  _server->release_held();  // both openings succeed now
  ASSERT_TRUE(_client->wait_connected(SOON));
  ASSERT_TRUE(_server->wait_opened(2, SOON));
  ASSERT_TRUE(_server->wait_open_now(1, SOON));  // the old worker closed its connection
  EXPECT_TRUE(_client->send("to the new connection"));
  ASSERT_TRUE(_server->wait_received(1, SOON));
  // The old worker ends without a new opening; only the new one logs "connected".
  eventually([&] { return kelvaro::testing::threads_named("kis-ws") <= 1; }, SOON);
  EXPECT_EQ(kelvaro::testing::threads_named("kis-ws"), 1);
  EXPECT_TRUE(_client->is_connected());
  EXPECT_TRUE(log().wait_count(INFO_CONNECTED, 1, SOON));
  EXPECT_EQ(count(INFO_CONNECTING), 2u);
  EXPECT_EQ(count(INFO_CONNECTED), 1u);
  EXPECT_EQ(count(WARN_ENDED), 0u);
  EXPECT_EQ(_server->tcp_accepted(), 2);
}

TEST_F(RelayClientTest, ConcurrentStartsYieldOneConnection) {
  std::vector<std::thread> callers;
  std::atomic<int> connected{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      _client->start();
      if (_client->wait_connected(SOON)) ++connected;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(connected.load(), 4);
  _client->start();  // connected: changes nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(_server->tcp_accepted(), 1);
  EXPECT_EQ(kelvaro::testing::threads_named("kis-ws"), 1);
}

TEST_F(RelayClientTest, ACallbackThatThrowsLosesOnlyItsMessage) {
  std::atomic<int> calls{0};
  _client->set_on_message([&](const std::string&) {
    ++calls;
    throw std::runtime_error("page gone");
  });
  connect();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(_server->send_text("m"));
  ASSERT_TRUE(log().wait_count(ERROR_CALLBACK, 3, SOON));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(_client->is_connected());
  EXPECT_TRUE(_client->send("still here"));
  EXPECT_EQ(_server->opened(), 1);
  // Each ERROR line carries the failure's details on the next line.
  const auto lines = logged();
  bool found = false;
  for (const auto& line : lines) {
    if (line.find("on_message\n") != std::string::npos &&
        line.find("page gone") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << ::testing::PrintToString(lines);
  EXPECT_EQ(count(WARN_ENDED), 0u);
}

TEST_F(RelayClientTest, TheOpenHookSendsAheadOfThePageAndStatesComeInOrderWithMessages) {
  _client->set_on_state([this](const kelvaro::relay::RelayState& s) {
    _inbox("state " + std::to_string(s.connected) + " #" + std::to_string(s.connection) + " " +
           std::to_string(s.replayed));
  });
  kelvaro::SendFn kept;  // the hook's send, kept past the hook's return
  _client->set_on_open([&](std::uint64_t connection, const kelvaro::SendFn& send) {
    EXPECT_FALSE(_client->is_connected()) << "not published yet";
    EXPECT_FALSE(_client->send("page")) << "the page cannot get ahead of the hook";
    EXPECT_TRUE(send("hook " + std::to_string(connection) + "a"));
    kept = send;
    if (connection == 2) throw std::runtime_error("replay broke off");
    EXPECT_TRUE(send("hook " + std::to_string(connection) + "b"));
  });
  connect();
  EXPECT_FALSE(kept("late")) << "good only while the hook runs";
  ASSERT_TRUE(_client->send("page after"));
  ASSERT_TRUE(_server->wait_received(3, SOON));
  ASSERT_TRUE(_server->send_text("m1"));
  ASSERT_TRUE(_inbox.wait(2));

  // KIS closes; the hook fails part way on the next connection, which is published all the
  // same with what the hook sent before it failed.
  ASSERT_TRUE(_server->close_session());
  ASSERT_TRUE(_server->wait_received(4, SOON));
  ASSERT_TRUE(_inbox.wait(4));
  EXPECT_TRUE(log().wait_count("[ERROR] kelvaro.kis_ws: on_open", 1, SOON));
  ASSERT_TRUE(_server->send_text("m2"));
  ASSERT_TRUE(_inbox.wait(5));
  _client->stop();
  ASSERT_TRUE(_inbox.wait(6));
  EXPECT_EQ(_server->received(),
            (std::vector<std::string>{"hook 1a", "hook 1b", "page after", "hook 2a"}));
  EXPECT_EQ(_inbox.texts(), (std::vector<std::string>{"state 1 #1 2", "m1", "state 0 #1 2",
                                                      "state 1 #2 1", "m2", "state 0 #2 1"}));
}

TEST_F(RelayClientTest, WithoutACallbackMessagesAreDropped) {
  _client->set_on_message(nullptr);
  connect();
  ASSERT_TRUE(_server->send_text("dropped"));
  EXPECT_TRUE(_server->ping(SOON));  // the read loop went on past the message
  EXPECT_TRUE(_client->is_connected());
  EXPECT_TRUE(_inbox.texts().empty());
}

TEST_F(RelayClientTest, SendAndWaitWithoutAConnectionAnswerFalseQuietly) {
  EXPECT_FALSE(_client->send("idle"));
  EXPECT_FALSE(_client->is_connected());
  EXPECT_FALSE(_client->wait_connected(200ms));
  _client->stop();  // no worker: nothing happens
  EXPECT_FALSE(_client->is_connected());

  _server->set_mode(WsTestServer::Mode::hold);
  _client->start();
  ASSERT_TRUE(_server->wait_tcp_accepted(1, SOON));
  EXPECT_FALSE(_client->send("connecting"));
  EXPECT_FALSE(_client->wait_connected(100ms));
  EXPECT_EQ(count(WARN_SEND), 0u);
  EXPECT_EQ(count(WARN_ENDED), 0u);
}

// Sends from several request threads at once: each message arrives whole, and the messages
// of one thread in the order it sent them. Small messages are sent in bursts inside the
// connection, large ones need several writes each.
TEST_F(RelayClientTest, SendsFromManyThreadsArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    int threads;
    int each;
    std::size_t size;
  };
  const Case cases[] = {{"large", 4, 25, 200 * 1024}, {"small", 8, 400, 40}};
  connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    _server->clear_received();
    std::vector<std::thread> senders;
    std::atomic<int> ok{0};
    for (int t = 0; t < k.threads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < k.each; ++i) {
          std::string text = std::to_string(t) + ":" + std::to_string(i) + ":";
          text.resize(std::max(k.size, text.size()), char('a' + t));
          if (_client->send(text)) ++ok;
        }
      });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(ok.load(), k.threads * k.each);
    ASSERT_TRUE(_server->wait_received(std::size_t(k.threads * k.each), 20s));
    std::vector<int> next(k.threads, 0);
    for (const std::string& got : _server->received()) {
      const int t = std::stoi(got);
      const std::string head = std::to_string(t) + ":" + std::to_string(next[t]) + ":";
      ASSERT_EQ(got.substr(0, head.size()), head);
      EXPECT_EQ(got.size(), std::max(k.size, head.size()));
      EXPECT_EQ(got.find_first_not_of(char('a' + t), head.size()), std::string::npos);
      ++next[t];
    }
  }
}

// A page that stalls (slow, busy, an alert() open): the callback blocks for up to 15 s. Sending,
// the peer's pings and stopping go on meanwhile; a later start opens one connection, not a second
// one beside the old. Messages received before the stop still reach the callback afterwards,
// once each, in order, one at a time, before those of the new connection.
TEST_F(RelayClientTest, AStalledCallbackHoldsUpNeitherSendingNorStopping) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  int running = 0;
  int most_at_once = 0;
  std::vector<std::string> got;
  _client->set_on_message([&](const std::string& text) {
    std::unique_lock lock(mu);
    most_at_once = std::max(most_at_once, ++running);
    got.push_back(text);
    inside = true;
    cv.notify_all();
    cv.wait_for(lock, 15s, [&] { return release; });
    --running;
    cv.notify_all();
  });
  connect();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(_server->send_text("m" + std::to_string(i)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, SOON, [&] { return inside; }));
  }
  // The pong comes after the client has read every message before the ping.
  EXPECT_TRUE(_server->ping(1s));

  auto started = Clock::now();
  EXPECT_TRUE(_client->send("order"));
  EXPECT_LT(Clock::now() - started, 1s);
  ASSERT_TRUE(_server->wait_received(1, 1s));
  EXPECT_EQ(_server->received(), std::vector<std::string>{"order"});

  started = Clock::now();
  _client->stop();
  EXPECT_TRUE(_server->wait_open_now(0, 1s));
  EXPECT_TRUE(kelvaro::testing::wait_no_threads_named("kis-ws", 1s));
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(_server->close_codes(), std::vector<int>{1000});

  _client->start();
  ASSERT_TRUE(_client->wait_connected(SOON));
  ASSERT_TRUE(_server->wait_opened(2, SOON));
  EXPECT_EQ(_server->open_now(), 1);
  ASSERT_TRUE(_server->send_text("n0"));
  EXPECT_TRUE(_server->ping(1s));

  {
    std::unique_lock lock(mu);
    EXPECT_EQ(got, std::vector<std::string>{"m0"});  // still inside the first call
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, SOON, [&] { return got.size() == 6 && running == 0; }));
    EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "n0"}));
    EXPECT_EQ(most_at_once, 1);
  }
  EXPECT_EQ(count(WARN_ENDED), 0u);
  EXPECT_EQ(count(WARN_SEND), 0u);
}

// A page that falls far behind: the queue fills, the client stops reading, and TCP holds the
// server back, while sending still works. Once the page catches up every message arrives, in
// order, none lost.
TEST_F(RelayClientTest, APageThatFallsBehindHoldsKisBackWithoutLosingMessages) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> heads;
  _client->set_on_message([&](const std::string& text) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    heads.push_back(text.substr(0, text.find(':')));
    cv.notify_all();
  });
  connect();
  // Four times the client's queue: more than the queue and both sockets' buffers hold.
  constexpr int COUNT = 512;
  const std::string body(64 * 1024, 'q');
  auto streaming = std::async(std::launch::async, [&] {
    for (int i = 0; i < COUNT; ++i) {
      if (!_server->send_text(std::to_string(i) + ":" + body)) return false;
    }
    return true;
  });
  EXPECT_EQ(streaming.wait_for(1500ms), std::future_status::timeout) << "nothing held KIS back";
  EXPECT_TRUE(_client->send("while behind"));
  ASSERT_TRUE(_server->wait_received(1, SOON));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(streaming.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(streaming.get());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return heads.size() == COUNT; }));
  for (int i = 0; i < COUNT; ++i) ASSERT_EQ(heads[i], std::to_string(i));
  EXPECT_TRUE(_client->is_connected());
  EXPECT_EQ(count(WARN_ENDED), 0u);
}

// A connection that opened and ended before the waiter looked still counts as connected for
// that start; a stop or a new start does not count the old one.
TEST_F(RelayClientTest, WaitConnectedCountsAConnectionThatCameAndWent) {
  _server->set_mode(WsTestServer::Mode::bounce);
  _client->start();
  ASSERT_TRUE(log().wait_count(INFO_CONNECTED, 1, SOON));  // published
  ASSERT_TRUE(_server->wait_opened(1, SOON));
  ASSERT_TRUE(_server->wait_open_now(0, SOON));  // and closed by the peer
  eventually([&] { return !_client->is_connected(); }, SOON, 5ms);
  ASSERT_FALSE(_client->is_connected());  // the worker is pausing before its next opening
  EXPECT_TRUE(_client->wait_connected(500ms));
  EXPECT_TRUE(_client->wait_connected(0s));

  _client->start();  // still running: nothing new, but only a new connection counts now
  EXPECT_FALSE(_client->wait_connected(200ms));
  _client->stop();
  EXPECT_FALSE(_client->wait_connected(200ms));
}

// Several threads start, stop, send and wait at once for a few seconds while the server
// streams messages. ThreadSanitizer checks the races; the test itself checks that it finishes
// and that no worker is left afterwards.
TEST_F(RelayClientTest, StressStartStopSendFromManyThreads) {
  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        _client->start();
        std::this_thread::sleep_for(3ms);
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      _client->stop();
      std::this_thread::sleep_for(37ms);
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        if (_client->send("tick")) ++sent;
        (void)_client->is_connected();
        (void)_client->wait_connected(2ms);
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      (void)_server->send_text("quote");
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(4s);
  done = true;
  for (auto& t : threads) t.join();

  _client->stop();
  ASSERT_TRUE(kelvaro::testing::wait_no_threads_named("kis-ws", 20s));
  EXPECT_FALSE(_client->is_connected());
  EXPECT_GT(_server->opened(), 1);
  // After everything settled, the client still works.
  _client->start();
  EXPECT_TRUE(_client->wait_connected(SOON));
  EXPECT_TRUE(_client->send("final"));
}

}  // namespace
