#include "kelvaro/base/config.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>

#include "kelvaro/approval/cache.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/base/text.hpp"
#include "support/approval_env.hpp"
#include "support/temp_dir.hpp"
#if !defined(_WIN32)
#include "support/private_files.hpp"
#endif

namespace cfg = kelvaro::config;
namespace fs = std::filesystem;
#if !defined(_WIN32)
using kelvaro::testing::mode_of;
using kelvaro::testing::Umask;
#endif

namespace {

cfg::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An account database that must not be consulted: the tests never touch the real home.
std::optional<std::string> no_account() {
  ADD_FAILURE() << "the account database was consulted although a variable names the home";
  return std::nullopt;
}

TEST(Config, PortText) {
  struct Case {
    const char* text;
    int port;  // 0: refused
  } cases[] = {
      {"17890", 17890},
      {" 8080 ", 8080},
      {"\t+8080\n", 8080},
      {"0080", 80},
      {"65535", 65535},
      {"1", 1},
      {"", 0},
      {"  ", 0},
      {"80a", 0},
      {"8.0", 0},
      {"0x50", 0},
      {"+", 0},
      {"--1", 0},
      {"+-1", 0},
      {"1 2", 0},
      {"0", 0},
      {"-80", 0},
      {"65536", 0},
      {"99999999999999999999", 0},
      // White space is Unicode white space: no-break, em and ideographic spaces, separators.
      {"\u00a08080\u00a0", 8080},
      {"\u3000+80\u2029", 80},
      {"\u2003\u202f0443\u0085", 443},
      {"\u00a0", 0},
      // Not white space, and not ASCII digits.
      {"\u200b80", 0},
      {"80\ufeff", 0},
      {"\uff18\uff10", 0},
      {"\u0668\u0660", 0},
  };
  for (const auto& c : cases) {
    if (c.port != 0) {
      EXPECT_EQ(cfg::parse_port(c.text), c.port) << '"' << c.text << '"';
    } else {
      EXPECT_THROW(cfg::parse_port(c.text), cfg::ConfigError) << '"' << c.text << '"';
    }
  }
}

TEST(Config, DefaultsWithNoVariables) {
  kelvaro::testing::TempDir home;
  const auto s = cfg::compute_settings(env_of({{"HOME", home.path().string()}}), no_account);
  EXPECT_EQ(s.APP_NAME, "VumoHantu");
  EXPECT_EQ(s.LOCAL_HTTP_HOST, "127.0.0.1");
  EXPECT_EQ(s.LOCAL_HTTP_PORT, 17890);
  EXPECT_EQ(s.KIS_APPROVAL_URL, "https://openapi.koreainvestment.com:9443/oauth2/Approval");
  EXPECT_EQ(s.KIS_WS_URL, "ws://ops.koreainvestment.com:21000");
  EXPECT_EQ(s.APPROVAL_TTL_SEC, 86400);
  EXPECT_TRUE(s.DEFAULT_V4_URL.starts_with("https://"));
  EXPECT_TRUE(s.DEFAULT_V4_URL.ends_with("/index_main_v4.php"));
  EXPECT_TRUE(s.USER_AGENT.starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
  EXPECT_TRUE(s.USER_AGENT.ends_with("Chrome/120.0.0.0 Safari/537.36 VumoHantu/1.0"));
  EXPECT_EQ(s.WINDOW_TITLE, "The 젤토 (한투)");
  const fs::path folder = home.path() / "AppData" / "Roaming" / "VumoHantu";
  EXPECT_EQ(s.CACHE_PATH, folder / "approval.dat");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(Config, VariablesReplaceDefaults) {
  kelvaro::testing::TempDir base;
  const fs::path appdata = base.path() / "not" / "yet";
  const auto s = cfg::compute_settings(env_of({{"VUMO_HANTU_PORT", " 00123 "},
                                               {"VUMO_KIS_WS_URL", " ws://x:1 "},
                                               {"VUMO_V4_URL", ""},
                                               {"APPDATA", appdata.string()}}));
  EXPECT_EQ(s.LOCAL_HTTP_PORT, 123);
  EXPECT_EQ(s.KIS_WS_URL, " ws://x:1 ") << "taken unchanged";
  EXPECT_EQ(s.DEFAULT_V4_URL, "") << "set but empty still replaces the default";
  EXPECT_EQ(s.CACHE_PATH, appdata / "VumoHantu" / "approval.dat");
  EXPECT_TRUE(fs::is_directory(appdata / "VumoHantu"));
  // A second start finds the folder there and goes on.
  EXPECT_NO_THROW(cfg::compute_settings(env_of({{"APPDATA", appdata.string()}})));
}

TEST(Config, WhereTheAppDataFolderGoes) {
  kelvaro::testing::TempDir root;
  const std::string r = root.path().string();
  const fs::path roaming = fs::path("AppData") / "Roaming" / "VumoHantu";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> account;  // the account database's home
    std::optional<fs::path> folder;      // under the root; nullopt: start-up stops
  } cases[] = {
      {"APPDATA set",
       {{"APPDATA", r + "/appdata"}, {"HOME", r + "/home"}},
       r + "/acct",
       fs::path("appdata") / "VumoHantu"},
      {"APPDATA empty counts as unset",
       {{"APPDATA", ""}, {"HOME", r + "/home"}},
       r + "/acct",
       "home" / roaming},
      {"HOME empty, USERPROFILE",
       {{"HOME", ""}, {"USERPROFILE", r + "/profile"}},
       r + "/acct",
       "profile" / roaming},
      // A desktop session started by a service manager may set neither.
      {"neither set: the account database", {}, r + "/acct", "acct" / roaming},
      {"both empty: the account database",
       {{"APPDATA", ""}, {"HOME", ""}},
       r + "/acct",
       "acct" / roaming},
      {"no home anywhere", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto account = [&c] { return c.account; };
    if (!c.folder) {
      EXPECT_THROW(cfg::compute_settings(env_of(c.env), account), cfg::ConfigError);
      continue;
    }
    const auto s = cfg::compute_settings(env_of(c.env), account);
    EXPECT_EQ(s.CACHE_PATH, root.path() / *c.folder / "approval.dat");
    EXPECT_TRUE(fs::is_directory(root.path() / *c.folder));
  }
}

// The window's profile belongs to this machine: on Windows it lives in the local app-data
// folder, which is never roamed; elsewhere beside the approval-key cache, as it always has.
TEST(Config, WhereTheLocalAppDataFolderAndTheProfileGo) {
  kelvaro::testing::TempDir root;
  const std::string r = root.path().string();
  const fs::path local = fs::path("AppData") / "Local" / "VumoHantu";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> account;
    std::optional<fs::path> folder;  // under the root; nullopt: no home anywhere
  } cases[] = {
      {"LOCALAPPDATA set",
       {{"LOCALAPPDATA", r + "/local"}, {"APPDATA", r + "/roaming"}, {"HOME", r + "/home"}},
       r + "/acct",
       fs::path("local") / "VumoHantu"},
      {"LOCALAPPDATA named in Korean",
       {{"LOCALAPPDATA", r + "/로컬"}},
       std::nullopt,
       fs::path(kelvaro::text::utf8_path("로컬")) / "VumoHantu"},
      // APPDATA says nothing about the local folder: the home's AppData/Local it is.
      {"LOCALAPPDATA empty counts as unset",
       {{"LOCALAPPDATA", ""}, {"APPDATA", r + "/roaming"}, {"HOME", r + "/home"}},
       r + "/acct",
       "home" / local},
      {"USERPROFILE", {{"USERPROFILE", r + "/profile"}}, r + "/acct", "profile" / local},
      {"the account database", {}, r + "/acct", "acct" / local},
      {"no home anywhere", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto account = [&c] { return c.account; };
    if (!c.folder) {
      EXPECT_THROW(cfg::local_app_data_dir(env_of(c.env), account), cfg::ConfigError);
      // Only APPDATA named: the profile stays where earlier versions kept it; start-up goes on.
      const auto s = cfg::compute_settings(env_of({{"APPDATA", r + "/roaming"}}), account);
      EXPECT_EQ(s.PROFILE_DIR, s.CACHE_PATH.parent_path() / "WebView");
      continue;
    }
    const fs::path expected = root.path() / *c.folder;
    EXPECT_EQ(cfg::local_app_data_dir(env_of(c.env), account), expected);
    EXPECT_FALSE(fs::exists(expected)) << "only computed";
    std::map<std::string, std::string> with_appdata = c.env;
    with_appdata.emplace("APPDATA", r + "/roaming");
    const auto s = cfg::compute_settings(env_of(with_appdata), account);
#if defined(_WIN32)
    EXPECT_EQ(s.PROFILE_DIR, expected / "WebView");
#else
    EXPECT_EQ(s.PROFILE_DIR, s.CACHE_PATH.parent_path() / "WebView");
#endif
  }
}

#if defined(_WIN32)
// Windows keeps no home in an account database that the program reads; the environment always
// names the profile.
TEST(Config, NoAccountDatabaseOnWindows) { EXPECT_EQ(kelvaro::os::account_home(), std::nullopt); }

// The program reads APPDATA from its own environment, as Windows hands it over (the profile's
// folder), not from a lookup of the tests' making.
TEST(Config, TheProcessEnvironmentsAppDataIsUsed) {
  kelvaro::testing::TempDir base;
  const auto before = cfg::process_env("APPDATA");
  kelvaro::os::set_environment("APPDATA", base.path().string());
  const auto s = cfg::compute_settings();
  kelvaro::os::set_environment("APPDATA", before.value_or(""));
  EXPECT_EQ(s.CACHE_PATH, base.path() / "VumoHantu" / "approval.dat");
  EXPECT_TRUE(fs::is_directory(base.path() / "VumoHantu"));
}
#endif

// A user profile's folder may be named in any script (a Korean user name on a system whose
// code page is another language's): the folder the environment names is the one used, for the
// settings and for the cache file in it, whatever the ANSI code page can hold.
TEST(Config, AnAppDataFolderNamedInKoreanIsUsedAsNamed) {
  // The cache's key (where the platform keeps one) stays in a folder of the test's own.
  kelvaro::testing::ApprovalEnv keys;
  kelvaro::testing::TempDir base;
  const std::string appdata = kelvaro::text::utf8_text(base.path()) + "/사용자 데이터 ü";
  const auto before = cfg::process_env("APPDATA");
  kelvaro::os::set_environment("APPDATA", appdata);
  EXPECT_EQ(cfg::process_env("APPDATA"), appdata);
  const auto s = cfg::compute_settings();
  kelvaro::os::set_environment("APPDATA", before.value_or(""));
  const fs::path expected = kelvaro::text::utf8_path(appdata) / "VumoHantu" / "approval.dat";
  EXPECT_EQ(s.CACHE_PATH, expected);
  ASSERT_TRUE(fs::is_directory(expected.parent_path()));
  kelvaro::cache::save_approval("key-in-a-korean-folder", kelvaro::cache::now_sec() + 600,
                                s.CACHE_PATH);
  const auto record = kelvaro::cache::load_approval(s.CACHE_PATH);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->approval_key, "key-in-a-korean-folder");
}

#if !defined(_WIN32)
TEST(Config, AccountDatabaseNamesThisUsersHome) {
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(kelvaro::os::account_home(), std::optional<std::string>(pw->pw_dir));
}

// The app-data folder will hold the web view's login cookies and the approval key: another
// local user must not even list it, whatever the umask and whatever an earlier run left.
TEST(ConfigPrivateFolder, FreshFolderIsTheUsersAloneUnderUmask022) {
  const Umask umask(022);
  kelvaro::testing::TempDir home;
  fs::permissions(home.path(), fs::perms(0755));  // a home folder as it usually is
  const auto s = cfg::compute_settings(env_of({{"HOME", home.path().string()}}), no_account);
  const fs::path folder = s.CACHE_PATH.parent_path();
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(kelvaro::testing::other_user_can_open(folder).value_or(false), false);
  // The folders above it are the user's own business; they keep the usual mode.
  EXPECT_EQ(mode_of(folder.parent_path()), 0755);
}

TEST(ConfigPrivateFolder, ExistingWiderFolderIsTightenedAtStartUp) {
  kelvaro::testing::TempDir base;
  fs::permissions(base.path(), fs::perms(0755));
  const fs::path folder = base.path() / "VumoHantu";
  fs::create_directory(folder);
  std::ofstream(folder / "approval.dat") << "x";
  for (const mode_t wide : {0755, 0777, 0750, 0701, 02755}) {
    SCOPED_TRACE(std::to_string(wide));
    ASSERT_EQ(::chmod(folder.c_str(), wide), 0);
    ASSERT_EQ(mode_of(folder), wide);
    cfg::compute_settings(env_of({{"APPDATA", base.path().string()}}), no_account);
    EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_EQ(kelvaro::testing::other_user_can_open(folder / "approval.dat").value_or(false),
              false);
  }
}

TEST(ConfigPrivateFolder, ALinkOfTheUsersOwnIsFollowedAndItsFolderTightened) {
  // The user moved the folder elsewhere (another disk) and left a link in its place.
  kelvaro::testing::TempDir base;
  const fs::path moved = base.path() / "disk" / "VumoHantu";
  fs::create_directories(moved);
  fs::permissions(moved, fs::perms(0755));
  fs::create_directory_symlink(moved, base.path() / "VumoHantu");
  const auto s = cfg::compute_settings(env_of({{"APPDATA", base.path().string()}}), no_account);
  EXPECT_EQ(s.CACHE_PATH, base.path() / "VumoHantu" / "approval.dat");
  EXPECT_EQ(mode_of(moved), 0700);
}

// A folder or link that another user owns in a place both can write (APPDATA in a shared
// folder): its owner could read everything kept there, and only its owner could tighten it.
TEST(ConfigPrivateFolder, AFolderOrLinkOfAnotherUserIsRefused) {
  if (!kelvaro::testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to chown";
  using kelvaro::testing::OTHER_GID;
  using kelvaro::testing::OTHER_UID;
  kelvaro::testing::TempDir base;
  fs::permissions(base.path(), fs::perms(01777));  // like /tmp
  const fs::path folder = base.path() / "VumoHantu";

  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), OTHER_UID, OTHER_GID), 0);
  ::chmod(folder.c_str(), 0777);
  EXPECT_THROW(cfg::compute_settings(env_of({{"APPDATA", base.path().string()}}), no_account),
               cfg::ConfigError);
  EXPECT_EQ(mode_of(folder), 0777) << "another user's folder is not ours to change";
  fs::remove(folder);

