// The program as the user starts it: build/run_kelvaro with its environment, on the X display
// of the test. It opens the start page in its window (title, size and minimum size read back
// from X), gives the page the bridge, the ping and the local server, keeps cookies from one run
// to the next, ends at once when the window is closed, and turns a failed start-up into one
// message and exit status 1. The window's place is remembered in the app-data folder.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/window/geometry.hpp"
#include "support/eventually.hpp"
#include "support/loopback_listener.hpp"
#include "support/private_files.hpp"
#include "support/temp_dir.hpp"
#include "support/window_page_server.hpp"
#include "support/ws_test_server.hpp"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include "support/program_window.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using kelvaro::json_text::text_of;
using kelvaro::testing::eventually;
using kelvaro::testing::free_port;
using kelvaro::testing::page_html;
using kelvaro::testing::PageServer;
using kelvaro::testing::Program;
using kelvaro::testing::XWindow;
using namespace std::chrono_literals;

namespace {

const char* const TITLE = "The 젤토 (한투)";

// The page: waits for the bridge, then reports what it sees and what the local server and the
// script-callable object answer, then sets a cookie for the next run.
const char* const START_PAGE =
    "<script>"
    "var cookieBefore = document.cookie;"
    "var t = setInterval(function () {"
    "  var b = window.__VUMO_DESKTOP__; if (!b) return; clearInterval(t);"
    "  Promise.all(["
    "    fetch('http://127.0.0.1:' + b.port + '/kis/ping').then(function (r) { return r.text(); }),"
    "    window.__VUMO_DESKTOP_API__.ping()"
    "  ]).then(function (r) {"
    "    document.cookie = 'visit=1; max-age=86400; path=/';"
    "    report('ready', {bridge: JSON.stringify(b), ua: navigator.userAgent, ping: r[0],"
    "                     api: JSON.stringify(r[1]), cookie: cookieBefore}).then(connect);"
    "  }, function (e) { report('ready', {error: String(e)}); });"
    "}, 20);"
    "function connect() {"
    "  fetch(window.__VUMO_DESKTOP__.connectUrl, {method: 'POST'})"
    "    .then(function (r) { return r.text(); })"
    "    .then(function (t) { report('connected', {answer: t}); });"
    "}"
    "</script>";

TEST(WindowRun, OpensTheStartPageAndEndsWhenClosed) {
  kelvaro::testing::TempDir dir;
  PageServer site;
  site.page("/start", page_html(START_PAGE));
  kelvaro::testing::WsTestServer kis;
  const int port = free_port();
  const std::map<std::string, std::optional<std::string>> env = {
      {"APPDATA", dir.path().string()},
      {"VUMO_HANTU_PORT", " " + std::to_string(port) + " "},
      {"VUMO_V4_URL", "  " + site.url("/start") + "\t"},  // blanks around it are trimmed
      {"VUMO_KIS_WS_URL", kis.url()},
      {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", std::nullopt},
  };
  const std::string p = std::to_string(port);

  {
    Program program(env, dir.path() / "first.err");
    ASSERT_GT(program.pid(), 0);
    const json::object ready = site.wait_report("ready");
    ASSERT_FALSE(ready.empty()) << program.stderr_text();
    ASSERT_FALSE(ready.contains("error")) << text_of(ready, "error");
    EXPECT_EQ(text_of(ready, "bridge"),
              R"({"enabled":true,"port":)" + p + R"(,"issueUrl":"http://127.0.0.1:)" + p +
                  R"(/kis/issue","statusUrl":"http://127.0.0.1:)" + p +
                  R"(/kis/status","connectUrl":"http://127.0.0.1:)" + p +
                  R"(/kis/connect","sendUrl":"http://127.0.0.1:)" + p +
                  R"(/kis/send","disconnectUrl":"http://127.0.0.1:)" + p +
                  R"(/kis/disconnect","ticketUrl":"ajax/kelvaro_ticket.php"})");
    EXPECT_TRUE(text_of(ready, "ua").ends_with("VumoHantu/1.0")) << text_of(ready, "ua");
    // Served to the page's origin: the app origin is the trimmed start URL's.
    EXPECT_EQ(text_of(ready, "ping"), R"({"ok": true, "desktop": true})");
    EXPECT_EQ(text_of(ready, "api"), R"({"ok":true,"desktop":true})");
    EXPECT_EQ(text_of(ready, "cookie"), "");

    XWindow x(program.pid());
    ASSERT_TRUE(x.found());
    EXPECT_EQ(x.title(), TITLE);
    EXPECT_EQ(x.size(), std::make_pair(1400, 900));
    EXPECT_EQ(x.min_size(), std::make_pair(1024, 700));

    // With the relay connected, closing the window ends the process at once, and the KIS
    // connection simply drops: no close frame.
    ASSERT_FALSE(program.wait_exit(0ms).has_value());
    const json::object connected = site.wait_report("connected");
    EXPECT_EQ(text_of(connected, "answer"), R"({"success": true, "connected": true})");
    ASSERT_TRUE(kis.wait_open_now(1, 5s));
    x.request_close();
    const auto status = program.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running after the window was closed";
    EXPECT_EQ(*status, 0) << program.stderr_text();
    EXPECT_TRUE(kis.wait_open_now(0, 5s));
    const auto codes = kis.close_codes();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0], -1);
  }
  // The window's place is remembered beside the profile, for this user alone.
  const fs::path place = dir.path() / "VumoHantu" / "window.json";
  auto remembered = kelvaro::window::load_geometry(place);
  ASSERT_TRUE(remembered.has_value());
  EXPECT_EQ(std::pair(remembered->normal.width, remembered->normal.height), std::pair(1400, 900));
  EXPECT_EQ(kelvaro::testing::mode_of(place), 0600);

  // The next run finds the cookie of the first: the profile persists. It also opens where the
  // first was left, and remembers the size the user gives it.
  {
    Program program(env, dir.path() / "second.err");
    const auto reports = site.wait_reports("ready", 2);
    ASSERT_EQ(reports.size(), 2u) << program.stderr_text();
    EXPECT_EQ(text_of(reports[1], "cookie"), "visit=1");
    XWindow x(program.pid());
    ASSERT_TRUE(x.found());
    EXPECT_EQ(x.size(), std::make_pair(1400, 900));
    x.resize(1300, 800);
    x.request_close();
    const auto status = program.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "VumoHantu"));
  remembered = kelvaro::window::load_geometry(place);
  ASSERT_TRUE(remembered.has_value());
  EXPECT_EQ(std::pair(remembered->normal.width, remembered->normal.height), std::pair(1300, 800));
}

