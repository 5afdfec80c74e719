// The window shell's script evaluation and user agent in a real WebKitGTK window: scripts from
// many threads, each failure reported to its own caller, back-pressure when the page falls
// behind, and the user agent on every request of the page.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/window/window.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/window_harness.hpp"
#include "support/window_page_server.hpp"

namespace window = kelvaro::window;
namespace json = boost::json;
using kelvaro::testing::eventually;
using kelvaro::testing::LogCapture;
using kelvaro::testing::page_html;
using kelvaro::testing::PageServer;
using namespace std::chrono_literals;

namespace {

struct ShellWindow {
  kelvaro::testing::TempDir dir;
  const kelvaro::config::Settings& settings = kelvaro::testing::install_window_settings(dir.path());
  std::unique_ptr<window::Window> window;
  std::atomic<int> loads{0};

  explicit ShellWindow(const std::string& url, const std::string& app_origin = "") {
    window::WindowProperties props;
    props.title = "shell test";
    props.url = url;
    props.app_origin = app_origin;
    window = window::create_window(props);
    window->on_loaded([this] { ++loads; });
  }
  void drive(const std::function<void()>& driver) {
    window::GuiOptions o;
    o.user_agent = settings.USER_AGENT;
    kelvaro::testing::drive_window(*window, o, driver);
  }
};

TEST(WindowShell, ScriptsFromManyThreadsRunOnceEachInOrder) {
  PageServer site;
  site.page("/", page_html("<script>window.__seen = [];</script>"));
  ShellWindow w(site.url("/"));
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 2000;
  std::atomic<int> failures{0};
  w.drive([&] {
    ASSERT_TRUE(eventually([&] { return w.loads.load() >= 1; }));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < PER_THREAD; ++i) {
          w.window->evaluate("__seen.push([" + std::to_string(t) + "," + std::to_string(i) + "])",
                             [&](std::exception_ptr) { ++failures; });
        }
      });
    }
    for (auto& th : threads) th.join();
    w.window->evaluate("report('seen', {seen: __seen})");
    ASSERT_EQ(site.wait_reports("seen").size(), 1u);
  });
  EXPECT_EQ(failures.load(), 0);
  const json::object report = site.wait_report("seen", 1s);
  const json::array& seen = report.at("seen").as_array();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  std::vector<int> next(THREADS, 0);
  for (const auto& entry : seen) {
    const auto t = static_cast<int>(entry.as_array()[0].as_int64());
    const auto i = static_cast<int>(entry.as_array()[1].as_int64());
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }

  // Closed: the failure reaches the callback at once, never the caller.
  std::atomic<bool> reported{false};
  EXPECT_NO_THROW(w.window->evaluate("1", [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const window::ScriptError&) {
      reported = true;
    }
  }));
  EXPECT_TRUE(reported.load());
}

TEST(WindowShell, EachFailureReachesItsOwnCallback) {
  PageServer site;
  site.page("/", page_html(""));
  ShellWindow w(site.url("/"));
  const std::vector<std::string> scripts = {
      "window.__ran = (window.__ran || []).concat('first')",
      "throw new Error('thrown here')",
      "this is not a script",
      "window.__ran = window.__ran.concat('last')",
      "report('ran', {ran: window.__ran})",
  };
  std::mutex mutex;
  std::map<std::size_t, std::string> failed;
  bool queued = false;
  // Handed over on the GUI thread, before the drain runs: they reach the engine together.
  w.window->on_loaded([&] {
    if (queued) return;
    queued = true;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      w.window->evaluate(scripts[i], [&, i](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& err) {
          std::lock_guard lock(mutex);
          failed[i] = err.what();
        }
      });
    }
  });
  w.drive([&] { ASSERT_EQ(site.wait_reports("ran").size(), 1u); });
  const json::object report = site.wait_report("ran", 1s);
  const json::array& ran = report.at("ran").as_array();
  ASSERT_EQ(ran.size(), 2u);  // each ran once, the throwing and the broken script between them
  EXPECT_EQ(ran[0].as_string(), "first");
  EXPECT_EQ(ran[1].as_string(), "last");
  std::lock_guard lock(mutex);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[1].find("thrown here"), std::string::npos) << failed[1];
  EXPECT_NE(failed[2].find("SyntaxError"), std::string::npos) << failed[2];
}

