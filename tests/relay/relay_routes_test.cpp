// The relay routes of the local server and the message path, end to end: raw HTTP requests to
// the real local server, a real relay client, and a real WebSocket server standing in for KIS;
// messages from KIS end in a push function that records them.
#include <gtest/gtest.h>

#include <future>

#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/relay_support.hpp"
#include "support/ws_test_server.hpp"

namespace {

namespace api = kelvaro::http_api;
using kelvaro::testing::LogCapture;
using kelvaro::testing::PushRecorder;
using kelvaro::testing::RawConnection;
using kelvaro::testing::RawResponse;
using kelvaro::testing::WsTestServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto SOON = 5s;
const std::string CONNECTED = R"({"success": true, "connected": true})";
const std::string CONNECT_FAILED =
    R"({"success": false, "message": "한투 웹소켓 연결에 실패했습니다."})";
const std::string SUCCESS = R"({"success": true})";
const std::string NO_SUCCESS = R"({"success": false})";
// The answers' lengths in bytes, as the page may rely on them.
const bool ANSWER_SIZES_HOLD = CONNECTED.size() == 36 && CONNECT_FAILED.size() == 79 &&
                               SUCCESS.size() == 17 && NO_SUCCESS.size() == 18;

std::string post_request(const std::string& path, const std::string& body,
                         const std::string& content_type = {}) {
  std::string req =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://v4.example.kr\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

class RelayRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::process_wide(); }

  void SetUp() override {
    LogCapture::process_wide().clear();
    _kis_server = std::make_unique<WsTestServer>();
    _kis = std::make_shared<kelvaro::relay::KisWsClient>(_kis_server->url());
    _state = std::make_unique<api::DesktopState>("https://v4.example.kr", _kis,
                                                 [this](const std::string& t) { _pushed(t); });
    _http = api::start_local_http(*_state, "127.0.0.1", 0);
  }

  void TearDown() override {
    _kis->stop();
    _kis_server.reset();
    kelvaro::testing::expect_relay_threads_gone();
    _http->shutdown();
  }

  RawResponse post(const std::string& path, const std::string& body = {},
                   const std::string& content_type = {}, std::chrono::milliseconds timeout = 20s) {
    RawConnection c(_http->port());
    c.send(post_request(path, body, content_type));
    return c.read_response(timeout);
  }

