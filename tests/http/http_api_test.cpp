// The local HTTP API over real sockets: answer conventions, origin check, the route table and
// the bodies that routes read, with an app origin the page would have.
#include "kelvaro/http/http_api.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <memory>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace api = kelvaro::http_api;
using kelvaro::testing::RawConnection;
using kelvaro::testing::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

namespace {

constexpr const char* APP = "https://v4.example.kr";
const std::vector<std::string> ANSWER_HEADERS = {"Server",
                                                 "Date",
                                                 "Access-Control-Allow-Origin",
                                                 "Access-Control-Allow-Methods",
                                                 "Access-Control-Allow-Headers",
                                                 "Access-Control-Max-Age",
                                                 "Content-Type",
                                                 "Content-Length",
                                                 "Cache-Control"};
constexpr const char* NOT_FOUND = R"({"success": false, "error": "not_found"})";
constexpr const char* NO_TICKET =
    R"({"success": false, "issued": false, "message": "발급 티켓이 없습니다."})";

class HttpApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _appdata = new kelvaro::testing::TempDir();
    const std::string dir = _appdata->path().string();
    kelvaro::config::install(
        kelvaro::config::compute_settings([dir](const char* name) -> std::optional<std::string> {
          if (std::string(name) == "APPDATA") return dir;
          return std::nullopt;
        }));
    _log = new std::ostringstream();
    kelvaro::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(*_log));
  }
  static void TearDownTestSuite() { delete _appdata; }

  void SetUp() override { start(APP); }
  void TearDown() override { _server->shutdown(); }

  void start(const std::string& origin, kelvaro::http::ServerOptions options = {}) {
    if (_server) _server->shutdown();
    // A relay endpoint nobody listens on: these tests never connect.
    _kis = std::make_shared<kelvaro::relay::KisWsClient>("ws://127.0.0.1:9");
    _state = std::make_unique<api::DesktopState>(origin, _kis, [](const std::string&) {});
    _server = api::start_local_http(*_state, "127.0.0.1", 0, std::move(options));
  }
  // How often `text` occurs in the log since `from`.
  static std::size_t log_count(const std::string& text, std::size_t from) {
    const std::string all = _log->str();
    std::size_t n = 0;
    for (auto at = all.find(text, from); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  int port() const { return _server->port(); }
  RawResponse request(const std::string& method, const std::string& target,
                      const Headers& headers = {}, const std::string& body = {}) {
    return kelvaro::testing::http_request(port(), method, target, headers, body);
  }
  RawResponse post_issue(const Headers& headers, const std::string& body) {
    return request("POST", "/kis/issue", headers, body);
  }

  static inline kelvaro::testing::TempDir* _appdata = nullptr;
  static inline std::ostringstream* _log = nullptr;
  std::shared_ptr<kelvaro::relay::KisWsClient> _kis;
  std::unique_ptr<api::DesktopState> _state;
  std::shared_ptr<kelvaro::http::Server> _server;
};

TEST_F(HttpApiTest, PingAnswerCarriesEveryHeaderInOrder) {
  for (const char* target : {"/ping", "/kis/ping", "/kis/ping?x=1"}) {
    const RawResponse r = request("GET", target);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header_names(), ANSWER_HEADERS) << target;
    EXPECT_EQ(r.body, R"({"ok": true, "desktop": true})");
    EXPECT_EQ(r.header("Content-Length"), "29");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, X-Requested-With");
    EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

TEST_F(HttpApiTest, RouteTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"GET", "/kis/ping/", 404, NOT_FOUND},
      {"GET", "/KIS/PING", 404, NOT_FOUND},
      {"GET", "/kis/p%69ng", 404, NOT_FOUND},
      {"GET", "/", 404, NOT_FOUND},
      {"GET", "/kis/issue", 404, NOT_FOUND},
      {"GET", "/kis/send", 404, NOT_FOUND},
      {"GET", "/kis/status/", 404, NOT_FOUND},
      {"POST", "/kis/ping", 404, NOT_FOUND},
      {"POST", "/kis/status", 404, NOT_FOUND},
      {"POST", "/nowhere", 404, NOT_FOUND},
      {"GET", "/kis/status?x=1", 200,
       R"({"success": true, "issued": false, "approval_key": "", "expires_at": 0, "remaining_sec": 0})"},
      {"GET", "http://127.0.0.1/kis/ping", 200, R"({"ok": true, "desktop": true})"},
      {"POST", "/kis/disconnect", 200, R"({"success": true})"},
      {"POST", "/kis/send", 200, R"({"success": false})"},
  };
  for (const auto& c : cases) {
    const RawResponse r = request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.method << ' ' << c.target;
      EXPECT_EQ(r.header("Content-Length"), std::to_string(std::string(c.body).size()));
    }
    EXPECT_EQ(r.header_names(), ANSWER_HEADERS) << c.method << ' ' << c.target;
  }
}

