// Live prices across a lost KIS connection, end to end: the page's requests go through the real
// local server, a real relay client carries them to a WebSocket server standing in for KIS,
// and one recorder takes both what reaches the page callback and the state texts, so their
// order against each other shows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "support/raw_http.hpp"
#include "support/relay_support.hpp"
#include "support/ws_test_server.hpp"

namespace {

namespace api = kelvaro::http_api;
using kelvaro::testing::PushRecorder;
using kelvaro::testing::RawConnection;
using kelvaro::testing::WsTestServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto SOON = 5s;
// KIS closing the connection to the replayed requests reaching the new one: the relay's pause
// before it reopens (3 s) and a local opening.
constexpr auto RESUMED_WITHIN = 4s;
const std::string ORIGIN = "https://v4.example.kr";

std::string subscribe(const std::string& key, const std::string& tr_type = "1",
                      const std::string& approval_key = "a-1") {
  return R"({"header":{"approval_key":")" + approval_key + R"(","custtype":"P","tr_type":")" +
         tr_type + R"(","content-type":"utf-8"},"body":{"input":{"tr_id":"H0STCNT0","tr_key":")" +
         key + R"("}}})";
}
std::string unsubscribe(const std::string& key) { return subscribe(key, "2"); }
std::string tick(int n) { return "0|H0STCNT0|001|005930^0930" + std::to_string(10 + n) + "^71500"; }
// A state text as the page gets it; `ended` is the reason of a connection's end, and the
// pause before the next opening, which varies, is checked where the recorder takes the text.
std::string state(bool connected, int reconnects, int resubscribed, const std::string& ended = "",
                  bool key_needed = false) {
  std::string text = std::string(R"({"connected": )") + (connected ? "true" : "false") +
                     R"(, "reconnects": )" + std::to_string(reconnects) + R"(, "resubscribed": )" +
                     std::to_string(resubscribed);
  if (key_needed) text += R"(, "key_needed": true)";
  if (!ended.empty()) text += R"(, "reason": ")" + ended + R"(")";
  if (!ended.empty() && ended != "stopped") text += R"(, "retry_in_ms": *)";
  return text + "}";
}
// The state text with its retry_in_ms replaced by "*" when it lies within the first pause's
// spread (3 s, from 80 % to 120 %).
std::string masked(const std::string& text) {
  const std::string member = R"("retry_in_ms": )";
  const std::size_t at = text.find(member);
  if (at == std::string::npos) return text;
  const std::size_t from = at + member.size();
  const std::size_t to = text.find('}', from);
  const long ms = std::stol(text.substr(from, to - from));
  if (ms < 2400 || ms > 3600) return text;
  return text.substr(0, from) + "*" + text.substr(to);
}

class RelayResubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _kis_server = std::make_unique<WsTestServer>();
    // Every connection counts as one that stayed up: the pause before a reopening is the first
    // one each time, however quickly the test closes them.
    kelvaro::relay::RelayTiming timing;
    timing.stable_after = 0s;
    _kis = std::make_shared<kelvaro::relay::KisWsClient>(_kis_server->url(), timing);
    _state = std::make_unique<api::DesktopState>(
        ORIGIN, _kis, [this](const std::string& t) { _page(t); },
        [this](const std::string& t) { _page("state " + masked(t)); });
    _state->set_approval_key_source([this] { return _approval_key; });
    _http = api::start_local_http(*_state, "127.0.0.1", 0);
    _route = std::make_unique<RawConnection>(_http->port());
  }

  void TearDown() override {
    _kis->stop();
    _kis_server.reset();
    kelvaro::testing::expect_relay_threads_gone();
    // The delivery thread's last push ends with the recorder's lock: taking it orders that
    // push before the desktop state is freed.
    _page.texts();
    _route.reset();
    _http->shutdown();
  }

  // One request of the page on its kept-alive connection; the answer's body.
  std::string post(const std::string& path, const std::string& body = {},
                   const std::string& content_type = "application/json") {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + ORIGIN +
                      "\r\nContent-Type: " + content_type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    _route->send(req);
    return _route->read_response().body;
  }
  bool send(const std::string& message) {
    return post("/kis/send", message, "text/plain") == R"({"success": true})";
  }

  // What the stand-in KIS received since the last look.
  std::vector<std::string> received_since(std::size_t& seen) {
    const std::vector<std::string> all = _kis_server->received();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }

  std::unique_ptr<WsTestServer> _kis_server;
  std::shared_ptr<kelvaro::relay::KisWsClient> _kis;
  PushRecorder _page;
  std::unique_ptr<api::DesktopState> _state;
  std::shared_ptr<kelvaro::http::Server> _http;
  std::unique_ptr<RawConnection> _route;
  std::optional<std::string> _approval_key = "a-1";  // the newest the program holds
};

