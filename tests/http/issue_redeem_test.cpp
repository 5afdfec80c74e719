// DesktopState::redeem_keys against a stand-in web application over real sockets: the redeem
// request, and how each answer is judged, in order.
#include <gtest/gtest.h>

#include <memory>

#include "kelvaro/approval/https_client.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "support/approval_env.hpp"
#include "support/https_test_server.hpp"
#include "support/test_ca.hpp"

namespace api = kelvaro::http_api;
namespace approval = kelvaro::approval;
using kelvaro::testing::ApprovalEnv;
using kelvaro::testing::HttpsTestServer;
using kelvaro::testing::ScriptedReply;
using namespace std::chrono_literals;

namespace {

class RedeemTest : public ::testing::Test {
 protected:
  RedeemTest() {
    approval::set_client_options_for_testing(
        {kelvaro::testing::shared_test_ca().ca_file().string(), std::chrono::seconds(3)});
  }

  std::unique_ptr<api::DesktopState> state_for(const std::string& origin) {
    // A relay endpoint nobody listens on: redemption never touches the relay.
    return std::make_unique<api::DesktopState>(
        origin, std::make_shared<kelvaro::relay::KisWsClient>("ws://127.0.0.1:9"),
        [](const std::string&) {});
  }

  // The message that redeem_keys fails with.
  std::string failure(const api::DesktopState& state, const std::string& ticket = "t-1") {
    try {
      state.redeem_keys(ticket);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the redemption did not fail";
    return {};
  }

  ApprovalEnv _env;
  HttpsTestServer _web{HttpsTestServer::Scheme::http};
};

TEST_F(RedeemTest, SendsTheTicketToTheRedeemEndpointAndReturnsTrimmedKeys) {
  _web.reply_with(ScriptedReply{
      200, R"({"success": true, "app_key": " \u3000PSkey ", "app_secret": "sec\n"})"});
  // The origin as start-up passes it, in any of its trailing-"/" forms.
  for (const std::string& origin : {_web.origin(), _web.origin() + "/", _web.origin() + "//"}) {
    SCOPED_TRACE(origin);
    const auto keys = state_for(origin)->redeem_keys("t-1");
    EXPECT_EQ(keys.app_key, "PSkey");
    EXPECT_EQ(keys.app_secret, "sec");
  }
  const auto requests = _web.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ajax/kelvaro_redeem.php");
    EXPECT_EQ(r.body, R"({"ticket": "t-1"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_FALSE(r.header("Cookie"));
    EXPECT_FALSE(r.header("Authorization"));
  }
}

TEST_F(RedeemTest, RedeemsOverHttpsWithTheTestCa) {
  HttpsTestServer web(HttpsTestServer::Scheme::https);
  web.reply_with(ScriptedReply{200, R"({"success": 1, "app_key": "k", "app_secret": "s"})"});
  EXPECT_EQ(state_for(web.origin())->redeem_keys("t").app_key, "k");
}

TEST_F(RedeemTest, AnswersTable) {
  const auto state = state_for(_web.origin());
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string message;  // empty: succeeds with app key "k" and app secret "s"
  } cases[] = {
      {"status 500 with a successful JSON body",
       {500, R"({"success": true, "app_key": "k", "app_secret": "s"})"},
       ""},
      {"success as the text false counts as success",
       {200, R"({"success": "false", "app_key": "k", "app_secret": "s"})"},
       ""},
      {"other members are ignored",
       {200, R"({"success": true, "app_key": "k", "app_secret": "s", "extra": [1]})"},
       ""},
      {"success false without a message",
       {200, R"({"success": false, "app_key": "k", "app_secret": "s"})"},
       "앱키를 가져오지 못했습니다."},
      {"success missing",
       {200, R"({"app_key": "k", "app_secret": "s"})"},
       "앱키를 가져오지 못했습니다."},
      {"success 0 and a blank message",
       {200, R"({"success": 0, "message": ""})"},
       "앱키를 가져오지 못했습니다."},
      {"success null with a message",
       {200, R"({"success": null, "message": "만료된 티켓입니다."})"},
       "만료된 티켓입니다."},
      {"success true, app key of blanks",
       {200, R"({"success": true, "app_key": "   ", "app_secret": "s"})"},
       "정보수정에서 한투 앱키를 등록해 주세요."},
      {"success true, app secret missing",
       {200, R"({"success": true, "app_key": "k"})"},
       "정보수정에서 한투 앱키를 등록해 주세요."},
      {"success is checked before the keys",
       {200, R"({"success": false, "message": "먼저"})"},
       "먼저"},
      {"HTML 404",
       {404, "<html><body>Not Found</body></html>", "text/html"},
       "앱키 조회 실패 HTTP 404"},
      {"empty body", {200, ""}, "앱키 조회 실패 HTTP 200"},
      {"JSON array",
       {200, R"([{"success": true}])"},
       "앱키 조회 응답이 JSON 객체가 아닙니다 HTTP 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _web.reply_with(c.reply);
    if (c.message.empty()) {
      const auto keys = state->redeem_keys("t-1");
      EXPECT_EQ(keys.app_key, "k");
      EXPECT_EQ(keys.app_secret, "s");
    } else {
      EXPECT_EQ(failure(*state), c.message);
    }
  }
}

TEST_F(RedeemTest, NumberKeysAreTheirText) {
  _web.reply_with(ScriptedReply{200, R"({"success": true, "app_key": 12345, "app_secret": 7})"});
  const auto keys = state_for(_web.origin())->redeem_keys("t-1");
  EXPECT_EQ(keys.app_key, "12345");
  EXPECT_EQ(keys.app_secret, "7");
}

TEST_F(RedeemTest, TransportFailuresAreTheClients) {
  _web.reply_with(ScriptedReply{200, "{}", "application/json", 10s});
  const auto state = state_for(_web.origin());
  EXPECT_THROW(state->redeem_keys("t-1"), approval::TransportError);

  HttpsTestServer closed(HttpsTestServer::Scheme::http);
  const std::string origin = closed.origin();
  closed.stop();
  EXPECT_THROW(state_for(origin)->redeem_keys("t-1"), approval::TransportError);
}

}  // namespace