TEST_F(HttpApiTest, PreflightIsAnswerWithoutBodyOnAnyPath) {
  RawConnection c(port());
  c.send(
      "OPTIONS /anything/at/all HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://v4.example.kr"
      "\r\nAccess-Control-Request-Method: PUT\r\n\r\nGET /ping HTTP/1.1\r\n\r\n");
  const RawResponse pre = c.read_response();
  EXPECT_EQ(pre.status_line, "HTTP/1.1 204 No Content");
  EXPECT_EQ(pre.header_names(), ANSWER_HEADERS);
  EXPECT_EQ(pre.header("Content-Length"), "0");
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre.body, "");
  // Nothing followed the header block: the next answer parses cleanly.
  EXPECT_EQ(c.read_response().body, R"({"ok": true, "desktop": true})");
}

TEST_F(HttpApiTest, OriginCheck) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* allow;   // nullptr: refused with 403
  } cases[] = {
      {nullptr, "*"},
      {"", "*"},
      {"https://v4.example.kr", "https://v4.example.kr"},
      {"https://V4.EXAMPLE.kr", "https://V4.EXAMPLE.kr"},
      {"https://v4.example.kr:443", "https://v4.example.kr:443"},
      {"null", nullptr},
      {"https://evil.example.kr", nullptr},
      {"https://v4.example.kr:8443", nullptr},
      {"http://v4.example.kr", nullptr},
      {"garbage", nullptr},
  };
  for (const auto& c : cases) {
    for (const char* method : {"OPTIONS", "GET", "POST"}) {
      Headers h;
      if (c.origin) h.emplace_back("Origin", c.origin);
      const RawResponse r = request(method, "/kis/ping", h);
      const std::string label = std::string(method) + " Origin=" + (c.origin ? c.origin : "-");
      if (c.allow) {
        EXPECT_NE(r.status, 403) << label;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allow) << label;
      } else {
        EXPECT_EQ(r.status, 403) << label;
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin").has_value()) << label;
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << label;
        EXPECT_EQ(r.header("Cache-Control"), "no-store") << label;
      }
    }
  }
}

TEST_F(HttpApiTest, ForeignHostNamesAreRefusedLikeForeignOrigins) {
  // A page whose own name was rebound to 127.0.0.1 reads same-origin, without an Origin.
  for (const char* host : {"evil.example.com", "evil.example.com:17890", "127.0.0.1.nip.io"}) {
    const RawResponse r = request("GET", "/kis/status", {{"Host", host}});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin").has_value());
  }
  EXPECT_EQ(request("GET", "http://evil.example.com/kis/status").status, 403);
  EXPECT_EQ(request("GET", "/kis/ping", {{"Host", "localhost:17890"}}).status, 200);
}

TEST_F(HttpApiTest, RefusedPostReadsNoBodyAndTheConnectionStaysUsable) {
  RawConnection c(port());
  const std::string body = R"({"ticket": "t"})";
  c.send("POST /kis/issue HTTP/1.1\r\nOrigin: https://evil.example\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body + "GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 403);
  EXPECT_EQ(c.read_response().status, 200);
}