TEST_F(RelayResubscribeTest, KisClosingALiveSubscriptionResumesItBeforeAnyPageMessage) {
  ASSERT_EQ(post("/kis/connect"), R"({"success": true, "connected": true})");
  // The page subscribes three symbols (one in a payload envelope), drops one, answers a
  // heartbeat.
  const std::string heartbeat = R"({"header":{"tr_id":"PINGPONG","datetime":"20250101093000"}})";
  ASSERT_TRUE(send(subscribe("005930")));
  ASSERT_EQ(
      post("/kis/send", R"({"payload": )" + kelvaro::json_text::quote(subscribe("000660")) + "}"),
      R"({"success": true})");
  ASSERT_TRUE(send(subscribe("035720")));
  ASSERT_TRUE(send(unsubscribe("000660")));
  ASSERT_TRUE(send(heartbeat));
  std::size_t seen = 0;
  ASSERT_TRUE(_kis_server->wait_received(5, SOON));
  EXPECT_EQ(received_since(seen),
            (std::vector<std::string>{subscribe("005930"), subscribe("000660"), subscribe("035720"),
                                      unsubscribe("000660"), heartbeat}))
      << "the first connection after a start replays nothing";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(_kis_server->send_text(tick(i)));
  ASSERT_TRUE(_page.wait(4));

  // KIS closes. The page keeps sending, as a page that answers heartbeats or a user's click
  // would, from the moment the relay takes messages again.
  const auto closed_at = Clock::now();
  ASSERT_TRUE(_kis_server->close_session());
  ASSERT_TRUE(_kis_server->wait_open_now(0, SOON));
  bool page_sent = false;
  while (!page_sent && Clock::now() - closed_at < RESUMED_WITHIN + SOON) page_sent = send("probe");
  ASSERT_TRUE(page_sent);
  ASSERT_TRUE(_kis_server->wait_received(seen + 3, SOON));
  EXPECT_LE(Clock::now() - closed_at, RESUMED_WITHIN + 1s);
  EXPECT_EQ(received_since(seen),
            (std::vector<std::string>{subscribe("005930"), subscribe("035720"), "probe"}))
      << "the subscriptions come back in their order, ahead of the page's first message";
  EXPECT_EQ(_kis_server->opened(), 2);

  for (int i = 3; i < 5; ++i) ASSERT_TRUE(_kis_server->send_text(tick(i)));
  ASSERT_TRUE(_page.wait(8));
  EXPECT_EQ(_page.texts(),
            (std::vector<std::string>{"state " + state(true, 0, 0), tick(0), tick(1), tick(2),
                                      "state " + state(false, 0, 0, "closed"),
                                      "state " + state(true, 1, 2), tick(3), tick(4)}));
}