  static void expect_answer(const RawResponse& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://v4.example.kr");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }

  std::unique_ptr<WsTestServer> _kis_server;
  std::shared_ptr<kelvaro::relay::KisWsClient> _kis;
  PushRecorder _pushed;
  std::unique_ptr<api::DesktopState> _state;
  std::shared_ptr<kelvaro::http::Server> _http;
};

TEST_F(RelayRoutesTest, ConnectSendDisconnect) {
  ASSERT_TRUE(ANSWER_SIZES_HOLD);
  // Before any connect: nothing to send over, the body is read all the same.
  RawConnection c(_http->port());
  c.send(post_request("/kis/send", "early"));
  expect_answer(c.read_response(), 200, NO_SUCCESS);
  c.send(post_request("/kis/disconnect", ""));  // never started: the same answer
  expect_answer(c.read_response(), 200, SUCCESS);

  c.send(post_request("/kis/connect", ""));
  expect_answer(c.read_response(), 200, CONNECTED);
  c.send(post_request("/kis/connect", ""));  // connected: at once, no new connection
  expect_answer(c.read_response(), 200, CONNECTED);
  EXPECT_EQ(_kis_server->tcp_accepted(), 1);

  c.send(post_request("/kis/send", R"({"header":{"approval_key":"k"}})", "application/json"));
  expect_answer(c.read_response(), 200, SUCCESS);
  ASSERT_TRUE(_kis_server->wait_received(1, SOON));
  EXPECT_EQ(_kis_server->received()[0], R"({"header":{"approval_key":"k"}})");

  c.send(post_request("/kis/disconnect", ""));
  expect_answer(c.read_response(), 200, SUCCESS);
  c.send(post_request("/kis/send", "after"));
  expect_answer(c.read_response(), 200, NO_SUCCESS);
  ASSERT_TRUE(_kis_server->wait_open_now(0, SOON));

  // A connect right after the disconnect starts a new worker and connects again.
  c.send(post_request("/kis/connect", ""));
  expect_answer(c.read_response(), 200, CONNECTED);
  // The client's handshake can finish before the server has counted the connection.
  ASSERT_TRUE(_kis_server->wait_open_now(1, SOON));
  EXPECT_EQ(_kis_server->opened(), 2);
}

TEST_F(RelayRoutesTest, SendBodiesAndPayloadEnvelopes) {
  expect_answer(post("/kis/connect"), 200, CONNECTED);
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string sent;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"plain text keeps the envelope", "text/plain;charset=UTF-8", R"({"payload":"abc"})",
       R"({"payload":"abc"})"},
      {"no content type keeps the envelope", "", R"({"payload":"abc"})", R"({"payload":"abc"})"},
      {"string payload unquoted", "application/json; charset=utf-8", R"({"payload":"abc"})", "abc"},
      {"object payload re-written", "APPLICATION/JSON", R"({"payload":{"a":1,"b":[true,null]}})",
       R"({"a": 1, "b": [true, null]})"},
      {"members keep the body's order", "text/json", R"({"payload":{"z":1,"a":{"y":2,"b":3}}})",
       R"({"z": 1, "a": {"y": 2, "b": 3}})"},
      {"null payload", "application/json", R"({"payload":null})", "null"},
      {"escapes resolved", "application/json", R"({"payload":"a\"b\\c\n\u00e9"})",
       "a\"b\\c\n\xC3\xA9"},
      {"Korean stays UTF-8", "application/json", R"({"payload":{"종목":"삼성전자","k":"\uD55C"}})",
       R"({"종목": "삼성전자", "k": "한"})"},
      {"object without payload sent exactly", "application/json",
       R"({"header":{"tr_type":"1"},"body":{"input":{"tr_id":"H0STCNT0"}}})",
       R"({"header":{"tr_type":"1"},"body":{"input":{"tr_id":"H0STCNT0"}}})"},
      {"array sent exactly", "application/json", R"([1,{"payload":2}])", R"([1,{"payload":2}])"},
      {"string document sent exactly", "application/json", R"("payload")", R"("payload")"},
      {"not JSON sent as decoded", "application/json", R"({"payload": oops)",
       R"({"payload": oops)"},
      {"BOM keeps the body as it is", "application/json", bom + R"({"payload":"x"})",
       bom + R"({"payload":"x"})"},
      {"invalid UTF-8 repaired", "text/plain",
       "A\xFF"
       "B\xE2\x82",
       "A\xEF\xBF\xBD"
       "B\xEF\xBF\xBD"},
      {"invalid UTF-8 repaired before parsing", "application/json", "{\"payload\":\"\xFF\"}",
       "\xEF\xBF\xBD"},
      {"unpaired surrogate reads as U+FFFD", "application/json",
       R"({"payload":{"a":"\ud800","b":"x\udc00"}})",
       "{\"a\": \"\xEF\xBF\xBD\", \"b\": \"x\xEF\xBF\xBD\"}"},
      {"empty body, empty message", "application/json", "", ""},
      {"numbers as the page wrote them", "application/json",
       R"({"payload":{"p":0.9796457047149425,"q":18446744073709551616,"r":1.50,"s":-0}})",
       R"({"p": 0.9796457047149425, "q": 18446744073709551616, "r": 1.50, "s": -0})"},
      {"string payload with an unpaired surrogate", "application/json", R"({"payload":"\ud800"})",
       "\xEF\xBF\xBD"},
  };
  // All on one persistent connection, one after another.
  RawConnection c(_http->port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.send(post_request("/kis/send", k.body, k.content_type));
    expect_answer(c.read_response(), 200, SUCCESS);
  }
  ASSERT_TRUE(_kis_server->wait_received(std::size(cases), SOON));
  const auto got = _kis_server->received();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].sent);
  }
  EXPECT_EQ(got[3].size(), 27u);
}