  // The other user's link leads to a folder of ours: the link's owner could re-point it at a
  // folder of theirs at any time.
  const fs::path ours = base.path() / "ours";
  fs::create_directory(ours);
  fs::permissions(ours, fs::perms(0755));
  fs::create_directory_symlink(ours, folder);
  ASSERT_EQ(::lchown(folder.c_str(), OTHER_UID, OTHER_GID), 0);
  EXPECT_THROW(cfg::compute_settings(env_of({{"APPDATA", base.path().string()}}), no_account),
               cfg::ConfigError);
  EXPECT_EQ(mode_of(ours), 0755) << "the link was followed";
}

#endif

TEST(Config, BadPortStopsBeforeTheFolderIsMade) {
  kelvaro::testing::TempDir base;
  for (const char* bad : {"", "abc", "70000"}) {
    EXPECT_THROW(cfg::compute_settings(
                     env_of({{"VUMO_HANTU_PORT", bad}, {"APPDATA", base.path().string()}})),
                 cfg::ConfigError);
    EXPECT_FALSE(fs::exists(base.path() / "VumoHantu")) << bad;
  }
}

TEST(Config, FileInTheWayOfTheFolderIsAnError) {
  kelvaro::testing::TempDir base;
  std::ofstream(base.path() / "VumoHantu") << "x";
  EXPECT_THROW(cfg::compute_settings(env_of({{"APPDATA", base.path().string()}})),
               cfg::ConfigError);
}

}  // namespace
