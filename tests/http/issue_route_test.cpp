// The whole issue road over real sockets: the page posts a ticket to the running local server,
// the ticket is redeemed at a stand-in web application, a stand-in KIS approval service (HTTPS,
// throw-away CA) issues the key, the key is saved and then reported by the status route; the
// next ticket is answered from the cache. Every log line of the road is captured, at every
// level, and must not hold the app key, the app secret or the approval key.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kelvaro/approval/cache.hpp"
#include "kelvaro/approval/https_client.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "support/approval_env.hpp"
#include "support/https_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/test_ca.hpp"

namespace api = kelvaro::http_api;
namespace cache = kelvaro::cache;
namespace approval = kelvaro::approval;
using kelvaro::testing::ApprovalEnv;
using kelvaro::testing::HttpsTestServer;
using kelvaro::testing::LogCapture;
using kelvaro::testing::RawResponse;
using kelvaro::testing::RecordedRequest;
using kelvaro::testing::ScriptedReply;

namespace {

constexpr std::int64_t T = 1'700'000'000;
constexpr const char* APP_KEY = "PSapp-key-0123456789abcdef";
constexpr const char* APP_SECRET = "app-secret/0123456789+ABCDEFGH=";
constexpr const char* APPROVAL_KEY = "approval-key-0f1e2d3c4b5a";

class IssueRouteTest : public ::testing::Test {
 protected:
  IssueRouteTest() {
    approval::set_client_options_for_testing(
        {kelvaro::testing::shared_test_ca().ca_file().string(), std::chrono::seconds(3)});
    _env.set_clock(T);
    // The web application redeems "ticket-1" and "ticket-2" once each.
    _web.reply_with([this](const RecordedRequest& r) {
      const auto body = kelvaro::json_text::parse(r.body);
      const std::string ticket = body && body->is_object()
                                     ? kelvaro::json_text::text_of(body->get_object(), "ticket")
                                     : "";
      if (first_redemption(ticket) && (ticket == "ticket-1" || ticket == "ticket-2")) {
        return ScriptedReply{200, std::string(R"({"success": true, "app_key": ")") + APP_KEY +
                                      R"(", "app_secret": ")" + APP_SECRET + R"("})"};
      }
      return ScriptedReply{200, R"({"success": false, "message": "사용된 티켓입니다."})"};
    });
    _kis.reply_with(ScriptedReply{200, std::string(R"({"approval_key": ")") + APPROVAL_KEY +
                                           R"(", "approval_key_expired": "2099-01-01"})"});
    _kis_client = std::make_shared<kelvaro::relay::KisWsClient>("ws://127.0.0.1:9");
    _state =
        std::make_unique<api::DesktopState>(_web.origin(), _kis_client, [](const std::string&) {});
    _server = api::start_local_http(*_state, "127.0.0.1", 0);
  }
  ~IssueRouteTest() override { _server->shutdown(); }

  bool first_redemption(const std::string& ticket) {
    std::lock_guard lock(_redeemed_mutex);
    return _redeemed.insert(ticket).second;
  }
  // Makes every ticket redeemable once more.
  void forget_redemptions() {
    std::lock_guard lock(_redeemed_mutex);
    _redeemed.clear();
  }

  RawResponse post_issue(const std::string& body) {
    return kelvaro::testing::http_request(_server->port(), "POST", "/kis/issue",
                                          {{"Origin", _web.origin()},
                                           {"Content-Type", "application/json"},
                                           {"Content-Length", std::to_string(body.size())}},
                                          body);
  }
  RawResponse get_status(const std::string& origin) {
    return kelvaro::testing::http_request(_server->port(), "GET", "/kis/status",
                                          {{"Origin", origin}});
  }

  // Before the stand-ins, whose threads use them until the stand-ins stop.
  std::mutex _redeemed_mutex;
  std::set<std::string> _redeemed;
  HttpsTestServer _web{HttpsTestServer::Scheme::http};
  HttpsTestServer _kis{HttpsTestServer::Scheme::https};
  ApprovalEnv _env{_kis.url("/oauth2/Approval")};
  LogCapture _log{spdlog::level::trace};
  std::shared_ptr<kelvaro::relay::KisWsClient> _kis_client;
  std::unique_ptr<api::DesktopState> _state;
  std::shared_ptr<kelvaro::http::Server> _server;
};