// Bodies are read by Content-Length alone: a send whose body comes transfer-coded is refused
// before any of it is read, and KIS gets nothing from it (not even an empty message).
TEST_F(RelayRoutesTest, TransferCodedSendsAreRefusedAndReachNothing) {
  RawConnection c(_http->port());
  c.send(post_request("/kis/connect", ""));
  expect_answer(c.read_response(), 200, CONNECTED);
  for (const std::string coding : {"chunked", "identity", "gzip"}) {
    RawConnection coded(_http->port());
    coded.send(
        "POST /kis/send HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://v4.example.kr\r\n"
        "Transfer-Encoding: " +
        coding + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    expect_answer(coded.read_response(), 501, R"({"success": false, "error": "not_implemented"})");
    EXPECT_TRUE(coded.closed_within(2s)) << coding;
  }
  // The first message KIS gets is the one sent after them.
  c.send(post_request("/kis/send", "marker", "text/plain"));
  expect_answer(c.read_response(), 200, SUCCESS);
  ASSERT_TRUE(_kis_server->wait_received(1, SOON));
  EXPECT_EQ(_kis_server->received(), std::vector<std::string>{"marker"});
}

TEST_F(RelayRoutesTest, MessagesFromKisReachThePushUnchangedOnTheDeliveryThread) {
  expect_answer(post("/kis/connect"), 200, CONNECTED);
  ASSERT_TRUE(_kis_server->wait_opened(1, SOON));  // the server's side of the upgrade is done too
  const std::string json = R"({"header":{"tr_id":"PINGPONG"}})";
  const std::string pipe = "0|H0STCNT0|001|005930^093000^71000";
  ASSERT_TRUE(_kis_server->send_text(json));
  ASSERT_TRUE(_kis_server->send_text(pipe));
  ASSERT_TRUE(_kis_server->send_binary("\x41\xFF\x42"));
  ASSERT_TRUE(_kis_server->send_text(""));
  ASSERT_TRUE(_pushed.wait(4));
  EXPECT_EQ(_pushed.texts(), (std::vector<std::string>{json, pipe,
                                                       "A\xEF\xBF\xBD"
                                                       "B",
                                                       ""}));
  for (const auto& name : _pushed.threads()) EXPECT_EQ(name, "kis-deliver");
}

// A page that stalls while a message is pushed to it: sending and disconnecting still answer at
// once and act on the KIS connection, and a later connect opens one connection, not two.
TEST_F(RelayRoutesTest, AStalledPageHoldsUpNeitherSendNorDisconnect) {
  _pushed.hold();
  expect_answer(post("/kis/connect"), 200, CONNECTED);
  ASSERT_TRUE(_kis_server->wait_opened(1, SOON));
  ASSERT_TRUE(_kis_server->send_text("quote 1"));
  ASSERT_TRUE(_kis_server->send_text("quote 2"));
  ASSERT_TRUE(_pushed.wait(1));        // the push is stuck in the page now
  ASSERT_TRUE(_kis_server->ping(1s));  // and the relay has read both quotes (and answers pings)

  auto started = Clock::now();
  expect_answer(post("/kis/send", "order", "text/plain"), 200, SUCCESS);
  EXPECT_LT(Clock::now() - started, 1s);
  ASSERT_TRUE(_kis_server->wait_received(1, 1s));

  started = Clock::now();
  expect_answer(post("/kis/disconnect"), 200, SUCCESS);
  EXPECT_TRUE(_kis_server->wait_open_now(0, 1s)) << "the KIS socket stayed open";
  EXPECT_LT(Clock::now() - started, 2s);

  expect_answer(post("/kis/connect"), 200, CONNECTED);
  ASSERT_TRUE(_kis_server->wait_opened(2, SOON));
  EXPECT_EQ(_kis_server->open_now(), 1);

  _pushed.release();
  ASSERT_TRUE(_pushed.wait(2));
  EXPECT_EQ(_pushed.texts(), (std::vector<std::string>{"quote 1", "quote 2"}));
}

TEST_F(RelayRoutesTest, TwoConnectsAtOnceShareOneConnection) {
  auto first = std::async(std::launch::async, [&] { return post("/kis/connect"); });
  auto second = std::async(std::launch::async, [&] { return post("/kis/connect"); });
  expect_answer(first.get(), 200, CONNECTED);
  expect_answer(second.get(), 200, CONNECTED);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(_kis_server->tcp_accepted(), 1);
  EXPECT_EQ(kelvaro::testing::threads_named("kis-ws"), 1);
}

// The endpoint does not answer: 502 after the route's 12 seconds, the worker keeps trying, and
// once the endpoint answers the messages reach the page without another connect.
TEST_F(RelayRoutesTest, ConnectFailsAfterTwelveSecondsAndTheRelayConnectsLaterOnItsOwn) {
  _kis_server->set_mode(WsTestServer::Mode::stall);
  const auto started = Clock::now();
  const RawResponse r = post("/kis/connect", {}, {}, 30s);
  const auto took = Clock::now() - started;
  expect_answer(r, 502, CONNECT_FAILED);
  EXPECT_EQ(r.header("Content-Length"), "79");
  EXPECT_GE(took, 11900ms);
  EXPECT_LT(took, 16s);

  _kis_server->set_mode(WsTestServer::Mode::accept);
  ASSERT_TRUE(_kis->wait_connected(20s));  // the opening runs out, 3 s pause, a new one
  ASSERT_TRUE(_kis_server->wait_opened(1, SOON));
  ASSERT_TRUE(_kis_server->send_text("late quote"));
  ASSERT_TRUE(_pushed.wait(1));
  EXPECT_EQ(_pushed.texts()[0], "late quote");
  EXPECT_EQ(
      LogCapture::process_wide().count_starting("[WARNING] kelvaro.kis_ws: KIS WS 종료/실패: "),
      1u);
}

}  // namespace
