// The road of an issue on Windows against the HTTPS stand-ins: the app keys redeemed at the
// app's origin (DesktopState::redeem_keys) and the KIS approval key asked for over HTTPS
// (approval::issue_from_keys), with WinHTTP's own certificate checks and the system store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <vector>

#include "https_standins.hpp"
#include "kelvaro/approval/approval.hpp"
#include "kelvaro/approval/cache.hpp"
#include "kelvaro/approval/https_client.hpp"
#include "kelvaro/base/config.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"

namespace api = kelvaro::http_api;
namespace approval = kelvaro::approval;
namespace cache = kelvaro::cache;
namespace config = kelvaro::config;
namespace standins = kelvaro::testing::standins;
using standins::Reply;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t T = 1'700'000'000;
constexpr const char* APP_KEY = "PSappKEY0123456789";
constexpr const char* APP_SECRET = "SECRETsecret/+=0123456789";

// Settings whose cache lies in a fresh folder of its own, the KIS approval URL at the stand-in,
// a clock that stands still, and the client's time-outs cut to 10 s: the first exchange of a
// program under Wine (WinHTTP's start and a TLS handshake with the stand-in) once took more
// than 3 s on a machine loaded ten times over its cores.
class IssueEnv {
 public:
  explicit IssueEnv(const std::string& approval_url) {
    std::random_device random;
    _root = std::filesystem::temp_directory_path() /
            ("kelvaro-issue-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(_root);
    const std::string appdata = (_root / "appdata").string();
    _settings = config::compute_settings([appdata](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "APPDATA") return appdata;
      return std::nullopt;
    });
    _settings.KIS_APPROVAL_URL = approval_url;
    config::install(_settings);
    cache::set_clock_for_testing([] { return T; });
    approval::set_client_options_for_testing({std::nullopt, 10s});
  }
  ~IssueEnv() {
    cache::set_clock_for_testing({});
    approval::set_client_options_for_testing({});
    std::error_code ignored;
    std::filesystem::remove_all(_root, ignored);
  }
  IssueEnv(const IssueEnv&) = delete;
  IssueEnv& operator=(const IssueEnv&) = delete;

  const std::filesystem::path& cache_path() const { return _settings.CACHE_PATH; }

 private:
  std::filesystem::path _root;
  config::Settings _settings;
};

// The message that `step` fails with.
template <class Step>
std::string failure_of(Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "it did not fail";
  return {};
}

class ApprovalIssueWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { standins::reply_with("https", Reply{200, "{}"}); }

  IssueEnv _env{standins::url("https", "/oauth2/Approval")};
};

TEST_F(ApprovalIssueWindowsTest, FreshKeyIsRequestedOverHttpsTrimmedSavedAndReturned) {
  const std::size_t before = standins::requests("https").size();
  standins::reply_with("https", Reply{200, R"({"approval_key": "  fresh-key\u3000 ", "x": 1})"});
  const auto status = approval::issue_from_keys(APP_KEY, APP_SECRET);
  EXPECT_EQ(status.at("approval_key"), "fresh-key");
  EXPECT_EQ(status.at("expires_at"), T + 86400);
  EXPECT_EQ(status.at("cached"), false);

  const auto requests = standins::requests("https");
  ASSERT_EQ(requests.size(), before + 1);
  const auto& r = requests.back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/oauth2/Approval");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.body, R"({"grant_type": "client_credentials", "appkey": ")" + std::string(APP_KEY) +
                        R"(", "secretkey": ")" + APP_SECRET + R"("})");
  ASSERT_TRUE(cache::load_approval());
  EXPECT_EQ(cache::load_approval()->approval_key, "fresh-key");

  // While the key is valid, KIS is not asked again.
  EXPECT_EQ(approval::issue_from_keys(APP_KEY, APP_SECRET).at("cached"), true);
  EXPECT_EQ(standins::requests("https").size(), before + 1);
}

// The cached key answers only for the app key it was issued for (the record bound by an
// HMAC-SHA256 on CNG under a DPAPI-protected secret), and issues of the same keys at the same
// time ask once.
TEST_F(ApprovalIssueWindowsTest, TheCachedKeyIsOnlyForItsAppKeyAndIssuesAtOnceAskOnce) {
  constexpr const char* OTHER_APP_KEY = "PSotherKEY9876543210";
  const std::size_t before = standins::requests("https").size();
  standins::reply_with("https", Reply{200, R"({"approval_key": "key-of-first"})"});
  EXPECT_EQ(approval::issue_from_keys(APP_KEY, APP_SECRET).at("approval_key"), "key-of-first");
  standins::reply_with("https", Reply{200, R"({"approval_key": "key-of-second"})"});
  EXPECT_EQ(approval::issue_from_keys(OTHER_APP_KEY, APP_SECRET).at("approval_key"),
            "key-of-second");
  EXPECT_EQ(approval::issue_from_keys(OTHER_APP_KEY, APP_SECRET).at("cached"), true);
  EXPECT_EQ(approval::peek().at("approval_key"), "key-of-second");
  EXPECT_EQ(standins::requests("https").size(), before + 2);

  // Eight issues of the first app key at once, KIS slow to answer: one request, one key.
  standins::reply_with(
      "https", Reply{200, R"({"approval_key": "key-of-first-again"})", "application/json", 2s});
  std::vector<std::future<boost::json::object>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async,
                                 [] { return approval::issue_from_keys(APP_KEY, APP_SECRET); }));
  }
  int fresh = 0;
  for (auto& answer : answers) {
    const auto status = answer.get();
    EXPECT_EQ(status.at("approval_key"), "key-of-first-again");
    fresh += status.at("cached") == false ? 1 : 0;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(standins::requests("https").size(), before + 3);
}

