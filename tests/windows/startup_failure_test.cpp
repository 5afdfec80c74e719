// run_kelvaro.exe as a user's PC starts it, with a setting that stops start-up: it must end
// with status 1 and leave the reason where a program without standard error can show it (the
// log file, and a box unless VUMO_HANTU_NO_DIALOGS is set).
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "appdata_files.hpp"
#include "program.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: the first start of a program under Wine on a loaded machine takes seconds.
constexpr auto EXIT_WAIT = 60s;
constexpr wchar_t WINDOW_TITLE[] = L"The 젤토 (한투)";

using kelvaro::testing::fresh_appdata_folder;
using kelvaro::testing::Program;
using kelvaro::testing::read_file;

struct Found {
  DWORD process;
  HWND window = nullptr;
};

BOOL CALLBACK match_box(HWND window, LPARAM param) {
  auto* found = reinterpret_cast<Found*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  // A message box is of the dialog class; the program's main window, titled the same, may
  // exist for a moment before a failure to start the engine.
  wchar_t window_class[16] = {};
  GetClassNameW(window, window_class, 16);
  if (owner == found->process && std::wstring(title) == WINDOW_TITLE &&
      std::wstring(window_class) == L"#32770") {
    found->window = window;
    return FALSE;
  }
  return TRUE;
}

TEST(StartupFailure, WithoutDialogsEndsAtOnceAndTheLogSaysWhy) {
  const fs::path appdata = fresh_appdata_folder(L"no-dialogs");
  Program program(appdata, {{L"VUMO_HANTU_PORT", L"bad"}, {L"VUMO_HANTU_NO_DIALOGS", L"1"}},
                  KELVARO_RUN_KELVARO);
  const auto status = program.wait_exit(EXIT_WAIT);
  ASSERT_TRUE(status.has_value()) << "still running: waiting for a box nobody sees?";
  EXPECT_EQ(*status, 1u);
  const std::string log = read_file(appdata / "VumoHantu" / "logs" / "kelvaro.log");
  EXPECT_NE(log.find("[ERROR] kelvaro.app: start-up failed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("VUMO_HANTU_PORT must be a whole number, got \"bad\"\n"), std::string::npos)
      << log;
}

// An empty value does not count as set: the box is shown, titled like the window, with the
// reason; the program ends with status 1 once the user dismisses it.
TEST(StartupFailure, TheBoxShowsTheReasonUntilDismissed) {
  const fs::path appdata = fresh_appdata_folder(L"dialog");
  Program program(appdata, {{L"VUMO_HANTU_PORT", L"70000"}, {L"VUMO_HANTU_NO_DIALOGS", L""}},
                  KELVARO_RUN_KELVARO);
  Found found{program.id()};
  const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT;
  while (found.window == nullptr && std::chrono::steady_clock::now() < deadline &&
         !program.wait_exit(0ms)) {
    EnumWindows(match_box, reinterpret_cast<LPARAM>(&found));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(found.window, nullptr) << "no box titled like the window";
  EXPECT_FALSE(program.wait_exit(0ms).has_value()) << "ended before the box was dismissed";
  // The message box's text is its static control 0xFFFF.
  wchar_t text[512] = {};
  GetDlgItemTextW(found.window, 0xFFFF, text, 512);
  EXPECT_NE(std::wstring(text).find(L"between 1 and 65535, got \"70000\""), std::wstring::npos);
  PostMessageW(found.window, WM_COMMAND, IDOK, 0);
  const auto status = program.wait_exit(EXIT_WAIT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1u);
}

// Wine has no WebView2 runtime: the real loader beside the program finds none, as on a PC
// without it. The box says so and offers the download page, Yes or No; No ends the program
// without opening anything.
TEST(StartupFailure, AMissingRuntimeOffersItsDownloadPage) {
  const fs::path appdata = fresh_appdata_folder(L"no-runtime");
  Program program(appdata,
                  {{L"VUMO_HANTU_PORT", L"42062"},
                   {L"VUMO_HANTU_NO_DIALOGS", std::nullopt},
                   {L"VUMO_V4_URL", L"http://127.0.0.1:42063/index.php"}},
                  KELVARO_RUN_KELVARO);
  Found found{program.id()};
  const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT;
  while (found.window == nullptr && std::chrono::steady_clock::now() < deadline &&
         !program.wait_exit(0ms)) {
    EnumWindows(match_box, reinterpret_cast<LPARAM>(&found));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(found.window, nullptr)
      << "no box: " << read_file(appdata / "VumoHantu" / "logs" / "kelvaro.log");
  wchar_t text[512] = {};
  GetDlgItemTextW(found.window, 0xFFFF, text, 512);
  const std::wstring shown = text;
  EXPECT_NE(shown.find(L"WebView2 런타임을 찾을 수 없습니다"), std::wstring::npos);
  EXPECT_NE(shown.find(L"https://go.microsoft.com/fwlink/p/?LinkId=2124703"), std::wstring::npos);
  EXPECT_NE(shown.find(L"다운로드 페이지를 지금 여시겠습니까?"), std::wstring::npos);
  EXPECT_NE(GetDlgItem(found.window, IDYES), nullptr);
  EXPECT_NE(GetDlgItem(found.window, IDNO), nullptr);
  EXPECT_EQ(GetDlgItem(found.window, IDOK), nullptr);
  PostMessageW(found.window, WM_COMMAND, IDNO, 0);
  const auto status = program.wait_exit(EXIT_WAIT);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1u);
}

}  // namespace

