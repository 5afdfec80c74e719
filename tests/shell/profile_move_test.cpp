// The one-time move of the window's profile out of the roaming app-data folder, on a real
// folder tree: a login that survives the upgrade, and every failure ending in a start-up that
// goes on.
#include "kelvaro/shell/profile_move.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kelvaro/base/text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvaro::shell::move_profile;
using kelvaro::shell::ProfileMove;
using kelvaro::text::utf8_path;

// A small profile as the engine leaves one: nested folders, a cookie database, a Korean name.
const std::map<std::string, std::string> PROFILE = {
    {"EBWebView/Default/Network/Cookies", "login=secret"},
    {"EBWebView/Local State", "{}"},
    {"EBWebView/Default/Local Storage/leveldb/000003.log", std::string(70000, 'x')},
    {"EBWebView/Default/캐시/data_0", "bytes"},
};

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void make_profile(const fs::path& dir) {
  for (const auto& [name, content] : PROFILE) write_file(dir / utf8_path(name), content);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void expect_profile(const fs::path& dir) {
  for (const auto& [name, content] : PROFILE) {
    EXPECT_EQ(read_file(dir / utf8_path(name)), content) << name;
  }
}

// A rename as the system refuses one between volumes.
void rename_across_volumes(const fs::path&, const fs::path&, std::error_code& error) {
  error = std::make_error_code(std::errc::cross_device_link);
}

TEST(ProfileMove, MovesOnceAndKeepsWhatIsThere) {
  struct Case {
    const char* name;
    bool old_profile;
    bool new_profile;
    kelvaro::shell::RenameFolder rename;
    ProfileMove outcome;
  } cases[] = {
      {"first start after the upgrade", true, false, {}, ProfileMove::renamed},
      {"another volume: copied, then removed", true, false, rename_across_volumes,
       ProfileMove::copied},
      {"nothing to move", false, false, {}, ProfileMove::nothing_to_move},
      // The new one is in use: an old one beside it is never copied over it.
      {"both there", true, true, {}, ProfileMove::already_there},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvaro::testing::TempDir root;
    const fs::path from = root.path() / "Roaming" / "VumoHantu" / "WebView";
    const fs::path to = root.path() / "Local" / "VumoHantu" / "WebView";
    if (c.old_profile) make_profile(from);
    if (c.new_profile) write_file(to / "EBWebView" / "Local State", "new");

    EXPECT_EQ(move_profile(from, to, c.rename), c.outcome);

    switch (c.outcome) {
      case ProfileMove::renamed:
      case ProfileMove::copied:
        expect_profile(to);
        EXPECT_FALSE(fs::exists(from));
        break;
      case ProfileMove::nothing_to_move:
        EXPECT_FALSE(fs::exists(to)) << "the window makes the new one, not the move";
        break;
      default:
        expect_profile(from);
        EXPECT_EQ(read_file(to / "EBWebView" / "Local State"), "new");
    }
    EXPECT_FALSE(fs::exists(root.path() / "Local" / "VumoHantu" / "WebView.partial"));
    // A later start finds it done.
    if (c.outcome == ProfileMove::renamed || c.outcome == ProfileMove::copied) {
      EXPECT_EQ(move_profile(from, to), ProfileMove::nothing_to_move);
    }
  }
}

// Start-up goes on whatever fails; the old profile is left whole and the reason logged.
TEST(ProfileMove, AFailureLeavesTheOldProfileAndStartsANewOne) {
  kelvaro::testing::LogCapture log;
  kelvaro::testing::TempDir root;
  const fs::path from = root.path() / "Roaming" / "WebView";
  make_profile(from);

  // The new folder's parent cannot be made: a file stands in its place.
  write_file(root.path() / "Local", "not a folder");
  EXPECT_EQ(move_profile(from, root.path() / "Local" / "VumoHantu" / "WebView"),
            ProfileMove::failed);
  expect_profile(from);

  // A copy cut short (here by a leftover of an earlier one that cannot be cleared, or by a
  // file that cannot be copied) leaves no half profile in the new place.
  const fs::path to = root.path() / "Local2" / "WebView";
#if !defined(_WIN32)
  ASSERT_EQ(::mkfifo((from / "EBWebView" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(move_profile(from, to, rename_across_volumes), ProfileMove::failed);
  EXPECT_FALSE(fs::exists(to));
  EXPECT_FALSE(fs::exists(root.path() / "Local2" / "WebView.partial"));
  expect_profile(from);
#endif
  // The leftover of a copy that an earlier start did not finish is cleared, not taken.
  write_file(root.path() / "Local2" / "WebView.partial" / "stale", "stale");
  fs::remove(from / "EBWebView" / "pipe");
  EXPECT_EQ(move_profile(from, to, rename_across_volumes), ProfileMove::copied);
  expect_profile(to);
  EXPECT_FALSE(fs::exists(to / "stale"));
  EXPECT_GE(log.count_starting("[WARNING] kelvaro.profile: the profile stays at "), 1u);
}

}  // namespace