TEST_F(ApprovalIssueWindowsTest, FailedAnswersSaveNothingAndMaskTheSecrets) {
  const struct {
    const char* name;
    Reply reply;
    std::string message;
  } cases[] = {
      {"403 with a key",
       {403, R"({"approval_key": "leaked-key", "error_code": "EGW00105"})"},
       R"(한투 approval_key 발급 실패 HTTP 403: {"approval_key": "***", "error_code": "EGW00105"})"},
      {"echoed secret in HTML",
       {502, std::string("<p>") + APP_SECRET + "</p>", "text/html"},
       "Approval 응답 파싱 실패 HTTP 502: <p>***</p>"},
      {"a redirect is an answer, not a way elsewhere",
       {302, "", "text/html", 0ms, {{"Location", standins::url("other", "/stolen")}}},
       "Approval 응답 파싱 실패 HTTP 302: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins::reply_with("https", c.reply);
    EXPECT_EQ(failure_of([] { approval::issue_from_keys(APP_KEY, APP_SECRET); }), c.message);
    EXPECT_FALSE(std::filesystem::exists(_env.cache_path())) << "nothing may be saved";
  }
  EXPECT_TRUE(standins::requests("other").empty());
}

TEST_F(ApprovalIssueWindowsTest, TransportFailuresSaveNothing) {
  // A stall past the (shortened) time-out, and a server whose certificate names another host.
  standins::reply_with("https", Reply{200, R"({"approval_key": "late"})", "application/json", 30s});
  EXPECT_THROW(approval::issue_from_keys(APP_KEY, APP_SECRET), approval::TransportError);

  IssueEnv wrong_host(standins::url("wronghost", "/oauth2/Approval"));
  const std::string message = failure_of([] { approval::issue_from_keys(APP_KEY, APP_SECRET); });
  EXPECT_NE(message.find("127.0.0.2"), std::string::npos) << message;
  EXPECT_TRUE(standins::requests("wronghost").empty());
  EXPECT_FALSE(std::filesystem::exists(wrong_host.cache_path()));
}

class RedeemWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standins::reply_with("https", Reply{200, "{}"});
    standins::reply_with("http", Reply{200, "{}"});
  }

  static std::unique_ptr<api::DesktopState> state_for(const std::string& origin) {
    // A relay endpoint nobody listens on: redemption never touches the relay.
    return std::make_unique<api::DesktopState>(
        origin, std::make_shared<kelvaro::relay::KisWsClient>("ws://127.0.0.1:9"),
        [](const std::string&) {});
  }

  IssueEnv _env{standins::url("https", "/oauth2/Approval")};
};

TEST_F(RedeemWindowsTest, SendsTheTicketToTheRedeemEndpointOfTheOrigin) {
  standins::reply_with("https", Reply{200, R"({"success": true, "app_key": " \u3000PSkey ", )"
                                           R"("app_secret": "sec\n"})"});
  const std::string web = standins::origin("https");
  const std::size_t before = standins::requests("https").size();
  for (const std::string& origin : {web, web + "/", web + "//"}) {
    SCOPED_TRACE(origin);
    const auto keys = state_for(origin)->redeem_keys("t-1");
    EXPECT_EQ(keys.app_key, "PSkey");
    EXPECT_EQ(keys.app_secret, "sec");
  }
  const auto requests = standins::requests("https");
  ASSERT_EQ(requests.size(), before + 3);
  for (std::size_t i = before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ajax/kelvaro_redeem.php");
    EXPECT_EQ(r.body, R"({"ticket": "t-1"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_FALSE(r.header("Cookie"));
    EXPECT_FALSE(r.header("Authorization"));
  }
}

TEST_F(RedeemWindowsTest, AnswersAndFailures) {
  const auto state = state_for(standins::origin("http"));
  const struct {
    const char* name;
    Reply reply;
    std::string message;  // empty: succeeds with app key "k" and app secret "s"
  } cases[] = {
      {"status 500 with a successful JSON body",
       {500, R"({"success": true, "app_key": "k", "app_secret": "s"})"},
       ""},
      {"success null with a message",
       {200, R"({"success": null, "message": "만료된 티켓입니다."})"},
       "만료된 티켓입니다."},
      {"HTML 404",
       {404, "<html><body>Not Found</body></html>", "text/html"},
       "앱키 조회 실패 HTTP 404"},
      {"a redirect to a login page",
       {302, "", "text/html", 0ms, {{"Location", "/login"}}},
       "앱키 조회 실패 HTTP 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins::reply_with("http", c.reply);
    if (c.message.empty()) {
      const auto keys = state->redeem_keys("t-1");
      EXPECT_EQ(keys.app_key, "k");
      EXPECT_EQ(keys.app_secret, "s");
    } else {
      EXPECT_EQ(failure_of([&] { state->redeem_keys("t-1"); }), c.message);
    }
  }

  // Transport failures are the client's: an origin with an untrusted certificate, a closed port.
  EXPECT_THROW(state_for(standins::origin("unknown"))->redeem_keys("t-1"),
               approval::TransportError);
  EXPECT_THROW(state_for(standins::origin("closed"))->redeem_keys("t-1"), approval::TransportError);
  EXPECT_TRUE(standins::requests("unknown").empty());
}

}  // namespace
