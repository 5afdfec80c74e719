#include "kelvaro/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.hpp"

namespace cfg = kelvaro::config;
namespace fs = std::filesystem;

namespace {

cfg::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Config, PortText) {
  struct Case {
    const char* text;
    int port;  // 0: refused
  } cases[] = {
      {"17890", 17890}, {" 8080 ", 8080}, {"\t+8080\n", 8080}, {"0080", 80}, {"65535", 65535},
      {"1", 1},         {"", 0},          {"  ", 0},           {"80a", 0},   {"8.0", 0},
      {"0x50", 0},      {"+", 0},         {"--1", 0},          {"+-1", 0},   {"1 2", 0},
      {"0", 0},         {"-80", 0},       {"65536", 0},        {"99999999999999999999", 0},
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
  const auto s = cfg::compute_settings(env_of({{"HOME", home.path().string()}}));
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

TEST(Config, EmptyAppdataCountsAsUnset) {
  kelvaro::testing::TempDir home;
  const auto s = cfg::compute_settings(env_of({{"APPDATA", ""}, {"HOME", home.path().string()}}));
  EXPECT_EQ(s.CACHE_PATH.parent_path(), home.path() / "AppData" / "Roaming" / "VumoHantu");
}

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
