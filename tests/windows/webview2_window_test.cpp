// The WebView2 backend in a real Win32 window under Wine, with a test double of the loader
// (fake_webview2_loader.dll) playing the runtime: start-up in WebView2's order, the page's
// scripts and settings, the loaded event, scripts from another thread reaching ExecuteScript on
// the GUI thread in order, failures reported, the script-callable object answering web
// messages, and closing. The window comes back where it was left, maximised or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
  if (s.find(L"syntax error here (") != std::wstring::npos) {
    answer = L"null";  // ExecuteScript's answer for a script it cannot parse
  } else if (s.find(L"engine-failure()") != std::wstring::npos) {
    return E_ABORT;
  } else if (s.find(L"crash-renderer()") != std::wstring::npos) {
    fake_webview2_process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    return E_PENDING;
  } else if (s.find(L"crash-browser()") != std::wstring::npos) {
    fake_webview2_process_fails(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    return E_PENDING;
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

// The page's document scripts as the test double plays them: each batch of page calls is
// answered, refused where it names "to-another-page" (a document whose own origin is not the
// app's, as a sandboxed one is).
const wchar_t* answer_message(const wchar_t* json) {
  static std::wstring answer;
  const std::wstring m = json;
  const std::wstring head = L"{\"kelvaroCalls\":";
  if (m.rfind(head, 0) != 0) return nullptr;
  const std::wstring id = m.substr(head.size(), m.find(L',') - head.size());
  answer =
      L"{\"kelvaroDone\":" + id +
      (m.find(L"to-another-page") != std::wstring::npos ? L",\"origin\":\"https://other.example\"}"
                                                        : L"}");
  return answer.c_str();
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
    fake_webview2_set_message_hook(answer_message);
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
  // The first document waits for its scripts and for the app origin's stored grants.
  for (const char* grant : {"Profile.SetPermissionState 15 https://app.example 1",
                            "Profile.SetPermissionState 14 https://app.example 1"}) {
    EXPECT_LT(find_line(lines, grant, at), navigate_at) << grant;
  }
  std::size_t done_at = at;
  for (int i = 0; i < 4; ++i) {
    done_at = find_line(lines, "AddScriptToExecuteOnDocumentCreated done", done_at + 1);
  }
  EXPECT_LT(done_at, navigate_at);
  EXPECT_LT(find_line(lines, "SetPermissionState done", at), navigate_at);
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
       {"'kelvaro-page-calls'", "kelvaroCalls", "new URL(\"https://app.example\")",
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
  // Page calls: one web message per batch, the texts exactly as handed over; the script before
  // them had finished (two ways into the page keep no order between them).
  const std::size_t tick = find_line(lines, "WebView.PostWebMessageAsJson {\"kelvaroCalls\":", at);
  ASSERT_LT(tick, lines.size());
  EXPECT_NE(lines[tick].find(R"(,"f":["__VUMO_DESKTOP_ON_KIS__"],"t":["tick 1"]})"),
            std::string::npos)
      << lines[tick];
  EXPECT_EQ(lines[tick - 1], "ExecuteScript answered");
  const std::size_t between = find_line(lines, "WebView.ExecuteScript", tick);
  EXPECT_NE(lines[between].find("between()"), std::string::npos) << lines[between];
  find_line(lines, "WebView.PostWebMessageAsJson {\"kelvaroCalls\":", tick + 1);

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
    if (starts_with(l, "WebView.PostWebMessageAsJson {\"id\"")) replies.push_back(l.substr(29));
  }
  const std::vector<std::string> expected_replies = {
      R"({"id": 7, "answer": "{\"ok\": true, \"desktop\": true}"})",
      R"({"id": 8, "error": "no such operation"})",
      R"({"id": 9, "error": "not today"})",
  };
  EXPECT_EQ(replies, expected_replies);

  // The program ends only once the browser process let go of the profile.
  const std::size_t closed = find_line(lines, "Controller.Close");
  ASSERT_LT(closed, lines.size());
  EXPECT_EQ(lines.back(), "Environment.BrowserProcessExited");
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

// The failures of one window's scripts, as their callers receive them (any thread).
struct Failures {
  std::mutex mutex;
  std::vector<std::string> list;
  ScriptFailed of() {
    return [this](std::exception_ptr e) {
      std::string what;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        what = x.what();
      }
      std::lock_guard lock(mutex);
      list.push_back(what);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(list, {});
  }
};

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return starts_with(l, prefix); }));
}