// Scripts that only call a page function with one text take a shorter road to the page than
// other scripts; mixed, they still run in order, each exactly as written.
TEST(WindowShell, PageCallsAndOtherScriptsKeepTheirOrder) {
  PageServer site;
  site.page(
      "/", page_html("<script>window.log = [];"
                     "window.f = function (t) { log.push('f:' + t); };"
                     "window.g = function (t) { log.push('g:' + t); throw new Error('g throws'); };"
                     "</script>"));
  ShellWindow w(site.url("/"), site.origin());
  auto call = [](const std::string& function, const std::string& literal) {
    return "try{if(window." + function + "){window." + function + "(" + literal + ");}}catch(e){}";
  };
  const std::vector<std::string> scripts = {
      call("f", R"("a")"),
      "log.push('plain')",
      call("f", R"("b \"quoted\" \u0000 \u2028 가")"),
      call("f", R"("c"+"d")"),  // not one literal: an ordinary script
      call("nope", R"("missing")"),
      call("g", R"("thrown")"),
      call("f", R"("e")") + ";log.push('tail')",
      call("f", R"("last")"),
      "report('log', {log: log})",
  };
  std::atomic<int> failures{0};
  bool queued = false;
  // Handed over on the GUI thread, before the drain runs: they reach the engine together.
  w.window->on_loaded([&] {
    if (queued) return;
    queued = true;
    for (const auto& s : scripts) w.window->evaluate(s, [&](std::exception_ptr) { ++failures; });
  });
  w.drive([&] { ASSERT_EQ(site.wait_reports("log").size(), 1u); });
  const json::object report = site.wait_report("log", 1s);
  const json::array& log = report.at("log").as_array();
  const std::vector<std::string> expected = {
      "f:a",  "plain",    std::string("f:b \"quoted\" ") + '\0' + " \u2028 가",
      "f:cd", "g:thrown", "f:e",
      "tail", "f:last"};
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::string(log[i].as_string()), expected[i]) << i;
  }
  EXPECT_EQ(failures.load(), 0);
}

// Makes the page busy for 2.5 s, taking nothing in the meantime; whether it has started (it
// tells the server when it does).
bool keep_page_busy(ShellWindow& w, PageServer& site) {
  w.window->evaluate(
      "var x = new XMLHttpRequest(); x.open('GET', '/busy', false); x.send();"
      "var end = Date.now() + 2500; while (Date.now() < end) {}");
  return eventually([&] {
    for (const auto& r : site.requests()) {
      if (r.path == "/busy") return true;
    }
    return false;
  });
}

// The form of the bridge's push scripts (page_calls.hpp).
std::string page_call(const std::string& function, const std::string& text) {
  return "try{if(window." + function + "){window." + function + "(" +
         kelvaro::json_text::quote(text) + ");}}catch(e){}";
}

constexpr const char* CHANNEL_OPEN =
    "[INFO] kelvaro.window: the page's web process takes page calls by the page channel";

