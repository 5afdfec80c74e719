// The approval status shapes of peek, and issue_from_keys answering from a valid cache without
// contacting KIS or writing a log line. The approval endpoint points at a closed port, so any
// attempt to contact it fails the call.
#include "kelvaro/approval/approval.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "kelvaro/approval/cache.hpp"
#include "kelvaro/base/json_text.hpp"
#include "support/approval_env.hpp"
#include "support/log_capture.hpp"

namespace approval = kelvaro::approval;
namespace cache = kelvaro::cache;
namespace fs = std::filesystem;
using kelvaro::json_text::write;
using kelvaro::testing::ApprovalEnv;
using kelvaro::testing::LogCapture;

namespace {

constexpr std::int64_t T = 1'700'000'000;

class ApprovalStatusTest : public ::testing::Test {
 protected:
  ApprovalEnv _env{"https://127.0.0.1:1/oauth2/Approval"};
  LogCapture _log{spdlog::level::trace};
};

TEST_F(ApprovalStatusTest, NoKeyShapeHasFiveMembersWithoutCached) {
  EXPECT_EQ(write(approval::peek()),
            R"({"success": true, "issued": false, "approval_key": "", "expires_at": 0, )"
            R"("remaining_sec": 0})");
  // An expired record is no key either.
  _env.set_clock(T);
  cache::save_approval("old", T);
  EXPECT_EQ(approval::peek().at("issued"), false);
}

TEST_F(ApprovalStatusTest, CachedShapeCarriesTheRecord) {
  _env.set_clock(T);
  cache::save_approval("  key-1  ", T + 500);
  EXPECT_EQ(write(approval::peek()),
            R"({"success": true, "issued": true, "cached": true, "approval_key": "key-1", )"
            R"("expires_at": )" +
                std::to_string(T + 500) + R"(, "remaining_sec": 500})");
}

TEST_F(ApprovalStatusTest, IssueAnswersFromTheCacheWithoutContactingKisOrLogging) {
  _env.set_clock(T);
  cache::save_approval_for("app-key", "key-1", T + 500);
  _log.clear();
  const auto status = approval::issue_from_keys("app-key", "app-secret");
  EXPECT_EQ(status, approval::peek());
  EXPECT_EQ(status.at("cached"), true);
  EXPECT_EQ(_log.text(), "");
}

TEST_F(ApprovalStatusTest, RecordWithNoSecondsLeftStillCountsAsIssued) {
  // First reading one second before the expiry, later readings at it.
  auto calls = std::make_shared<int>(0);
  cache::save_approval_for("app-key", "k", T + 1);
  cache::set_clock_for_testing([calls] { return (*calls)++ == 0 ? T : T + 1; });
  const auto status = approval::issue_from_keys("app-key", "app-secret");
  EXPECT_EQ(status.at("issued"), true);
  EXPECT_EQ(status.at("remaining_sec"), 0);
}

TEST_F(ApprovalStatusTest, WithoutAValidKeyTheEndpointIsContacted) {
  // Proves the tests above would have noticed a contact: this one must reach the closed port.
  _env.set_clock(T);
  EXPECT_ANY_THROW(approval::issue_from_keys("app-key", "app-secret"));
  EXPECT_NE(_log.text().find("[INFO] kelvaro.approval: KIS Approval 요청 (local IP)"),
            std::string::npos);
  cache::save_approval_for("app-key", "key-1", T + 500);
  EXPECT_ANY_THROW(approval::issue_from_keys("app-key", "app-secret", /*force=*/true));
}

// A second account's app key on the same desktop login must not be answered with the first
// one's approval key: an issue takes the cached key only when it was issued for the same app
// key. The status reports whatever record there is, as before.
TEST_F(ApprovalStatusTest, IssueTakesOnlyAKeyIssuedForTheSameAppKey) {
  const fs::path bind_file = cache::binding_file_of(_env.cache_path());
  const struct {
    const char* name;
    std::function<void()> make;  // leaves a valid record "key-1" in the cache
    bool handed_out;             // to an issue for "app-key"
  } cases[] = {
      {"issued for the same app key", [] { cache::save_approval_for("app-key", "key-1", T + 500); },
       true},
      {"issued for another app key",
       [] { cache::save_approval_for("other-app-key", "key-1", T + 500); }, false},
      {"an app key that differs only in case",
       [] { cache::save_approval_for("APP-KEY", "key-1", T + 500); }, false},
      {"written before records were bound", [] { cache::save_approval("key-1", T + 500); }, false},
      {"its binding secret gone",
       [&] {
         cache::save_approval_for("app-key", "key-1", T + 500);
         fs::remove(bind_file);
       },
       false},
      {"bound under another installation's secret",
       [&] {
         const fs::path elsewhere = _env.root() / "elsewhere" / "approval.dat";
         cache::save_approval_for("app-key", "key-0", T + 500, elsewhere);
         cache::save_approval_for("app-key", "key-1", T + 500);
         std::ifstream in(cache::binding_file_of(elsewhere), std::ios::binary);
         std::ofstream(bind_file, std::ios::binary | std::ios::trunc) << in.rdbuf();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(_env.cache_path().parent_path());
    _env.set_clock(T);
    c.make();
    EXPECT_EQ(approval::peek().at("approval_key"), "key-1");
    _log.clear();
    if (c.handed_out) {
      EXPECT_EQ(approval::issue_from_keys("app-key", "app-secret").at("approval_key"), "key-1");
      EXPECT_EQ(_log.text(), "");
    } else {
      // KIS is asked (and cannot be reached here).
      EXPECT_ANY_THROW(approval::issue_from_keys("app-key", "app-secret"));
      EXPECT_NE(_log.text().find("KIS Approval 요청"), std::string::npos);
    }
  }
}

}  // namespace