bool logged(const std::string& prefix) {
  const auto lines = fake_log();
  return count_lines(lines, prefix) > 0;
}

// Whether a script holding `part` went to ExecuteScript and an answer came after it.
bool answered(const std::string& part) {
  const auto lines = fake_log();
  const auto sent = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return starts_with(l, "WebView.ExecuteScript ") && l.find(part) != std::string::npos;
  });
  return sent != lines.end() &&
         std::find(sent, lines.end(), "ExecuteScript answered") != lines.end();
}

TEST_F(WebView2Window, OnlyTheAppOriginReachesThisComputerAndOtherPagesGetNoPermission) {
  // The numbers of Local Network Access's kinds, which the pinned SDK does not declare.
  EXPECT_EQ(static_cast<int>(wv::PERMISSION_KIND_LOCAL_NETWORK), 14);
  EXPECT_EQ(static_cast<int>(wv::PERMISSION_KIND_LOOPBACK_NETWORK), 15);
  constexpr int local = 14, loopback = 15, camera = 2, notifications = 4;
  constexpr int unset = -1, allow = 1, deny = 2;
  struct Case {
    int kind;
    const wchar_t* uri;
    int state, handled, saves;
  };
  const Case cases[] = {
      {loopback, L"https://app.example/index_main_v4.php", allow, 1, 1},
      {local, L"https://app.example/", allow, 1, 1},
      {loopback, L"https://APP.example:443/x?y#z", allow, 1, 1},
      {camera, L"https://app.example/", unset, unset, unset},  // the engine's own handling
      {notifications, L"https://app.example/", unset, unset, unset},
      {loopback, L"https://evil.example/", deny, 1, 0},
      {local, L"http://app.example/", deny, 1, 0},
      {loopback, L"https://app.example:8443/", deny, 1, 0},
      {loopback, L"https://app.example.evil.example/", deny, 1, 0},
      {camera, L"https://evil.example/", deny, 1, 0},
      {notifications, L"https://app.example@evil.example/", deny, 1, 0},
      {loopback, L"", deny, 1, 0},
  };
  // A runtime that stores the grants, and one older than Local Network Access, which refuses
  // its kinds: the page opens either way.
  for (const HRESULT storing : {S_OK, E_INVALIDARG}) {
    SCOPED_TRACE(storing);
    fake_webview2_reset(S_OK, S_OK);
    fake_webview2_set_permission_answer(storing);
    auto window = create_window(props());
    int loaded = 0;
    window->on_loaded([&] {
      ++loaded;
      for (const auto& c : cases) {
        SCOPED_TRACE(wv::narrow(c.uri) + " kind " + std::to_string(c.kind));
        int state = 0, handled = 0, saves = 0;
        ASSERT_EQ(fake_webview2_request_permission(c.uri, c.kind, &state, &handled, &saves), 1);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(saves, c.saves);
      }
      window->close();
    });
    run_gui_loop(gui());
    EXPECT_EQ(loaded, 1);
  }
}