TEST_F(IssueRouteTest, TicketToKeyThenStatusThenCachedIssue) {
  const std::string fresh =
      R"({"success": true, "issued": true, "cached": false, "approval_key": ")" +
      std::string(APPROVAL_KEY) + R"(", "expires_at": )" + std::to_string(T + 86400) +
      R"(, "remaining_sec": 86400})";
  const std::string cached =
      R"({"success": true, "issued": true, "cached": true, "approval_key": ")" +
      std::string(APPROVAL_KEY) + R"(", "expires_at": )" + std::to_string(T + 86400) +
      R"(, "remaining_sec": 86400})";

  // Before any issue the status has no key.
  RawResponse r = get_status(_web.origin());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success": true, "issued": false, "approval_key": "", "expires_at": 0, )"
                    R"("remaining_sec": 0})");

  r = post_issue(R"({"ticket": "  ticket-1\t"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, fresh);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), _web.origin());

  ASSERT_EQ(_web.request_count(), 1u);
  EXPECT_EQ(_web.requests()[0].body, R"({"ticket": "ticket-1"})");
  ASSERT_EQ(_kis.request_count(), 1u);
  EXPECT_EQ(_kis.requests()[0].body, std::string(R"({"grant_type": "client_credentials", )") +
                                         R"("appkey": ")" + APP_KEY + R"(", "secretkey": ")" +
                                         APP_SECRET + R"("})");
  ASSERT_TRUE(cache::load_approval());
  EXPECT_EQ(cache::load_approval()->approval_key, APPROVAL_KEY);

  r = get_status(_web.origin());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, cached);

  // The next ticket is still redeemed, and the key comes from the cache: KIS is not asked.
  r = post_issue(R"({"ticket": "ticket-2"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, cached);
  EXPECT_EQ(_web.request_count(), 2u);
  EXPECT_EQ(_kis.request_count(), 1u);

  // A ticket that fails to redeem answers 502 even while a valid key is cached.
  r = post_issue(R"({"ticket": "ticket-1"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"success": false, "issued": false, "message": "사용된 티켓입니다."})");
  EXPECT_EQ(_kis.request_count(), 1u);
}

