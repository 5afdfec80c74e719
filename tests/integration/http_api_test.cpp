// The local HTTP API over real sockets: answer conventions, origin check, the route table and
// the bodies that routes read, with an app origin the page would have.
#include "kelvaro/http_api.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "kelvaro/config.hpp"
#include "kelvaro/kis_ws.hpp"
#include "kelvaro/log.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace api = kelvaro::http_api;
using kelvaro::testing::RawConnection;
using kelvaro::testing::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

namespace {

constexpr const char* APP = "https://v4.example.kr";
const std::vector<std::string> ANSWER_HEADERS = {
    "Server", "Date", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
    "Access-Control-Allow-Headers", "Access-Control-Max-Age", "Content-Type", "Content-Length",
    "Cache-Control"};
constexpr const char* NOT_FOUND = R"({"success": false, "error": "not_found"})";
constexpr const char* NO_TICKET = R"({"success": false, "issued": false, "message": "발급 티켓이 없습니다."})";

class HttpApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    appdata_ = new kelvaro::testing::TempDir();
    const std::string dir = appdata_->path().string();
    kelvaro::config::install(kelvaro::config::compute_settings(
        [dir](const char* name) -> std::optional<std::string> {
          if (std::string(name) == "APPDATA") return dir;
          return std::nullopt;
        }));
    log_ = new std::ostringstream();
    kelvaro::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_));
  }
  static void TearDownTestSuite() {
    delete appdata_;
  }

  void SetUp() override { start(APP); }
  void TearDown() override { server_->shutdown(); }

  void start(const std::string& origin) {
    if (server_) server_->shutdown();
    // A relay endpoint nobody listens on: these tests never connect.
    kis_ = std::make_shared<kelvaro::KisWsClient>("ws://127.0.0.1:9");
    state_ = std::make_unique<api::DesktopState>(origin, kis_, [](const std::string&) {});
    server_ = api::start_local_http(*state_, "127.0.0.1", 0);
  }
  int port() const { return server_->port(); }
  RawResponse request(const std::string& method, const std::string& target,
                      const Headers& headers = {}, const std::string& body = {}) {
    return kelvaro::testing::http_request(port(), method, target, headers, body);
  }
  RawResponse post_issue(const Headers& headers, const std::string& body) {
    return request("POST", "/kis/issue", headers, body);
  }

  static inline kelvaro::testing::TempDir* appdata_ = nullptr;
  static inline std::ostringstream* log_ = nullptr;
  std::shared_ptr<kelvaro::KisWsClient> kis_;
  std::unique_ptr<api::DesktopState> state_;
  std::shared_ptr<kelvaro::http::Server> server_;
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
  c.send("OPTIONS /anything/at/all HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://v4.example.kr"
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
       deep, "/kis/send"},
  };
  for (const auto& c : cases) {
    const RawResponse r = request("POST", c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_TRUE(r.body.starts_with(R"({"success": false, "issued": false, "message": ")"))
        << c.name << ": " << r.body;
    EXPECT_EQ(r.header_names(), ANSWER_HEADERS);
  }
  EXPECT_NE(log_->str().find("[ERROR] kelvaro.http_api: local http\n"), std::string::npos)
      << log_->str();
}

TEST_F(HttpApiTest, AppOriginThatIsNoWebOriginRefusesEveryOrigin) {
  start("file:///C:/app/index.html");
  EXPECT_EQ(request("GET", "/ping", {{"Origin", "file://"}}).status, 403);
  EXPECT_EQ(request("GET", "/ping", {{"Origin", "https://v4.example.kr"}}).status, 403);
  EXPECT_EQ(request("GET", "/ping").status, 200);
}

TEST_F(HttpApiTest, OtherMethodsAreRefusedByTheServerLayer) {
  for (const char* method : {"HEAD", "PUT", "PATCH"}) {
    const RawResponse r = request(method, "/kis/ping", {{"Origin", APP}});
    EXPECT_EQ(r.status, 501) << method;
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin").has_value()) << method;
    EXPECT_FALSE(r.header("Access-Control-Allow-Methods").has_value()) << method;
  }
}

TEST(DesktopStateTest, OriginEndsInExactlyOneSlashAndMessagesReachThePush) {
  auto kis = std::make_shared<kelvaro::KisWsClient>("ws://127.0.0.1:9");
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
