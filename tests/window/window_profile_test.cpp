// The window's profile in a real WebKitGTK window: the web app's login cookies and site data
// are kept under the app-data folder, where no other local user can reach them, even when an
// earlier run left the folders open to everyone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "kelvaro/shell/bridge.hpp"
#include "kelvaro/window/window.hpp"
#include "support/private_files.hpp"
#include "support/temp_dir.hpp"
#include "support/window_harness.hpp"
#include "support/window_page_server.hpp"

namespace fs = std::filesystem;
namespace window = kelvaro::window;
using kelvaro::testing::mode_of;
using kelvaro::testing::page_html;
using kelvaro::testing::PageServer;
using namespace std::chrono_literals;

namespace {

TEST(WindowProfile, OnlyTheUserCanReachTheLoginCookies) {
  const kelvaro::testing::Umask umask(022);
  kelvaro::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));  // a home folder as it usually is
  const auto& settings = kelvaro::testing::install_window_settings(dir.path());
  const fs::path app_data = settings.CACHE_PATH.parent_path();
  const fs::path profile = app_data / "WebView";
  const std::vector<fs::path> folders = {app_data, profile, profile / "data", profile / "cache"};
  // As an earlier version left them.
  for (const auto& f : folders) {
    fs::create_directories(f);
    ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
  }

  PageServer site;
  site.page("/", page_html("<script>"
                           "document.cookie = 'login=secret; max-age=86400; path=/';"
                           "report('set', {cookie: document.cookie});"
                           "</script>"));
  window::WindowProperties props;
  props.title = "profile test";
  props.url = site.url("/");
  std::unique_ptr<window::Window> window = window::create_window(props);
  const window::GuiOptions options = kelvaro::app::gui_options();  // as `run` has it
  kelvaro::testing::drive_window(*window, options,
                                 [&] { ASSERT_EQ(site.wait_reports("set").size(), 1u); });
  window.reset();

  for (const auto& f : folders) EXPECT_EQ(mode_of(f), 0700) << f;
  // Whatever the web engine made inside, with its own modes, is out of another user's reach.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(app_data)) {
    ++files;
    EXPECT_EQ(kelvaro::testing::other_user_can_open(entry.path()).value_or(false), false)
        << entry.path();
  }
  EXPECT_GT(files, folders.size() - 1) << "the engine kept nothing in the profile";
}

}  // namespace
