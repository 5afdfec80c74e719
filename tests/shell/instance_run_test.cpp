// Two real starts of run_kelvaro on the test's X display, as a user double-clicking the icon
// would make them: the second brings the first's window to the front and ends with status 0;
// another VUMO_HANTU_PORT is another program; a killed first run does not block the next; and
// a failed start-up with a display shows a real GTK dialog and ends with status 1 once the
// person has closed it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/eventually.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/window_page_server.hpp"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include "support/program_window.hpp"

namespace {

namespace fs = std::filesystem;
using kelvaro::testing::eventually;
using kelvaro::testing::free_port;
using kelvaro::testing::page_html;
using kelvaro::testing::PageServer;
using kelvaro::testing::Program;
using kelvaro::testing::TempDir;
using kelvaro::testing::XWindow;
using namespace std::chrono_literals;

using Env = std::map<std::string, std::optional<std::string>>;

const char* const TITLE = "The 젤토 (한투)";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class InstanceRun : public ::testing::Test {
 protected:
  InstanceRun() { _site.page("/start", page_html("")); }

  // The environment of a start with the test's app-data folder and `port`; dialogs off unless
  // a test wants one.
  Env env(int port) const {
    return {
        {"APPDATA", _dir.path().string()},
        {"VUMO_HANTU_PORT", std::to_string(port)},
        {"VUMO_V4_URL", _site.url("/start")},
        {"VUMO_HANTU_NO_DIALOGS", "1"},
        // Not what decides where the claims live (the uid's runtime folder, else app data).
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", std::nullopt},
    };
  }
  fs::path err_file(const std::string& name) const { return _dir.path() / (name + ".err"); }
  std::string log_text() const {
    return read_file(_dir.path() / "VumoHantu" / "logs" / "kelvaro.log");
  }

  TempDir _dir;
  PageServer _site;
};

// Whether `upper` is stacked above `lower` among the root window's children (XQueryTree lists
// them bottom to top).
bool stacked_above(Display* display, Window upper, Window lower) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) {
    return false;
  }
  int upper_at = -1, lower_at = -1;
  for (unsigned int i = 0; i < n; ++i) {
    if (children[i] == upper) upper_at = static_cast<int>(i);
    if (children[i] == lower) lower_at = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return upper_at >= 0 && lower_at >= 0 && upper_at > lower_at;
}

TEST_F(InstanceRun, ASecondStartBringsTheFirstWindowToTheFrontAndEnds) {
  const int port = free_port();
  Program first(env(port), err_file("first"));
  XWindow x(first.pid());
  ASSERT_TRUE(x.found()) << first.stderr_text();

  // Another application's window covers the program's.
  Display* d = x.display();
  const Window cover = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1600, 1000, 0, 0, 0);
  XMapRaised(d, cover);
  XSync(d, False);
  ASSERT_TRUE(stacked_above(d, cover, x.id()));

  Program second(env(port), err_file("second"));
  const auto status = second.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the second start is still running";
  EXPECT_EQ(*status, 0) << second.stderr_text();
  EXPECT_NE(second.stderr_text().find("already running for port " + std::to_string(port) +
                                      ": its window is brought to the front"),
            std::string::npos)
      << second.stderr_text();

  EXPECT_TRUE(eventually([&] { return stacked_above(d, x.id(), cover); }, 10s, 50ms))
      << "the first window was not raised";
  EXPECT_NE(log_text().find("another start asked for the window"), std::string::npos) << log_text();
  EXPECT_FALSE(first.wait_exit(0ms).has_value()) << "the first program ended";
  XDestroyWindow(d, cover);
  XSync(d, False);

  // A user who sets another port on purpose gets a program of its own.
  Program other(env(free_port()), err_file("other"));
  XWindow other_x(other.pid());
  EXPECT_TRUE(other_x.found()) << other.stderr_text();
  EXPECT_FALSE(other.wait_exit(0ms).has_value());

  for (XWindow* w : {&x, &other_x}) w->request_close();
  for (Program* p : {&first, &other}) {
    const auto end = p->wait_exit(10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, 0);
  }
}

TEST_F(InstanceRun, AKilledFirstRunDoesNotBlockTheNext) {
  const int port = free_port();
  {
    Program crashed(env(port), err_file("crashed"));
    ASSERT_TRUE(XWindow(crashed.pid()).found()) << crashed.stderr_text();
    ::kill(crashed.pid(), SIGKILL);
    ASSERT_TRUE(crashed.wait_exit(10s).has_value());
  }
  // In this user's runtime folder when the system made one, else in the app-data folder.
  const std::string socket = "instance-" + std::to_string(port) + ".sock";
  const fs::path runtime = fs::path("/run/user") / std::to_string(::geteuid()) / "kelvaro";
  ASSERT_TRUE(fs::exists(runtime / socket) || fs::exists(_dir.path() / "VumoHantu" / socket));

  Program next(env(port), err_file("next"));
  XWindow x(next.pid());
  ASSERT_TRUE(x.found()) << next.stderr_text();
  EXPECT_FALSE(next.wait_exit(0ms).has_value()) << next.stderr_text();
  x.request_close();
  const auto end = next.wait_exit(10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0);
}

TEST_F(InstanceRun, AFailedStartUpShowsADialogAndEndsOnceItIsClosed) {
  Env e = env(free_port());
  e["VUMO_HANTU_PORT"] = "12x";
  e.erase("VUMO_HANTU_NO_DIALOGS");
  Program program(e, err_file("dialog"));
  XWindow dialog(program.pid());
  ASSERT_TRUE(dialog.found()) << "no dialog appeared: " << program.stderr_text();
  EXPECT_EQ(dialog.title(), TITLE);
  // It waits for the person.
  EXPECT_FALSE(program.wait_exit(500ms).has_value());
  dialog.request_close();
  const auto status = program.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running after the dialog was closed";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(log_text().find("start-up failed"), std::string::npos) << log_text();
}

}  // namespace