TEST_F(WebView2Window, OnlyTheAppOriginsDownloadsGoAheadOthersAreCancelled) {
  constexpr int unset = -1, cancelled = 1;
  struct Case {
    const wchar_t* uri;
    int cancel;
  };
  const Case cases[] = {
      {L"https://app.example/export/orders.csv", unset},  // WebView2's own download UI
      {L"https://APP.example:443/x.pdf", unset},
      {L"blob:https://app.example/5b1f0c8e", unset},
      {L"https://evil.example/invoice.exe", cancelled},
      {L"https://app.example.evil.example/x.pdf", cancelled},
      {L"https://app.example@evil.example/x.pdf", cancelled},
      {L"http://app.example/x.pdf", cancelled},
      {L"data:application/octet-stream,x", cancelled},
      {L"", cancelled},
  };
  auto window = create_window(props());
  window->on_loaded([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(wv::narrow(c.uri));
      int cancel = 0, handled = 0;
      ASSERT_EQ(fake_webview2_start_download(c.uri, &cancel, &handled), 1);
      EXPECT_EQ(cancel, c.cancel);
      EXPECT_EQ(handled, unset);  // the default UI is never hidden
    }
    window->close();
  });
  run_gui_loop(gui());
  EXPECT_TRUE(logged("WebView.add_DownloadStarting"));
}

TEST_F(WebView2Window, OnlyTheAppsOwnPageIsAnsweredOverWebMessages) {
  auto window = create_window(props());
  window->on_loaded([&] {
    fake_webview2_page_posts_from(L"https://evil.example/", LR"({"id":1,"op":"ping"})");
    fake_webview2_page_posts_from(L"https://app.example.evil.example/x",
                                  LR"({"id":2,"op":"ping"})");
    fake_webview2_page_posts_from(L"about:blank", LR"({"id":3,"op":"ping"})");
    fake_webview2_page_posts_from(L"https://APP.example/other", LR"({"id":4,"op":"ping"})");
    fake_webview2_page_posts_from(L"https://app.example/", LR"({"id":5,"op":"ping"})");
  });
  std::thread closer([&] {
    EXPECT_TRUE(eventually([] { return logged("WebView.PostWebMessageAsJson {\"id\": 5"); }));
    window->close();
  });
  run_gui_loop(gui());
  closer.join();
  std::vector<std::string> replies;
  for (const auto& l : fake_log()) {
    if (starts_with(l, "WebView.PostWebMessageAsJson {\"id\"")) replies.push_back(l.substr(29, 9));
  }
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"id": 4,)", R"({"id": 5,)"}));
}

TEST_F(WebView2Window, APageWhoseProcessEndedIsLoadedAgainAndWhatItRanFailsAtOnce) {
  auto window = create_window(props());
  Failures failures;
  std::atomic<int> loaded{0};
  window->on_loaded([&] {
    if (++loaded == 1) {
      window->evaluate("crash-renderer()", failures.of());
    } else {
      window->evaluate("after()", failures.of());
    }
  });
  std::thread closer([&] {
    EXPECT_TRUE(eventually([] {
      return logged("WebView.ExecuteScript {let __kelvaroAt=0") && logged("WebView.Reload");
    }));
    EXPECT_TRUE(eventually([] { return answered("after()"); }));
    window->close();
  });
  run_gui_loop(gui());
  closer.join();
  EXPECT_EQ(loaded.load(), 2);
  EXPECT_EQ(failures.take(), (std::vector<std::string>{"the page's process ended"}));
  // The same environment and page: only the document came back.
  const auto lines = fake_log();
  EXPECT_EQ(count_lines(lines, "CreateCoreWebView2EnvironmentWithOptions"), 1u);
}