TEST_F(HttpApiTest, IssueBodiesWithoutATicket) {
  struct Case {
    const char* name;
    std::optional<std::string> content_length;  // nullopt: the body's own length
    std::string body;
  } cases[] = {
      {"no_body", std::nullopt, ""},
      {"length_zero", "0", ""},
      {"length_negative", "-5", ""},
      {"length_huge_negative", "-99999999999999999999", ""},
      {"length_empty", "", ""},
      {"array", std::nullopt, R"([{"ticket": 1}])"},
      {"not_utf8", std::nullopt, "{\"ticket\": \"\xFF\"}"},
      {"bom", std::nullopt, "\xEF\xBB\xBF{\"ticket\": \"t\"}"},
      {"not_json", std::nullopt, "ticket"},
      {"ticket_null", std::nullopt, R"({"ticket": null})"},
      {"ticket_false", std::nullopt, R"({"ticket": false})"},
      {"ticket_zero", std::nullopt, R"({"ticket": 0})"},
      {"ticket_empty", std::nullopt, R"({"ticket": ""})"},
      {"ticket_blank", std::nullopt, "{\"ticket\": \" \xE3\x80\x80\t\"}"},
      {"empty_object", std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    Headers h{{"Content-Type", "application/json"}};
    if (c.content_length) {
      h.emplace_back("Content-Length", *c.content_length);
    } else if (!c.body.empty()) {
      h.emplace_back("Content-Length", std::to_string(c.body.size()));
    }
    const RawResponse r = post_issue(h, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, NO_TICKET) << c.name;
    EXPECT_EQ(r.header("Content-Length"), "80") << c.name;
  }
}

TEST_F(HttpApiTest, FailuresOfTheRequestGoToTheCatchAll) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    const char* target;
  } cases[] = {
      {"letters", {{"Content-Length", "abc"}}, "", "/kis/issue"},
      {"letters_send", {{"Content-Length", "abc"}}, "", "/kis/send"},
      {"too_deep", {{"Content-Length", std::to_string(deep.size())}}, deep, "/kis/issue"},
      {"too_deep_send",
       {{"Content-Length", std::to_string(deep.size())}, {"Content-Type", "application/json"}},
       deep,
       "/kis/send"},
  };
  for (const auto& c : cases) {
    const RawResponse r = request("POST", c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_TRUE(r.body.starts_with(R"({"success": false, "issued": false, "message": ")"))
        << c.name << ": " << r.body;
    EXPECT_EQ(r.header_names(), ANSWER_HEADERS);
  }
  EXPECT_NE(_log->str().find("[ERROR] kelvaro.http_api: local http\n"), std::string::npos)
      << _log->str();
}

TEST_F(HttpApiTest, AppOriginThatIsNoWebOriginRefusesEveryOrigin) {
  start("file:///C:/app/index.html");
  EXPECT_EQ(request("GET", "/ping", {{"Origin", "file://"}}).status, 403);
  EXPECT_EQ(request("GET", "/ping", {{"Origin", "https://v4.example.kr"}}).status, 403);
  EXPECT_EQ(request("GET", "/ping").status, 200);
}

TEST_F(HttpApiTest, LayerRefusalsReachThePageAsJson) {
  // What the server layer refuses before any route runs, as the page's fetch sees it.
  const std::string big_cookie = "Cookie: c=" + std::string(kelvaro::http::MAX_HEAD_BYTES, 'c');
  struct Case {
    const char* name;
    std::string request;  // the Origin line and the end of the head follow
    int status;
    const char* code;
  } cases[] = {
      {"head", "HEAD /kis/ping HTTP/1.1\r\n", 501, "not_implemented"},
      {"put", "PUT /kis/ping HTTP/1.1\r\n", 501, "not_implemented"},
      {"body_too_large",
       "POST /kis/send HTTP/1.1\r\nContent-Length: " +
           std::to_string(kelvaro::http::MAX_BODY_BYTES + 1) + "\r\n",
       413, "too_large"},
      {"two_lengths", "POST /kis/send HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n", 400,
       "bad_request"},
      // Cookies of other local servers reach 127.0.0.1 too; the head is cut inside them.
      {"head_too_large", "GET /kis/ping HTTP/1.1\r\n", 431, "header_too_large"},
  };
  for (const auto& c : cases) {
    for (const char* origin : {APP, "", "https://evil.example"}) {
      const std::string label = std::string(c.name) + " Origin=" + origin;
      RawConnection conn(port());
      std::string req = c.request + "Host: 127.0.0.1\r\n";
      if (*origin) req += std::string("Origin: ") + origin + "\r\n";
      if (c.status == 431) req += big_cookie + "\r\n";
      conn.send(req + "\r\n");
      const RawResponse r = conn.read_response();
      EXPECT_EQ(r.status, c.status) << label;
      if (std::string(origin) == "https://evil.example") {
        // A refused origin learns nothing: the layer's plain answer, no CORS headers.
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin").has_value()) << label;
        EXPECT_FALSE(r.header("Access-Control-Allow-Methods").has_value()) << label;
      } else {
        EXPECT_EQ(r.header_names(), ANSWER_HEADERS) << label;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), *origin ? origin : "*") << label;
        EXPECT_EQ(r.body, std::string(R"({"success": false, "error": ")") + c.code + "\"}")
            << label;
      }
      EXPECT_TRUE(conn.closed_within(2s)) << label;
    }
  }
}