// A failed start-up: one message on standard error, the failure in the log file (which is why
// the app-data folder exists even when the port setting is what failed), and exit status 1,
// before any window. Dialogs are off: nobody would close them.
TEST(WindowRun, FailedStartUpsEndWithOneMessage) {
  kelvaro::testing::TempDir dir;
  PageServer site;
  site.page("/start", page_html(""));
  // A port that is already taken.
  const int taken_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken_fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string mentions;
    std::string log_mentions;
  } cases[] = {
      {"bad port", {{"VUMO_HANTU_PORT", "12x"}}, "VUMO_HANTU_PORT", "\"12x\""},
      {"empty port", {{"VUMO_HANTU_PORT", ""}}, "VUMO_HANTU_PORT", "VUMO_HANTU_PORT"},
      // Another program holds it: said so in words the user can act on.
      {"taken port",
       {{"VUMO_HANTU_PORT", taken}},
       "127.0.0.1:" + taken,
       "포트 " + taken +
           "을(를) 다른 프로그램이 사용하고 있어 시작할 수 없습니다. VUMO_HANTU_PORT 설정으로 "
           "다른 포트를 지정해 주세요."},
      {"unsplittable URL",
       {{"VUMO_V4_URL", "https://[::1/index.php"}},
       "https://[::1/",
       "https://[::1/"},
      {"no display", {{"DISPLAY", std::nullopt}}, "display", "display"},
  };
  int n = 0;
  for (auto& c : cases) {
    const fs::path appdata = dir.path() / std::to_string(n++);
    c.env.emplace("APPDATA", appdata.string());
    c.env.emplace("VUMO_HANTU_PORT", std::to_string(free_port()));
    c.env.emplace("VUMO_V4_URL", site.url("/start"));
    c.env.emplace("VUMO_HANTU_NO_DIALOGS", "1");
    Program program(c.env, dir.path() / (std::to_string(n) + ".err"));
    const auto status = program.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << c.name << ": still running";
    EXPECT_EQ(*status, 1) << c.name;
    const std::string err = program.stderr_text();
    int messages = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("run_kelvaro: start-up failed: ")) {
        ++messages;
        EXPECT_NE(line.find(c.mentions), std::string::npos) << c.name << ": " << line;
      }
    }
    EXPECT_EQ(messages, 1) << c.name << ":\n" << err;
    std::ifstream log_file(appdata / "VumoHantu" / "logs" / "kelvaro.log");
    std::stringstream log_text;
    log_text << log_file.rdbuf();
    const std::string logged = log_text.str();
    const auto failed_at = logged.find("[ERROR] kelvaro.app: start-up failed\n");
    ASSERT_NE(failed_at, std::string::npos) << c.name << ":\n" << logged;
    EXPECT_NE(logged.find(c.log_mentions, failed_at), std::string::npos) << c.name << ":\n"
                                                                         << logged;
  }
  EXPECT_TRUE(site.requests().empty());  // no window ever asked for the page
  ::close(taken_fd);
}

}  // namespace