// Page calls from other threads go by the page channel; scripts between them wait for what the
// channel carried before them, and page calls after those scripts for the scripts.
TEST(WindowShell, PageCallsFromOtherThreadsKeepTheirOrderWithScriptsBetweenThem) {
  LogCapture log;
  PageServer site;
  site.page("/", page_html("<script>window.log = [];"
                           "window.f = function (t) { log.push(t); };</script>"));
  ShellWindow w(site.url("/"), site.origin());
  constexpr int THREADS = 3;
  constexpr int PER_THREAD = 1500;
  std::atomic<int> failures{0};
  w.drive([&] {
    ASSERT_TRUE(eventually([&] { return w.loads.load() >= 1; }));
    ASSERT_TRUE(log.wait_count(CHANNEL_OPEN, 1, 5s));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < PER_THREAD; ++i) {
          const std::string entry = std::to_string(t) + ":" + std::to_string(i);
          // Runs of calls with a plain script now and then, and a few calls that throw.
          const std::string script = i % 100 == 50 ? "log.push('" + entry + "')"
                                     : i % 250 == 99
                                         ? page_call("nope", entry) + ";log.push('" + entry + "')"
                                         : page_call("f", entry);
          w.window->evaluate(script, [&](std::exception_ptr) { ++failures; });
        }
      });
    }
    for (auto& th : threads) th.join();
    w.window->evaluate("report('log', {log: log})");
    ASSERT_EQ(site.wait_reports("log").size(), 1u);
  });
  EXPECT_EQ(failures.load(), 0);
  const json::object report = site.wait_report("log", 1s);
  const json::array& seen = report.at("log").as_array();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  std::vector<int> next(THREADS, 0);
  for (const auto& entry : seen) {
    const std::string text(entry.as_string());
    const int t = std::stoi(text.substr(0, text.find(':')));
    ASSERT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t])) << "thread " << t;
    ++next[t];
  }
}

// A page that takes nothing for a while makes a thread's page calls wait, as the queue would;
// none is lost, and the page has them all, in order, once it takes them again.
TEST(WindowShell, AStalledPageMakesPageCallsWaitAndLosesNone) {
  LogCapture log;
  PageServer site;
  site.page("/", page_html("<script>window.__got = [];"
                           "window.f = function (t) { __got.push(t.length); };</script>"));
  ShellWindow w(site.url("/"), site.origin());
  constexpr int CALLS = 64;
  const std::string text(16 * 1024, 'x');
  std::atomic<int> handed_over{0};
  int while_busy = -1;
  w.drive([&] {
    ASSERT_TRUE(eventually([&] { return w.loads.load() >= 1; }));
    ASSERT_TRUE(log.wait_count(CHANNEL_OPEN, 1, 5s));
    ASSERT_TRUE(keep_page_busy(w, site));
    std::thread pusher([&] {
      for (int i = 0; i < CALLS; ++i) {
        w.window->evaluate(page_call("f", text));
        ++handed_over;
      }
    });
    std::this_thread::sleep_for(1000ms);
    while_busy = handed_over.load();
    pusher.join();
    w.window->evaluate(
        "report('got', {n: __got.length, all: __got.every(function (n) { return n === 16384; })})");
    ASSERT_EQ(site.wait_reports("got").size(), 1u);
  });
  EXPECT_GE(while_busy, 1);
  EXPECT_LT(while_busy, CALLS / 2);
  const json::object report = site.wait_report("got", 1s);
  EXPECT_EQ(report.at("n").as_int64(), CALLS);
  EXPECT_TRUE(report.at("all").as_bool());
}

TEST(WindowShell, AFullQueueMakesTheCallerWait) {
  PageServer site;
  site.page("/", page_html("<script>window.__n = 0;</script>"));
  ShellWindow w(site.url("/"));
  constexpr std::size_t SCRIPT_BYTES = 16 * 1024;
  constexpr int SCRIPTS = 64;
  constexpr int QUEUE_HOLDS = static_cast<int>(window::EVAL_QUEUE_MAX_BYTES / SCRIPT_BYTES);
  std::string script = "window.__n++;//";
  script.resize(SCRIPT_BYTES, 'x');
  std::atomic<int> handed_over{0};
  int while_busy = -1;
  w.drive([&] {
    ASSERT_TRUE(eventually([&] { return w.loads.load() >= 1; }));
    ASSERT_TRUE(keep_page_busy(w, site));
    std::thread pusher([&] {
      for (int i = 0; i < SCRIPTS; ++i) {
        w.window->evaluate(script);
        ++handed_over;
      }
    });
    std::this_thread::sleep_for(1000ms);
    while_busy = handed_over.load();
    pusher.join();
    w.window->evaluate("report('count', {n: window.__n})");
    ASSERT_EQ(site.wait_reports("count").size(), 1u);
  });
  // What the queue holds, and what one more evaluation handed to the engine behind the busy one
  // took from it: far from all of them.
  EXPECT_GE(while_busy, QUEUE_HOLDS);
  EXPECT_LE(while_busy, 2 * QUEUE_HOLDS + 1);
  EXPECT_EQ(site.wait_report("count", 1s).at("n").as_int64(), SCRIPTS);  // none dropped
}

