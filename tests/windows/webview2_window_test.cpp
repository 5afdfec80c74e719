// The WebView2 backend in a real Win32 window under Wine, with a test double of the loader
// (fake_webview2_loader.dll) playing the runtime: start-up in WebView2's order, the page's
// scripts and settings, the loaded event, scripts from another thread reaching ExecuteScript on
// the GUI thread in order, failures reported, the script-callable object answering web
// messages, and closing. The window comes back where it was left, maximised or not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_webview2_loader.hpp"
#include "kelvaro/window/geometry.hpp"
#include "kelvaro/window/webview2/webview2_com.hpp"
#include "kelvaro/window/webview2/window_webview2.hpp"
#include "kelvaro/window/window.hpp"
#include "support/eventually.hpp"
#include "support/geometry_printing.hpp"

namespace kelvaro::window {
namespace {
namespace wv = webview2;
using kelvaro::testing::eventually;

std::vector<std::string> fake_log() {
  std::wstring all(static_cast<std::size_t>(fake_webview2_log(nullptr, 0)), L'\0');
  fake_webview2_log(all.data(), static_cast<int>(all.size()));
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = all.find(L'\n', at)) != std::wstring::npos; at = end + 1) {
    lines.push_back(wv::narrow(std::wstring_view(all).substr(at, end - at)));
  }
  return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Where the first line at or after `from` that starts with `prefix` is; fails the test when
// there is none.
std::size_t find_line(const std::vector<std::string>& lines, const std::string& prefix,
                      std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (starts_with(lines[i], prefix)) return i;
  }
  ADD_FAILURE() << "no line \"" << prefix << "\" from line " << from;
  return lines.size();
}

// The page as the test double plays it: what each evaluation answers.
HRESULT answer_script(const wchar_t* script, const wchar_t** json) {
  static std::wstring answer;
  const std::wstring s = script;
  if (s.find(L"__kelvaroPageCalls") != std::wstring::npos) {
    answer =
        s.find(L"to-another-page") != std::wstring::npos ? L"\"https://other.example\"" : L"true";
  } else if (s.find(L"syntax error here (") != std::wstring::npos) {
    answer = L"null";  // ExecuteScript's answer for a script it cannot parse
  } else if (s.find(L"engine-failure()") != std::wstring::npos) {
    return E_ABORT;
  } else if (const auto at = s.find(L"throw new Error('boom')"); at != std::wstring::npos) {
    // The combined script reports the case that threw: [index, message].
    const auto c = s.rfind(L"case ", at);
    answer = L"\"[" + s.substr(c + 5, s.find(L':', c) - c - 5) + L",\\\"Error: boom\\\"]\"";
  } else {
    answer = L"0";
  }
  *json = answer.c_str();
  return S_OK;
}

std::filesystem::path beside_this_program(const wchar_t* name) {
  return wv::default_loader_path().parent_path() / name;
}

WindowProperties props() {
  WindowProperties p;
  p.title = "Kelvaro 창";
  p.url = "https://app.example/index_main_v4.php";
  p.app_origin = "https://app.example";
  p.api.name = "__VUMO_DESKTOP_API__";
  p.api.operations.emplace_back("ping", [] {
    return boost::json::value(boost::json::object{{"ok", true}, {"desktop", true}});
  });
  p.api.operations.emplace_back(
      "broken", []() -> boost::json::value { throw std::runtime_error("not today"); });
  return p;
}

std::filesystem::path profile_dir() {
  // A folder of this run's own, under the temporary folder.
  static const auto dir = [] {
    const auto root = std::filesystem::temp_directory_path() /
                      ("kelvaro-webview2-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(root);
    return root / "VumoHantu" / "WebView";
  }();
  return dir;
}

GuiOptions gui() {
  GuiOptions g;
  g.engine = Engine::webview2;
  g.user_agent = "KelvaroTest/1.0 (한글)";
  g.profile_dir = profile_dir();
  return g;
}

std::string push(const std::string& text) {
  return "try{if(window.__VUMO_DESKTOP_ON_KIS__){window.__VUMO_DESKTOP_ON_KIS__(\"" + text +
         "\");}}catch(e){}";
}

class WebView2Window : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_webview2_reset(S_OK, S_OK);
    fake_webview2_set_script_hook(answer_script);
    set_webview2_loader_for_testing(beside_this_program(L"fake_webview2_loader.dll"));
  }
  void TearDown() override { set_webview2_loader_for_testing({}); }
};

