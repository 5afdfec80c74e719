// issue_from_keys against a stand-in KIS approval service over real HTTPS (throw-away CA):
// the exact request, the answers that issue a key and those that fail, what is saved, and what
// the failure messages quote.
#include "kelvaro/approval/approval.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "kelvaro/approval/cache.hpp"
#include "kelvaro/approval/https_client.hpp"
#include "kelvaro/base/json_text.hpp"
#include "support/approval_env.hpp"
#include "support/https_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace approval = kelvaro::approval;
namespace cache = kelvaro::cache;
using kelvaro::json_text::first_chars;
using kelvaro::json_text::write;
using kelvaro::testing::ApprovalEnv;
using kelvaro::testing::HttpsTestServer;
using kelvaro::testing::LogCapture;
using kelvaro::testing::ScriptedReply;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t T = 1'700'000'000;
constexpr const char* APP_KEY = "PSappKEY0123456789";
constexpr const char* APP_SECRET = "SECRETsecret/+=0123456789";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ApprovalIssueTest : public ::testing::Test {
 protected:
  ApprovalIssueTest() {
    approval::set_client_options_for_testing(
        {kelvaro::testing::shared_test_ca().ca_file().string(), std::chrono::seconds(3)});
    _env.set_clock(T);
  }

  // The message that issue_from_keys fails with.
  std::string failure() {
    try {
      approval::issue_from_keys(APP_KEY, APP_SECRET);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the issue did not fail";
    return {};
  }

  HttpsTestServer _kis;
  ApprovalEnv _env{_kis.url("/oauth2/Approval")};
  LogCapture _log{spdlog::level::trace};
};

TEST_F(ApprovalIssueTest, FreshKeyIsRequestedTrimmedSavedAndReturned) {
  _kis.reply_with(ScriptedReply{200, R"({"approval_key": "  fresh-key\u3000 ", "x": 1})"});
  const auto status = approval::issue_from_keys(APP_KEY, APP_SECRET);
  EXPECT_EQ(write(status), R"({"success": true, "issued": true, "cached": false, )"
                           R"("approval_key": "fresh-key", "expires_at": )" +
                               std::to_string(T + 86400) + R"(, "remaining_sec": 86400})");

  const auto requests = _kis.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/oauth2/Approval");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"grant_type": "client_credentials", "appkey": ")" +
                                  std::string(APP_KEY) + R"(", "secretkey": ")" + APP_SECRET +
                                  R"("})");

  const auto saved = cache::load_approval();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->approval_key, "fresh-key");
  EXPECT_EQ(saved->expires_at, T + 86400);
  EXPECT_NE(_log.text().find("[INFO] kelvaro.approval: KIS Approval 요청 (local IP)"),
            std::string::npos);

  // While the key is valid, KIS is not asked again.
  EXPECT_EQ(approval::issue_from_keys(APP_KEY, APP_SECRET).at("cached"), true);
  EXPECT_EQ(_kis.request_count(), 1u);
  // Unless forced.
  _kis.reply_with(ScriptedReply{200, R"({"approval_key": "forced-key"})"});
  EXPECT_EQ(approval::issue_from_keys(APP_KEY, APP_SECRET, true).at("approval_key"), "forced-key");
  EXPECT_EQ(cache::load_approval()->approval_key, "forced-key");
}

// Two accounts on one desktop login: each app key gets a key issued for it, never the other's.
TEST_F(ApprovalIssueTest, AnotherAppKeyIsNotAnsweredWithTheCachedKey) {
  constexpr const char* OTHER_APP_KEY = "PSotherKEY9876543210";
  _kis.reply_with(ScriptedReply{200, R"({"approval_key": "key-of-first"})"});
  EXPECT_EQ(approval::issue_from_keys(APP_KEY, APP_SECRET).at("approval_key"), "key-of-first");

  _kis.reply_with(ScriptedReply{200, R"({"approval_key": "key-of-second"})"});
  const auto second = approval::issue_from_keys(OTHER_APP_KEY, APP_SECRET);
  EXPECT_EQ(second.at("approval_key"), "key-of-second");
  EXPECT_EQ(second.at("cached"), false);
  ASSERT_EQ(_kis.request_count(), 2u);
  EXPECT_NE(_kis.requests()[1].body.find(OTHER_APP_KEY), std::string::npos);
  // The status reports the newest record; the second app key now answers from the cache.
  EXPECT_EQ(approval::peek().at("approval_key"), "key-of-second");
  EXPECT_EQ(approval::issue_from_keys(OTHER_APP_KEY, APP_SECRET).at("cached"), true);
  EXPECT_EQ(_kis.request_count(), 2u);
  // The cache keeps one record: the first app key is asked for again.
  _kis.reply_with(ScriptedReply{200, R"({"approval_key": "key-of-first-again"})"});
  EXPECT_EQ(approval::issue_from_keys(APP_KEY, APP_SECRET).at("approval_key"),
            "key-of-first-again");
  EXPECT_EQ(_kis.request_count(), 3u);
}