TEST(WindowShell, UserAgentOnThePageAndEveryRequestOfIt) {
  PageServer site;
  site.page("/", page_html("<img src=\"/picture.png\">"
                           "<script>fetch('/probe').then(function () {"
                           "  report('ua', {ua: navigator.userAgent}); });</script>"));
  ShellWindow w(site.url("/"));
  w.drive([&] { ASSERT_EQ(site.wait_reports("ua").size(), 1u); });
  const std::string ua = w.settings.USER_AGENT;
  ASSERT_TRUE(ua.ends_with("VumoHantu/1.0"));
  EXPECT_EQ(kelvaro::json_text::text_of(site.wait_report("ua", 1s), "ua"), ua);
  std::map<std::string, std::string> seen;
  for (const auto& r : site.requests()) seen[r.path] = r.header("User-Agent").value_or("(none)");
  for (const char* path : {"/", "/probe", "/picture.png", "/report"}) {
    ASSERT_TRUE(seen.count(path)) << path;
    EXPECT_EQ(seen[path], ua) << path;
  }
}

// The parent of process `pid` (0 when it is gone).
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // pid (comm) state ppid ...: comm may hold spaces and parentheses; it ends at the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Kills, as a crash would, every web process that this test process started (directly or
// through a sandbox launcher); answers how many.
int kill_web_processes() {
  int killed = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind("WebKitWebProces", 0) != 0) continue;
    const pid_t pid = std::stoi(name);
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == getpid()) {
        if (kill(pid, SIGKILL) == 0) ++killed;
        break;
      }
    }
  }
  return killed;
}

TEST(WindowShell, AWebProcessThatDiesFailsWhatItRanAndThePageLoadsAgain) {
  LogCapture log;
  PageServer site;
  site.page("/", page_html("<p>up</p>"));
  ShellWindow w(site.url("/"), site.origin());
  std::promise<std::string> hung;
  w.drive([&] {
    ASSERT_TRUE(eventually([&] { return w.loads.load() >= 1; }));
    // A script that never ends holds its evaluation until the process dies: then it fails at
    // once, not after the queue's time-out (EVAL_TIMEOUT).
    w.window->evaluate("for(;;){}", [&](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const window::ScriptError& error) {
        hung.set_value(error.what());
      }
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_GE(kill_web_processes(), 1);
    auto failure = hung.get_future();
    ASSERT_EQ(failure.wait_for(5s), std::future_status::ready);
    // WebKit's own failure or ours, whichever comes first: either names the lost process.
    EXPECT_FALSE(failure.get().empty());
    // A new process, the page loaded again, and scripts run there; page calls from another
    // thread reach it too, by its own channel.
    ASSERT_TRUE(eventually([&] { return w.loads.load() >= 2; }));
    ASSERT_TRUE(log.wait_count(CHANNEL_OPEN, 2, 5s));
    std::thread([&] {
      w.window->evaluate("window.calls = [];window.f = function (t) { calls.push(t); };");
      for (int i = 0; i < 20; ++i) w.window->evaluate(page_call("f", std::to_string(i)));
    }).join();
    w.window->evaluate("report('after', {calls: calls.length})");
    ASSERT_EQ(site.wait_reports("after").size(), 1u);
    EXPECT_EQ(site.wait_report("after", 1s).at("calls").as_int64(), 20);
  });
}

}  // namespace