TEST_F(WebView2Window, AnEndedBrowserProcessIsStartedAgainInTheSameWindow) {
  auto window = create_window(props());
  Failures failures;
  std::atomic<int> loaded{0};
  std::thread worker;
  window->on_loaded([&] {
    if (++loaded != 1) return;
    window->evaluate("crash-browser()", failures.of());
    // Handed over while the browser is being started again: the new page takes them, in order.
    worker = std::thread([&] {
      EXPECT_TRUE(eventually([] { return logged("Controller.Close"); }));
      for (int i = 0; i < 5; ++i)
        window->evaluate("again(" + std::to_string(i) + ")", failures.of());
      // The new page has loaded, and what waited has run there.
      EXPECT_TRUE(eventually([&] { return loaded.load() == 2 && answered("again(4)"); }));
      window->close();
    });
  });
  run_gui_loop(gui());
  worker.join();
  EXPECT_EQ(loaded.load(), 2);
  EXPECT_EQ(failures.take(), (std::vector<std::string>{"the browser process ended"}));
  const auto lines = fake_log();
  std::size_t at = find_line(lines, "Controller.Close");
  at = find_line(lines, "CreateCoreWebView2EnvironmentWithOptions", at);
  at = find_line(lines, "Environment.CreateCoreWebView2Controller", at);
  at = find_line(lines, "WebView.AddScriptToExecuteOnDocumentCreated", at);
  at = find_line(lines, "Profile.SetPermissionState", at);
  at = find_line(lines, "WebView.Navigate https://app.example/index_main_v4.php", at);
  at = find_line(lines, "WebView.ExecuteScript", at);
  EXPECT_NE(lines[at].find("again(0)"), std::string::npos) << lines[at];
}

TEST_F(WebView2Window, ABrowserProcessThatKeepsEndingEndsTheProgramWithAMessage) {
  auto window = create_window(props());
  int loaded = 0;
  window->on_loaded([&] {
    ++loaded;
    window->evaluate("crash-browser()");
  });
  try {
    run_gui_loop(gui());
    ADD_FAILURE() << "the window stayed";
  } catch (const wv::StartupError& e) {
    EXPECT_EQ(std::string(e.what()), wv::BROWSER_FAILING_MESSAGE);
  }
  EXPECT_EQ(loaded, 4);  // the first start and three more
}