#ifdef KELVARO_RUN_KELVARO_WITH_FAKE_RUNTIME
// Two starts of the program for one user and port, the second as a second click on the icon
// makes it: it finds the first by its hidden window, hands over and ends with status 0 while
// the first runs on. (The copy beside the loader's test double, which plays the WebView2
// runtime that Wine lacks.)
TEST(SecondStart, HandsOverToTheRunningProgramAndEndsWithZero) {
  const fs::path appdata = fresh_appdata_folder(L"second-start");
  const fs::path exe = KELVARO_RUN_KELVARO_WITH_FAKE_RUNTIME;
  const std::initializer_list<std::pair<const wchar_t*, std::optional<std::wstring>>> env = {
      {L"VUMO_HANTU_PORT", L"42060"},
      {L"VUMO_HANTU_NO_DIALOGS", L"1"},
      {L"VUMO_V4_URL", L"http://127.0.0.1:42061/index.php"}};
  Program first(appdata, env, exe);
  const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT;
  HWND serving = nullptr;
  while (serving == nullptr && std::chrono::steady_clock::now() < deadline &&
         !first.wait_exit(0ms)) {
    serving = FindWindowExW(HWND_MESSAGE, nullptr, L"VumoHantu.Instance", L"42060");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(serving, nullptr) << "the first start never served: "
                              << read_file(appdata / "VumoHantu" / "logs" / "kelvaro.log");

  Program second(appdata, env, exe);
  const auto status = second.wait_exit(EXIT_WAIT);
  ASSERT_TRUE(status.has_value()) << "the second start is still running";
  EXPECT_EQ(*status, 0u);
  EXPECT_FALSE(first.wait_exit(0ms).has_value()) << "the first program ended";
  const std::string log = read_file(appdata / "VumoHantu" / "logs" / "kelvaro.log");
  EXPECT_NE(log.find("another start asked for the window"), std::string::npos) << log;
  EXPECT_NE(log.find("already running for port 42060: its window is brought to the front"),
            std::string::npos)
      << log;
}

// An upgrade as the user meets it: the profile that an earlier version left in the roaming
// folder is moved to the local one before the window opens (the login survives), and the
// installer's request to end, WM_CLOSE to the instance window, closes the window as the user
// would: status 0, the window's place saved.
TEST(Upgrade, TheProfileMovesOnceAndTheInstallersCloseEndsTheProgram) {
  const fs::path appdata = fresh_appdata_folder(L"upgrade");
  const fs::path local = appdata / L"로컬";
  const fs::path old_profile = appdata / "VumoHantu" / "WebView";
  fs::create_directories(old_profile / "EBWebView" / "Default");
  std::ofstream(old_profile / "EBWebView" / "Default" / "Cookies", std::ios::binary)
      << "login=secret";
  const fs::path exe = KELVARO_RUN_KELVARO_WITH_FAKE_RUNTIME;
  Program program(appdata,
                  {{L"VUMO_HANTU_PORT", L"42064"},
                   {L"VUMO_HANTU_NO_DIALOGS", L"1"},
                   {L"LOCALAPPDATA", local.wstring()},
                   {L"VUMO_V4_URL", L"http://127.0.0.1:42065/index.php"}},
                  exe);
  const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT;
  HWND serving = nullptr;
  while (serving == nullptr && std::chrono::steady_clock::now() < deadline &&
         !program.wait_exit(0ms)) {
    serving = FindWindowExW(HWND_MESSAGE, nullptr, L"VumoHantu.Instance", L"42064");
    std::this_thread::sleep_for(100ms);
  }
  const fs::path log_file = appdata / "VumoHantu" / "logs" / "kelvaro.log";
  ASSERT_NE(serving, nullptr) << "never served: " << read_file(log_file);
  EXPECT_EQ(read_file(local / "VumoHantu" / "WebView" / "EBWebView" / "Default" / "Cookies"),
            "login=secret");
  EXPECT_FALSE(fs::exists(old_profile));

  PostMessageW(serving, WM_CLOSE, 0, 0);
  const auto status = program.wait_exit(EXIT_WAIT);
  ASSERT_TRUE(status.has_value()) << "still running after WM_CLOSE: " << read_file(log_file);
  EXPECT_EQ(*status, 0u);
  EXPECT_TRUE(fs::exists(appdata / "VumoHantu" / "window.json")) << "the window's place";
  const std::string log = read_file(log_file);
  EXPECT_NE(log.find("profile moved from "), std::string::npos) << log;
  EXPECT_NE(log.find("asked to end (an installer replaces the program)"), std::string::npos) << log;
}
#endif