TEST_F(RelayResubscribeTest, DisconnectForgetsEverySubscription) {
  ASSERT_EQ(post("/kis/connect"), R"({"success": true, "connected": true})");
  ASSERT_TRUE(send(subscribe("005930")));
  ASSERT_EQ(post("/kis/disconnect"), R"({"success": true})");
  ASSERT_EQ(post("/kis/connect"), R"({"success": true, "connected": true})");
  ASSERT_TRUE(_kis_server->wait_open_now(1, SOON));
  ASSERT_TRUE(send(subscribe("000660")));
  ASSERT_TRUE(_page.wait(3));
  ASSERT_TRUE(_kis_server->wait_received(2, SOON));  // read before the connection is cut

  // The connection breaks without a close frame: only what the page asked for since its latest
  // connect comes back.
  ASSERT_TRUE(_kis_server->drop_session());
  ASSERT_TRUE(_page.wait(5, RESUMED_WITHIN + SOON));
  ASSERT_TRUE(_kis_server->wait_received(3, SOON));
  EXPECT_EQ(
      _kis_server->received(),
      (std::vector<std::string>{subscribe("005930"), subscribe("000660"), subscribe("000660")}));
  EXPECT_EQ(_page.texts(),
            (std::vector<std::string>{
                "state " + state(true, 0, 0), "state " + state(false, 0, 0, "stopped"),
                "state " + state(true, 0, 0), "state " + state(false, 0, 0, "closed"),
                "state " + state(true, 1, 1)}));

  // After a disconnect and a connect, a reconnect counts on from the program's start.
  ASSERT_EQ(post("/kis/disconnect"), R"({"success": true})");
  ASSERT_EQ(post("/kis/connect"), R"({"success": true, "connected": true})");
  ASSERT_TRUE(_kis_server->wait_open_now(1, SOON));
  ASSERT_TRUE(_kis_server->close_session());
  ASSERT_TRUE(_page.wait(9, RESUMED_WITHIN + SOON));
  EXPECT_EQ(_page.texts().back(), "state " + state(true, 2, 0));
  EXPECT_EQ(_kis_server->received().size(), 3u) << "nothing to replay";
}

TEST_F(RelayResubscribeTest, ASubscribeThatDidNotGoOutIsNotReplayed) {
  ASSERT_FALSE(send(subscribe("005930"))) << "not connected yet";
  ASSERT_EQ(post("/kis/connect"), R"({"success": true, "connected": true})");
  ASSERT_TRUE(_kis_server->wait_open_now(1, SOON));
  ASSERT_TRUE(_kis_server->close_session());
  ASSERT_TRUE(_page.wait(3, RESUMED_WITHIN + SOON));
  EXPECT_EQ(_page.texts().back(), "state " + state(true, 1, 0));
  EXPECT_TRUE(_kis_server->received().empty());
}

// KIS checks the approval key of every subscribe, and refuses yesterday's: a replay carries the
// newest valid key the program holds, whatever key the page first sent; holding none, nothing
// is replayed and the page is told to issue a key.
TEST_F(RelayResubscribeTest, ReplaysCarryTheNewestValidKeyOrWaitForOne) {
  ASSERT_EQ(post("/kis/connect"), R"({"success": true, "connected": true})");
  ASSERT_TRUE(send(subscribe("005930")));
  ASSERT_TRUE(send(subscribe("000660")));
  ASSERT_TRUE(_kis_server->wait_received(2, SOON));
  std::size_t seen = 2;

  _approval_key = "a-2";  // issued since, in the cache
  ASSERT_TRUE(_kis_server->close_session());
  ASSERT_TRUE(_kis_server->wait_received(4, RESUMED_WITHIN + SOON));
  EXPECT_EQ(received_since(seen), (std::vector<std::string>{subscribe("005930", "1", "a-2"),
                                                            subscribe("000660", "1", "a-2")}));
  ASSERT_TRUE(_page.wait(3, SOON));
  EXPECT_EQ(_page.texts().back(), "state " + state(true, 1, 2));

  _approval_key.reset();  // expired, and none newer
  ASSERT_TRUE(_kis_server->close_session());
  ASSERT_TRUE(_page.wait(5, RESUMED_WITHIN + SOON));
  EXPECT_EQ(_page.texts().back(), "state " + state(true, 2, 0, "", true));
  EXPECT_EQ(_kis_server->received().size(), 4u) << "no subscribe with a stale key";

  // The page issues a key and subscribes again; the next replay carries it.
  _approval_key = "a-3";
  ASSERT_TRUE(send(subscribe("005930", "1", "a-3")));
  // Received: the server counts the new connection as its newest before it is told to close it.
  ASSERT_TRUE(_kis_server->wait_received(5, SOON));
  ASSERT_TRUE(_kis_server->close_session());
  ASSERT_TRUE(_kis_server->wait_received(7, RESUMED_WITHIN + SOON));
  EXPECT_EQ(received_since(seen), (std::vector<std::string>{subscribe("005930", "1", "a-3"),
                                                            subscribe("005930", "1", "a-3"),
                                                            subscribe("000660", "1", "a-3")}));
}

}  // namespace