// A record written before records were bound still shows in the status, but an issue asks
// KIS once and then answers from the record it bound.
TEST_F(ApprovalIssueTest, AnUnboundRecordCostsOneRequestAfterTheUpdate) {
  cache::save_approval("old-unbound", T + 1000);
  EXPECT_EQ(approval::peek().at("approval_key"), "old-unbound");
  _kis.reply_with(ScriptedReply{200, R"({"approval_key": "bound-key"})"});
  EXPECT_EQ(approval::issue_from_keys(APP_KEY, APP_SECRET).at("approval_key"), "bound-key");
  EXPECT_EQ(approval::issue_from_keys(APP_KEY, APP_SECRET).at("approval_key"), "bound-key");
  EXPECT_EQ(_kis.request_count(), 1u);
}

// Issues that arrive together (several tabs, a retry) ask KIS once and share its answer, a
// failure included; an issue of another app key is not held by them.
TEST_F(ApprovalIssueTest, IssuesOfTheSameKeysAtOnceAskKisOnce) {
  constexpr int N = 8;
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string failure;  // empty: all get the key
  } cases[] = {
      {"a key", {200, R"({"approval_key": "shared-key"})"}, ""},
      {"a refusal",
       {403, R"({"error_code": "EGW00133"})"},
       R"(한투 approval_key 발급 실패 HTTP 403: {"error_code": "EGW00133"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(_env.cache_path());
    const std::size_t before = _kis.request_count();
    // KIS answers a while after every issue is about to start, so that all are under way.
    std::atomic<int> started{0};
    _kis.reply_with([&](const kelvaro::testing::RecordedRequest&) {
      while (started < N) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(1s);
      return c.reply;
    });
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < N; ++i) {
      answers.push_back(std::async(std::launch::async, [&]() -> std::string {
        ++started;
        try {
          const auto status = approval::issue_from_keys(APP_KEY, APP_SECRET);
          return write(status.at("approval_key")) + (status.at("cached") == true ? "" : " fresh");
        } catch (const std::exception& e) {
          return e.what();
        }
      }));
    }
    int fresh = 0;
    for (auto& answer : answers) {
      const std::string got = answer.get();
      if (c.failure.empty()) {
        EXPECT_EQ(got.substr(0, 12), R"("shared-key")") << got;
        fresh += got.ends_with(" fresh") ? 1 : 0;
      } else {
        EXPECT_EQ(got, c.failure);
      }
    }
    EXPECT_EQ(_kis.request_count() - before, 1u);
    if (c.failure.empty()) {
      EXPECT_EQ(fresh, 1) << "one issue asked, the others took its key";
    }
  }

  // Two app keys at once: each asks for itself, neither takes the other's answer.
  std::filesystem::remove(_env.cache_path());
  const std::size_t before = _kis.request_count();
  _kis.reply_with([](const kelvaro::testing::RecordedRequest& r) {
    std::this_thread::sleep_for(500ms);
    const bool first = r.body.find(APP_KEY) != std::string::npos;
    return ScriptedReply{200,
                         first ? R"({"approval_key": "key-a"})" : R"({"approval_key": "key-b"})"};
  });
  auto a =
      std::async(std::launch::async, [] { return approval::issue_from_keys(APP_KEY, APP_SECRET); });
  auto b = std::async(std::launch::async,
                      [] { return approval::issue_from_keys("PSotherKEY9876543210", APP_SECRET); });
  EXPECT_EQ(a.get().at("approval_key"), "key-a");
  EXPECT_EQ(b.get().at("approval_key"), "key-b");
  EXPECT_EQ(_kis.request_count() - before, 2u);
}

TEST_F(ApprovalIssueTest, AnyTwoHundredStatusWithAKeyIssues) {
  _kis.reply_with(ScriptedReply{201, R"({"approval_key": "k201"})"});
  EXPECT_EQ(approval::issue_from_keys(APP_KEY, APP_SECRET).at("approval_key"), "k201");
}

