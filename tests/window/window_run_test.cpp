// The program as the user starts it: build/run_kelvaro with its environment, on the X display
// of the test. It opens the start page in its window (title, size and minimum size read back
// from X), gives the page the bridge, the ping and the local server, keeps cookies from one run
// to the next, ends at once when the window is closed, and turns a failed start-up into one
// message and exit status 1. The window's place is remembered in the app-data folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvaro/json_text.hpp"
#include "kelvaro/window/geometry.hpp"
#include "support/eventually.hpp"
#include "support/loopback_listener.hpp"
#include "support/private_files.hpp"
#include "support/temp_dir.hpp"
#include "support/window_page_server.hpp"
#include "support/ws_test_server.hpp"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/x11_close.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace json = boost::json;
using kelvaro::json_text::text_of;
using kelvaro::testing::eventually;
using kelvaro::testing::free_port;
using kelvaro::testing::page_html;
using kelvaro::testing::PageServer;
using namespace std::chrono_literals;

namespace {

const char* const TITLE = "The 젤토 (한투)";

// run_kelvaro in a child process, with the test's environment changed by `env` (nullopt
// removes a variable), its standard error in a file.
class Program {
 public:
  Program(const std::map<std::string, std::optional<std::string>>& env, const fs::path& err_file)
      : _err_file(err_file) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    std::vector<std::string> flat;
    for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string path = std::string(KELVARO_BINARY_DIR) + "/run_kelvaro";
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&_pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      _pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (_pid > 0 && !_status) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return _pid; }

  // The exit status once the process has ended within `timeout`; nullopt while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!_status) {
      int st = 0;
      if (::waitpid(_pid, &st, WNOHANG) == _pid) {
        _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return _status;
  }

  std::string stderr_text() const {
    std::ifstream in(_err_file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path _err_file;
  pid_t _pid = -1;
  std::optional<int> _status;
};

// The program's top-level window on the test's X display, found by its process id.
class XWindow {
 public:
  explicit XWindow(pid_t pid) : _display(XOpenDisplay(nullptr)) {
    if (_display == nullptr) return;
    eventually(
        [&] {
          _window = find(DefaultRootWindow(_display), pid);
          return _window != 0;
        },
        20s, 50ms);
  }
  ~XWindow() {
    if (_display != nullptr) XCloseDisplay(_display);
  }
  bool found() const { return _window != 0; }

  std::string title() {
    return property_text(_window, XInternAtom(_display, "_NET_WM_NAME", False));
  }
  std::pair<int, int> size() {
    XWindowAttributes a{};
    XGetWindowAttributes(_display, _window, &a);
    return {a.width, a.height};
  }
  std::pair<int, int> min_size() {
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(_display, _window, &hints, &supplied);
    if ((hints.flags & PMinSize) == 0) return {0, 0};
    return {hints.min_width, hints.min_height};
  }
  // What a window manager sends when the user clicks the close button.
  void request_close() { kelvaro::testing::close_as_window_manager(_display, _window); }
  // What a window manager does when the user drags the window's corner.
  void resize(int width, int height) {
    XResizeWindow(_display, _window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(_display);
  }

 private:
  std::string property_text(Window w, Atom name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(_display, w, name, 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
      return {};
    }
    std::string out(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
    XFree(data);
    return out;
  }
  std::optional<long> pid_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(_display, w, XInternAtom(_display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
      return std::nullopt;
    }
    std::optional<long> pid;
    if (count == 1) pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
  }
  Window find(Window parent, pid_t pid) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(_display, parent, &root, &up, &children, &n)) return 0;
    Window hit = 0;
    for (unsigned int i = 0; i < n && hit == 0; ++i) {
      XWindowAttributes a{};
      XGetWindowAttributes(_display, children[i], &a);
      if (pid_of(children[i]) == pid && a.map_state == IsViewable) hit = children[i];
    }
    if (children != nullptr) XFree(children);
    return hit;
  }

  Display* _display;
  Window _window = 0;
};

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

// A failed start-up: one message on standard error and exit status 1, before any window.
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
    bool app_data_made;
  } cases[] = {
      {"bad port", {{"VUMO_HANTU_PORT", "12x"}}, "VUMO_HANTU_PORT", false},
      {"empty port", {{"VUMO_HANTU_PORT", ""}}, "VUMO_HANTU_PORT", false},
      {"taken port", {{"VUMO_HANTU_PORT", taken}}, "127.0.0.1:" + taken, true},
      {"unsplittable URL", {{"VUMO_V4_URL", "https://[::1/index.php"}}, "https://[::1/", true},
      {"no display", {{"DISPLAY", std::nullopt}}, "display", true},
  };
  int n = 0;
  for (auto& c : cases) {
    const fs::path appdata = dir.path() / std::to_string(n++);
    c.env.emplace("APPDATA", appdata.string());
    c.env.emplace("VUMO_HANTU_PORT", std::to_string(free_port()));
    c.env.emplace("VUMO_V4_URL", site.url("/start"));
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
    EXPECT_EQ(fs::exists(appdata / "VumoHantu"), c.app_data_made) << c.name;
  }
  EXPECT_TRUE(site.requests().empty());  // no window ever asked for the page
  ::close(taken_fd);
}

}  // namespace