// A page that posts one ticket from several places at once (tabs, a retry) gets one approval
// request at KIS: every answer carries the same key, and only one of them is fresh.
TEST_F(IssueRouteTest, EightIssuesOfOneTicketAtOnceMakeOneApprovalRequest) {
  constexpr std::size_t N = 8;
  _web.reply_with(ScriptedReply{200, std::string(R"({"success": true, "app_key": ")") + APP_KEY +
                                         R"(", "app_secret": ")" + APP_SECRET + R"("})"});
  // KIS answers a while after every issue has its keys, so that all of them are under way.
  _kis.reply_with([this](const RecordedRequest&) {
    while (_web.request_count() < N) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return ScriptedReply{200, std::string(R"({"approval_key": ")") + APPROVAL_KEY + R"("})"};
  });
  std::vector<std::future<RawResponse>> answers;
  for (std::size_t i = 0; i < N; ++i) {
    answers.push_back(
        std::async(std::launch::async, [this] { return post_issue(R"({"ticket": "ticket-1"})"); }));
  }
  std::size_t fresh = 0;
  for (auto& answer : answers) {
    const RawResponse r = answer.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(APPROVAL_KEY), std::string::npos) << r.body;
    fresh += r.body.find(R"("cached": false)") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(_web.request_count(), N);
  EXPECT_EQ(_kis.request_count(), 1u);
  EXPECT_EQ(fresh, 1u);
  EXPECT_NE(get_status(_web.origin()).body.find(APPROVAL_KEY), std::string::npos);
}

TEST_F(IssueRouteTest, MissingTicketIsAnsweredWithoutRedeeming) {
  for (const std::string& body : {std::string(R"({"ticket": "  "})"), std::string("{}"),
                                  std::string(R"({"ticket": null})")}) {
    const RawResponse r = post_issue(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Length"), "80");
  }
  EXPECT_EQ(_web.request_count(), 0u);
  EXPECT_EQ(_kis.request_count(), 0u);
}

TEST_F(IssueRouteTest, UnpairedSurrogatesInBodiesAndAnswersAreRead) {
  // The approval answer carries one too.
  _kis.reply_with(ScriptedReply{
      200, std::string(R"({"approval_key": ")") + APPROVAL_KEY + R"(", "note": "\udc00"})"});
  RawResponse r = post_issue(R"({"ticket":"ticket-1","note":"\ud800"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(APPROVAL_KEY), std::string::npos);
  EXPECT_EQ(_web.request_count(), 1u);

  // A redeem answer's message with one is shown with U+FFFD in its place.
  _web.reply_with(ScriptedReply{200, R"({"success": false, "message": "\ud800 사용된 티켓"})"});
  r = post_issue(R"({"ticket":"ticket-2"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            "{\"success\": false, \"issued\": false, \"message\": \"\xEF\xBF\xBD 사용된 티켓\"}");
}

TEST_F(IssueRouteTest, BodyTooCostlyToReadIsAFailureOfTheRequest) {
  std::string zeros = "[";
  while (zeros.size() < (4u << 20)) zeros += "0,";
  zeros += "0]";
  const RawResponse r = post_issue(R"({"ticket":"ticket-1","x":)" + zeros + "}");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find(R"("success": false, "issued": false)"), std::string::npos) << r.body;
  EXPECT_EQ(_web.request_count(), 0u);
}

TEST_F(IssueRouteTest, RedeemMessageCannotForgeALogLine) {
  _web.reply_with(ScriptedReply{
      200, R"({"success": false, "message": "bad ticket\r\n12:00:00 [ERROR] forged\u2028x"})"});
  const RawResponse r = post_issue(R"({"ticket":"ticket-1"})");
  EXPECT_EQ(r.status, 502);
  // The page still gets the message as it was.
  EXPECT_NE(r.body.find(R"(bad ticket\r\n12:00:00 [ERROR] forged)"), std::string::npos) << r.body;
  bool logged = false;
  for (const std::string& line : _log.lines()) {
    EXPECT_NE(line.rfind("12:00:00 [ERROR] forged", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << line;
    logged =
        logged || line.find(R"(bad ticket\r\n12:00:00 [ERROR] forged\u2028x)") != std::string::npos;
  }
  EXPECT_TRUE(logged) << _log.text();
}

TEST_F(IssueRouteTest, KeyGoesOnlyToTheAppOrigin) {
  ASSERT_EQ(post_issue(R"({"ticket": "ticket-1"})").status, 200);
  const RawResponse r = get_status("https://evil.example");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.find(APPROVAL_KEY), std::string::npos);
}

TEST_F(IssueRouteTest, NoSecretReachesAnyLogLine) {
  // The successful road, the cached road, and failures whose messages are logged.
  ASSERT_EQ(post_issue(R"({"ticket": "ticket-1"})").status, 200);
  ASSERT_EQ(post_issue(R"({"ticket": "ticket-2"})").status, 200);
  EXPECT_EQ(get_status(_web.origin()).status, 200);

  _env.set_clock(T + 2 * 86400);  // the cached key has expired: KIS is asked again
  forget_redemptions();
  _kis.reply_with(ScriptedReply{403, std::string(R"({"approval_key": ")") + APPROVAL_KEY +
                                         R"(", "msg1": "appkey )" + APP_KEY + R"( refused"})"});
  RawResponse r = post_issue(R"({"ticket": "ticket-1"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.find(APPROVAL_KEY), std::string::npos);
  EXPECT_EQ(r.body.find(APP_KEY), std::string::npos);

  _kis.reply_with(ScriptedReply{500, std::string("<p>secret ") + APP_SECRET + "</p>", "text/html"});
  r = post_issue(R"({"ticket": "ticket-2"})");
  EXPECT_EQ(r.status, 502);

  _kis.reply_with(ScriptedReply{200, "{}", "application/json", std::chrono::seconds(10)});
  forget_redemptions();
  r = post_issue(R"({"ticket": "ticket-1"})");
  EXPECT_EQ(r.status, 502);

  const std::string text = _log.text();
  EXPECT_NE(text.find("[INFO] kelvaro.approval: KIS Approval 요청 (local IP)"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] kelvaro.http_api: local http"), std::string::npos);
  EXPECT_NE(text.find("[DEBUG] kelvaro.http_api:"), std::string::npos) << "levels not captured";
  for (const char* secret : {APP_KEY, APP_SECRET, APPROVAL_KEY}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the log:\n" << text;
  }
  // Nor in any file but the protected cache.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(_env.root())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (const char* secret : {APP_KEY, APP_SECRET, APPROVAL_KEY}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
  }
}

}  // namespace