TEST_F(ApprovalIssueTest, FailedAnswersTable) {
  const std::string html = "<html><head><title>500 내부 오류</title></head><body>" +
                           std::string(400, 'x') + "</body></html>";
  std::string korean_long = "{\"msg\": \"";
  for (int i = 0; i < 500; ++i) korean_long += "가";
  korean_long += "\"}";
  // Some 20 times its size as a document: past the reader's memory budget.
  std::string costly = R"({"approval_key": "k", "x": [0)";
  while (costly.size() < 600'000) costly += ",0";
  costly += "]}";
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string message;
  } cases[] = {
      {"200 without a key",
       {200, R"({"msg1": "no key"})"},
       R"(한투 approval_key 발급 실패 HTTP 200: {"msg1": "no key"})"},
      {"200 with an empty key",
       {200, R"({"approval_key": ""})"},
       R"(한투 approval_key 발급 실패 HTTP 200: {"approval_key": ""})"},
      {"200 with a blank key",
       {200, R"({"approval_key": " \t "})"},
       R"(한투 approval_key 발급 실패 HTTP 200: {"approval_key": " \t "})"},
      {"200 with a null key",
       {200, R"({"approval_key": null})"},
       R"(한투 approval_key 발급 실패 HTTP 200: {"approval_key": null})"},
      // The key that a refusal still carries is masked: the message is logged and shown.
      {"403 with a key",
       {403, R"({"approval_key": "leaked-key", "error_code": "EGW00105"})"},
       R"(한투 approval_key 발급 실패 HTTP 403: {"approval_key": "***", "error_code": "EGW00105"})"},
      {"500 HTML page",
       {500, html, "text/html"},
       "Approval 응답 파싱 실패 HTTP 500: " + first_chars(html, 300)},
      {"empty body", {200, ""}, "Approval 응답 파싱 실패 HTTP 200: "},
      {"not UTF-8",
       {200, "{\"approval_key\": \"\xff\"}"},
       "Approval 응답 파싱 실패 HTTP 200: {\"approval_key\": \"\xEF\xBF\xBD\"}"},
      {"400 characters of a long refusal, not bytes",
       {400, korean_long},
       "한투 approval_key 발급 실패 HTTP 400: " + first_chars(korean_long, 400)},
      {"too costly to read",
       {200, costly},
       "Approval 응답 파싱 실패 HTTP 200: " + first_chars(costly, 300)},
      {"JSON array",
       {200, R"(["approval_key", "k"])"},
       "Approval 응답이 JSON 객체가 아닙니다 HTTP 200"},
      {"JSON string", {200, R"("k")"}, "Approval 응답이 JSON 객체가 아닙니다 HTTP 200"},
      // A service that echoes the credentials does not get them into the message.
      {"echoed app key",
       {401, std::string(R"({"msg1": "bad appkey )") + APP_KEY + R"("})"},
       R"(한투 approval_key 발급 실패 HTTP 401: {"msg1": "bad appkey ***"})"},
      {"echoed secret in HTML",
       {502, std::string("<p>") + APP_SECRET + "</p>", "text/html"},
       "Approval 응답 파싱 실패 HTTP 502: <p>***</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _kis.reply_with(c.reply);
    EXPECT_EQ(failure(), c.message);
    EXPECT_FALSE(std::filesystem::exists(_env.cache_path())) << "nothing may be saved";
  }
  EXPECT_EQ(_log.text().find("leaked-key"), std::string::npos);
}

TEST_F(ApprovalIssueTest, ParseFailureKeepsItsCause) {
  _kis.reply_with(ScriptedReply{500, "<html>", "text/html"});
  try {
    approval::issue_from_keys(APP_KEY, APP_SECRET);
    FAIL() << "the issue did not fail";
  } catch (const approval::ApprovalError& e) {
    EXPECT_NE(e.nested_ptr(), nullptr);
  }
}

TEST_F(ApprovalIssueTest, TimeOutIsTheClientsFailureAndSavesNothing) {
  _kis.reply_with(ScriptedReply{200, R"({"approval_key": "late"})", "application/json", 10s});
  EXPECT_THROW(approval::issue_from_keys(APP_KEY, APP_SECRET), approval::TransportError);
  EXPECT_FALSE(std::filesystem::exists(_env.cache_path()));
}

TEST_F(ApprovalIssueTest, FailedSaveReturnsNoKeyAndKeepsTheOldFile) {
  cache::save_approval("old-key", T + 100);
  const std::string old = read_file(_env.cache_path());
  // The protection now cannot get a key: a plain file stands where its folder would be.
  std::ofstream(_env.root() / "blocker") << "x";
  _env.use_key_file(_env.root() / "blocker" / "keys" / "cache.key");
  _kis.reply_with(ScriptedReply{200, R"({"approval_key": "new-key"})"});
  EXPECT_THROW(approval::issue_from_keys(APP_KEY, APP_SECRET, true), std::exception);
  EXPECT_EQ(read_file(_env.cache_path()), old);
  // Back under the old key, the status reports what the file held before.
  _env.use_key_file(_env.key_file());
  EXPECT_EQ(approval::peek().at("approval_key"), "old-key");
}

}  // namespace