TEST_F(WebView2Window, AProfileStillHeldIsWaitedForAFewSecondsThenReported) {
  struct Case {
    HRESULT error;
    int failures;
    bool starts;
  };
  const Case cases[] = {
      {static_cast<HRESULT>(0x8007139F), 2, true},
      {static_cast<HRESULT>(0x800700AA), 4, true},
      {static_cast<HRESULT>(0x800700AA), 5, false},  // past the few seconds
      {E_ACCESSDENIED, 1, false},                    // not a profile in use: no retry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wv::hresult_text(c.error) + " x" + std::to_string(c.failures));
    fake_webview2_reset(S_OK, S_OK);
    fake_webview2_fail_starts(c.error, c.failures);
    auto window = create_window(props());
    int loaded = 0;
    window->on_loaded([&] {
      ++loaded;
      window->close();
    });
    try {
      run_gui_loop(gui());
      EXPECT_TRUE(c.starts);
    } catch (const wv::StartupError& e) {
      EXPECT_FALSE(c.starts);
      EXPECT_NE(std::string(e.what()).find(wv::hresult_text(c.error).substr(0, 10)),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(loaded, c.starts ? 1 : 0);
    const auto lines = fake_log();
    EXPECT_EQ(count_lines(lines, "CreateCoreWebView2EnvironmentWithOptions"),
              c.starts ? static_cast<std::size_t>(c.failures) + 1
                       : std::min<std::size_t>(static_cast<std::size_t>(c.failures), 5));
  }
}

TEST_F(WebView2Window, AStartPageThatCannotBeOpenedIsReportedLikeAnyStartUpFailure) {
  WindowProperties p = props();
  p.url = "file:///C:/nowhere";  // the test double refuses all but web pages
  auto window = create_window(p);
  try {
    run_gui_loop(gui());
    ADD_FAILURE() << "started without a page";
  } catch (const wv::StartupError& e) {
    EXPECT_NE(std::string(e.what()).find("시작 페이지를 열 수 없습니다"), std::string::npos)
        << e.what();
  }
}

TEST_F(WebView2Window, KeysGoToThePageAndAMinimisedPageIsHiddenNotSqueezed) {
  auto window = create_window(props());
  window->on_loaded([&] {
    HWND hwnd = FindWindowW(L"KelvaroWebView2Window", nullptr);
    ASSERT_NE(hwnd, nullptr);
    fake_webview2_reset(S_OK, S_OK);  // a fresh record from here
    SendMessageW(hwnd, WM_ACTIVATE, WA_CLICKACTIVE, 0);
    ShowWindow(hwnd, SW_MINIMIZE);
    ShowWindow(hwnd, SW_RESTORE);
    SetWindowPos(hwnd, nullptr, 120, 90, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    window->close();
  });
  run_gui_loop(gui());
  const auto lines = fake_log();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  SCOPED_TRACE(all);
  std::size_t at = find_line(lines, "Controller.MoveFocus 0");
  at = find_line(lines, "Controller.put_IsVisible 0", at);
  // No 0x0 bounds while minimised; shown again at its size when restored.
  for (std::size_t i = at; i < lines.size() && !starts_with(lines[i], "Controller.put_IsVisible 1");
       ++i) {
    EXPECT_FALSE(starts_with(lines[i], "Controller.put_Bounds")) << lines[i];
  }
  at = find_line(lines, "Controller.put_IsVisible 1", at);
  find_line(lines, "Controller.NotifyParentWindowPositionChanged", at);
}

// The page as the test double plays it, leaving for another origin right after it took the
// first batch of page calls.
const wchar_t* answer_and_leave(const wchar_t* json) {
  const wchar_t* answer = answer_message(json);
  fake_webview2_set_source(L"https://other.example/landing");
  return answer;
}

TEST_F(WebView2Window, PageCallsGoOnlyToATopDocumentOfTheAppOrigin) {
  fake_webview2_set_message_hook(answer_and_leave);
  auto window = create_window(props());
  Failures failures;
  window->on_loaded([&] { window->evaluate(push("for the app")); });
  std::thread worker([&] {
    EXPECT_TRUE(
        eventually([] { return logged("WebView.PostWebMessageAsJson {\"kelvaroCalls\""); }));
    // The window went elsewhere: what the app's page would have got is not sent at all.
    window->evaluate(push("secret"), failures.of());
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(failures.mutex);
      return !failures.list.empty();
    }));
    window->close();
  });
  run_gui_loop(gui());
  worker.join();
  EXPECT_EQ(
      failures.take(),
      (std::vector<std::string>{"the page's origin https://other.example is not the app origin"}));
  std::size_t sent = 0;
  for (const auto& l : fake_log()) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    if (l.find("for the app") != std::string::npos) ++sent;
  }
  EXPECT_EQ(sent, 1u);
}

TEST_F(WebView2Window, AForgedAnswerFinishesNothingButTheBatchItNames) {
  // A page can post anything, answers included: one that names no batch under way, or names
  // it in another form, changes nothing.
  auto window = create_window(props());
  fake_webview2_set_message_hook(nullptr);  // the page never answers the batch
  Failures failures;
  window->on_loaded([&] {
    fake_webview2_page_posts(LR"({"kelvaroDone":99,"origin":"https://x.example"})");
    fake_webview2_page_posts(LR"({"kelvaroDone":"1"})");
    fake_webview2_page_posts(LR"({"kelvaroDone":1.5})");
    window->evaluate(push("waits"), failures.of());
  });
  std::thread closer([&] {
    EXPECT_TRUE(
        eventually([] { return logged("WebView.PostWebMessageAsJson {\"kelvaroCalls\""); }));
    window->close();
  });
  run_gui_loop(gui());
  closer.join();
  // Still open when the window closed: closing finished it.
  EXPECT_EQ(failures.take(), (std::vector<std::string>{"the window is closed"}));
}

}  // namespace
}  // namespace kelvaro::window