TEST_F(HttpApiTest, ExpectContinueIsAnsweredAtOnceWhenTheBodyIsNotWanted) {
  struct Case {
    const char* name;
    const char* target;
    const char* origin;
    int status;  // 100: the body is wanted
  } cases[] = {
      {"refused_origin", "/kis/issue", "https://evil.example", 403},
      {"no_route", "/kis/nowhere", APP, 404},
      {"not_read", "/kis/disconnect", APP, 200},
      {"wanted", "/kis/issue", APP, 100},
  };
  for (const auto& c : cases) {
    RawConnection conn(port());
    conn.send(std::string("POST ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " +
              c.origin + "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // Well before the second that tools wait before sending the body anyway.
    const RawResponse first = conn.read_response(700ms);
    EXPECT_EQ(first.status, c.status) << c.name;
    if (c.status == 100) {
      conn.send("{}");
      const RawResponse r = conn.read_response();
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body, NO_TICKET) << c.name;
    } else {
      EXPECT_TRUE(conn.closed_within(2s)) << c.name;
    }
  }
}

TEST_F(HttpApiTest, BodiesBeyondTheBudgetAreRefusedWith503) {
  kelvaro::http::ServerOptions o;
  o.body_budget = 1024 * 1024;
  start(APP, o);
  const std::size_t from = _log->str().size();
  // A body that holds most of the budget while it trickles in; the 100 says it holds it.
  const std::size_t held = 900 * 1024;
  RawConnection holder(port());
  holder.send("POST /kis/send HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(held) + "\r\n\r\n");
  ASSERT_EQ(holder.read_response().status, 100);
  holder.send(std::string(1000, ' '));

  const std::string big(200 * 1024, ' ');
  auto post_big = [&](RawConnection& c) {
    // Asks first, so that a refusal comes before the body is sent.
    c.send("POST /kis/send HTTP/1.1\r\nOrigin: " + std::string(APP) +
           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n");
    RawResponse r = c.read_response();
    if (r.status != 100) return r;
    c.send(big);
    return c.read_response();
  };
  RawConnection c(port());
  const RawResponse refused = post_big(c);
  ASSERT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header_names(), ANSWER_HEADERS);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), APP);
  EXPECT_EQ(refused.body, R"({"success": false, "error": "busy"})");
  EXPECT_EQ(log_count("[WARNING] kelvaro.http_api: local HTTP: request bodies in flight", from),
            1u);

  // The page's own small requests never wait on the budget.
  const std::string small(1024, ' ');
  EXPECT_EQ(request("POST", "/kis/send", {{"Content-Length", std::to_string(small.size())}}, small)
                .status,
            200);

  // Once the held body is in and answered, its share is free again (a moment after the answer
  // has gone out).
  holder.send(std::string(held - 1000, ' '));
  EXPECT_EQ(holder.read_response().status, 200);
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    RawConnection again(port());
    status = post_big(again).status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// Wine runs every program as one user, so another user's process cannot be made there; the
// Windows lookup of the peer's user is in tests/http/peer_user_test.cpp.
#if !defined(_WIN32)
TEST_F(HttpApiTest, OtherUsersProcessesAreClosedWithoutAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  const std::size_t from = _log->str().size();
  for (const std::string origin : {"", "Origin: https://v4.example.kr\r\n"}) {
    const auto answer =
        kelvaro::testing::exchange_as_user(65534, port(),
                                           "GET /kis/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                               origin + "\r\nGET /kis/ping HTTP/1.1\r\n\r\n",
                                           3s);
    ASSERT_TRUE(answer.has_value()) << "could not connect as uid 65534";
    EXPECT_EQ(*answer, "") << "nothing is read or answered";
  }
  EXPECT_EQ(log_count("[WARNING] kelvaro.http_api: local HTTP: refusing requests from 127.0.0.1 "
                      "of another user (uid 65534)",
                      from),
            1u)
      << "once a minute at most:\n"
      << _log->str().substr(from);
  // This user's own processes are served as before.
  EXPECT_EQ(request("GET", "/kis/status").status, 200);
}

// However many connections another user holds, and however they behave, the page's own
// requests are answered at once: those connections never take one of the server's slots.
TEST_F(HttpApiTest, AnotherUsersCrowdNeverLocksThePageOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  constexpr int SLOTS = 8;
  kelvaro::http::ServerOptions o;
  o.max_connections = SLOTS;
  start(APP, o);
  const std::size_t from = _log->str().size();
  struct Case {
    const char* name;
    std::string opening;
    std::string trickle;  // one byte every 5 s
  } cases[] = {
      {"idle", "", ""},
      {"head_byte_every_5s", "G", "ET /kis/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"head_then_unfinished_body",
       "POST /kis/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nabc", ""},
  };
  for (const auto& c : cases) {
    kelvaro::testing::ForeignPeers crowd(65534, port(), 5 * SLOTS, c.opening, c.trickle, 5s);
    ASSERT_TRUE(crowd.started()) << c.name << ": could not connect as uid 65534";
    const auto until = std::chrono::steady_clock::now() + 6s;
    for (int ping = 0; std::chrono::steady_clock::now() < until; ++ping) {
      int status = 0;
      std::string failure;
      try {
        RawConnection conn(port());
        conn.send("GET /kis/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        status = conn.read_response(1s).status;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      ASSERT_EQ(status, 200) << c.name << ", ping " << ping << ": " << failure;
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(log_count("of another user (uid 65534)", from), 1u)
      << "a crowd makes one line a minute:\n"
      << _log->str().substr(from);
}
#endif

// A peer whose owner cannot be found is treated as another user's.
TEST_F(HttpApiTest, PeersOfUnknownOwnerAreClosedWithoutAnAnswer) {
  kelvaro::http::ServerOptions o;
  o.peer_user = [](const kelvaro::http::Ipv4End&, const kelvaro::http::Ipv4End&) {
    return kelvaro::http::PeerUser{false, "owner unknown (no socket row found)"};
  };
  start(APP, o);
  for (const char* method : {"OPTIONS", "GET", "POST", "PUT"}) {
    RawConnection c(port());
    try {
      c.send(std::string(method) + " /kis/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + APP +
             "\r\n\r\n");
    } catch (const std::exception&) {
      // Reset before the request was out.
    }
    EXPECT_TRUE(c.closed_within(2s)) << method;
  }
}

TEST(DesktopStateTest, OriginEndsInExactlyOneSlashAndMessagesReachThePush) {
  auto kis = std::make_shared<kelvaro::relay::KisWsClient>("ws://127.0.0.1:9");
  std::vector<std::string> pushed;
  for (const char* o : {"https://a.kr", "https://a.kr/", "https://a.kr//"}) {
    api::DesktopState s(o, kis, [&](const std::string& t) { pushed.push_back(t); });
    EXPECT_EQ(s.origin, "https://a.kr/");
  }
  api::DesktopState s("", kis, [&](const std::string& t) { pushed.push_back(t); });
  EXPECT_EQ(s.origin, "/");
  s._on_kis("한투 \"x\"");
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.back(), "한투 \"x\"");
}

}  // namespace