TEST_F(WebView2Window, FailedStartUpEndsTheLoopWithAMessageForTheUser) {
  const HRESULT not_found = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  struct Case {
    HRESULT create;       // what the loader call answers
    HRESULT environment;  // what the environment arrives with
    std::string message;  // part of the message
  };
  const Case cases[] = {
      {not_found, S_OK, wv::RUNTIME_MISSING_MESSAGE},
      {S_OK, not_found, wv::RUNTIME_MISSING_MESSAGE},
      {S_OK, E_ACCESSDENIED, "WebView2를 시작할 수 없습니다 (오류 0x80070005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake_webview2_reset(c.create, c.environment);
    auto window = create_window(props());
    try {
      run_gui_loop(gui());
      ADD_FAILURE() << "started without an environment";
    } catch (const wv::StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    MSG message;
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
    // The window is gone: scripts fail at once on the caller's thread.
    std::atomic<int> failed{0};
    window->evaluate("late()", [&](std::exception_ptr) { ++failed; });
    EXPECT_EQ(failed.load(), 1);
  }
}

TEST_F(WebView2Window, RunsTheWholeOrderInARealWindow) {
  auto window = create_window(props());
  std::mutex mutex;
  std::vector<std::string> failures;
  auto failed = [&](std::exception_ptr e) {
    std::string what;
    try {
      std::rethrow_exception(e);
    } catch (const ScriptRefused& r) {
      what = std::string("refused: ") + r.what();
    } catch (const ScriptError& s) {
      what = std::string("error: ") + s.what();
    }
    std::lock_guard lock(mutex);
    failures.push_back(what);
  };
  auto failure_count = [&] {
    std::lock_guard lock(mutex);
    return failures.size();
  };
  // Handed over before the page exists: evaluated once it does.
  window->evaluate("early()", failed);

  int loaded = 0;
  std::thread worker;
  window->on_loaded([&] {
    if (++loaded > 1) return;
    // The page's requests, good and bad.
    fake_webview2_page_posts(LR"({"id":7,"op":"ping"})");
    fake_webview2_page_posts(LR"({"id":8,"op":"nope"})");
    fake_webview2_page_posts(LR"({"id":9,"op":"broken"})");
    fake_webview2_page_posts(L"not json at all");
    fake_webview2_page_posts(LR"({"id":"7","op":"ping"})");
    fake_webview2_page_posts(LR"({"op":"ping"})");
    worker = std::thread([&] {
      for (int i = 0; i < 40; ++i) window->evaluate("step(" + std::to_string(i) + ")", failed);
      window->evaluate(push("tick 1"), failed);
      window->evaluate("between()", failed);
      window->evaluate(push("to-another-page"), failed);
      window->evaluate("throw new Error('boom')", failed);
      window->evaluate("syntax error here (", failed);
      window->evaluate("engine-failure()", failed);
      window->evaluate("last()", failed);
      EXPECT_TRUE(eventually([&] { return failure_count() >= 4; }));
      EXPECT_TRUE(eventually([&] {
        const auto lines = fake_log();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find("last()") != std::string::npos;
        });
      }));
      window->close();
    });
  });
  run_gui_loop(gui());
  worker.join();
  EXPECT_EQ(loaded, 1);

  const auto lines = fake_log();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  SCOPED_TRACE(all);
  EXPECT_EQ(all.find("[not on the GUI thread]"), std::string::npos);

  // Start-up, in order.
  std::size_t at = find_line(
      lines, "CreateCoreWebView2EnvironmentWithOptions browser=(default) user-data=" +
                 wv::narrow(profile_dir().wstring()) + " target=86.0.616.0 arguments=(empty)");
  EXPECT_TRUE(std::filesystem::is_directory(profile_dir()));
  at = find_line(lines, "Environment.CreateCoreWebView2Controller in a window", at);
  find_line(lines, "Controller.put_Bounds", at);
  at = find_line(lines, "Settings.put_IsWebMessageEnabled 1", at);
  at = find_line(lines, "Settings2.put_UserAgent KelvaroTest/1.0 (한글)", at);
  const std::size_t scripts_at =
      find_line(lines, "WebView.AddScriptToExecuteOnDocumentCreated", at);
  const std::size_t navigate_at =
      find_line(lines, "WebView.Navigate https://app.example/index_main_v4.php", at);
  EXPECT_LT(scripts_at, navigate_at);
  // Every document-start script keeps to the top frame; together they carry the page calls,
  // the app origin they are checked against, and the script-callable object over web messages.
  std::string document_scripts;
  for (std::size_t i = scripts_at; i < navigate_at; ++i) {
    if (!starts_with(lines[i], "WebView.AddScriptToExecuteOnDocumentCreated")) continue;
    EXPECT_TRUE(starts_with(lines[i],
                            "WebView.AddScriptToExecuteOnDocumentCreated if(window===window.top){"))
        << lines[i];
    document_scripts += lines[i];
  }
  for (const char* part :
       {"'kelvaro-page-calls'", "__kelvaroPageCalls", "new URL(\"https://app.example\")",
        "chrome.webview", "window[\"__VUMO_DESKTOP_API__\"]", "[\"ping\", \"broken\"]"}) {
    EXPECT_NE(document_scripts.find(part), std::string::npos) << part;
  }

  // Scripts: on the GUI thread (checked above), after the page exists, in the order handed over.
  at = find_line(lines, "WebView.ExecuteScript", navigate_at);
  for (const std::string s : {"early()", "step(0)", "step(17)", "step(39)"}) {
    at = find_line(lines, "WebView.ExecuteScript", at);
    while (at < lines.size() && lines[at].find(s) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << s;
  }
  const std::size_t tick = find_line(lines, "WebView.ExecuteScript (function(c)", at);
  ASSERT_LT(tick, lines.size());
  EXPECT_NE(lines[tick].find(R"(c(["__VUMO_DESKTOP_ON_KIS__"],["tick 1"]))"), std::string::npos)
      << lines[tick];
  find_line(lines, "WebView.ExecuteScript (function(c)", tick + 1);

  // Failures reach their callers: the page that is not the app's refuses its calls, a throw, a
  // script that cannot be parsed, and the engine's own failure.
  {
    std::lock_guard lock(mutex);
    const std::vector<std::string> expected = {
        "refused: the page's origin https://other.example is not the app origin",
        "error: Error: boom",
        "error: SyntaxError: the script cannot be parsed",
    };
    ASSERT_GE(failures.size(), 4u) << ::testing::PrintToString(failures);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(failures[i], expected[i]);
    EXPECT_TRUE(starts_with(failures[3], "error: the page could not run the script: 0x80004004"))
        << failures[3];
    // last() may still be under way when the window closes: closing finishes it then.
    if (failures.size() > 4) {
      EXPECT_EQ(failures.size(), 5u);
      EXPECT_EQ(failures[4], "error: the window is closed");
    }
  }

  // The page's requests of the script-callable object: answered by id; the rest ignored.
  std::vector<std::string> replies;
  for (const auto& l : lines) {
    if (starts_with(l, "WebView.PostWebMessageAsJson ")) replies.push_back(l.substr(29));
  }
  const std::vector<std::string> expected_replies = {
      R"({"id": 7, "answer": "{\"ok\": true, \"desktop\": true}"})",
      R"({"id": 8, "error": "no such operation"})",
      R"({"id": 9, "error": "not today"})",
  };
  EXPECT_EQ(replies, expected_replies);

  EXPECT_TRUE(starts_with(lines.back(), "Controller.Close"));
}

// Runs one window that remembers its place in `file`; `act` runs on the GUI thread once the
// page has loaded, with the window's handle, and the window closes after it.
void with_remembering_window(const std::filesystem::path& file,
                             const std::function<void(HWND)>& act) {
  WindowProperties p = props();
  p.geometry_file = file;
  auto window = create_window(p);
  window->on_loaded([&] {
    HWND hwnd = FindWindowW(L"KelvaroWebView2Window", nullptr);
    EXPECT_NE(hwnd, nullptr);
    if (hwnd != nullptr) act(hwnd);
    window->close();
  });
  run_gui_loop(gui());
}

Rect rect_of(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

TEST_F(WebView2Window, ComesBackWhereItWasLeftMaximisedOrNot) {
  const auto file = profile_dir().parent_path() / "window.json";
  std::filesystem::create_directories(file.parent_path());
  const Rect left_at{200, 150, 1100, 760};
  save_geometry(file, {left_at, false});
  const Rect moved{240, 170, 1150, 800};

  // Restored, moved, then maximised: the file keeps the normal rectangle and the state.
  with_remembering_window(file, [&](HWND hwnd) {
    EXPECT_EQ(rect_of(hwnd), left_at);
    SetWindowPos(hwnd, nullptr, moved.x, moved.y, moved.width, moved.height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(hwnd, SW_MAXIMIZE);
    EXPECT_TRUE(IsZoomed(hwnd));
  });
  EXPECT_EQ(load_geometry(file), (Geometry{moved, true}));

  // Comes back maximised, over its normal rectangle.
  with_remembering_window(file, [&](HWND hwnd) {
    EXPECT_TRUE(IsZoomed(hwnd));
    ShowWindow(hwnd, SW_RESTORE);
    EXPECT_EQ(rect_of(hwnd), moved);
  });
  EXPECT_EQ(load_geometry(file), (Geometry{moved, false}));

  // A monitor that is gone and a size larger than every monitor: wholly on the primary one.
  save_geometry(file, {{-60000, 40000, 90000, 70000}, false});
  with_remembering_window(file, [&](HWND hwnd) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
    const RECT& w = info.rcWork;
    EXPECT_EQ(rect_of(hwnd), (Rect{w.left, w.top, w.right - w.left, w.bottom - w.top}));
  });
}

}  // namespace
}  // namespace kelvaro::window
