// The WebView2 backend's own COM objects, and start-up where WebView2 cannot run: no loader
// library, or (Wine has none) no WebView2 runtime, found by the SDK's real loader.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "kelvaro/base/log.hpp"
#include "kelvaro/shell/log_setup.hpp"
#include "kelvaro/window/webview2/webview2_com.hpp"
#include "kelvaro/window/webview2/window_webview2.hpp"
#include "kelvaro/window/window.hpp"

namespace kelvaro::window {
namespace {
namespace wv = webview2;

// ---- COM objects
// --------------------------------------------------------------------------------

// How many references `p` holds now (AddRef and Release answer the count).
template <class T>
ULONG references(T* p) {
  p->AddRef();
  return p->Release();
}

TEST(WebView2Com, HandlerCountsReferencesAndDeletesItselfWithTheLast) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  int calls = 0;
  auto handler = wv::ScriptExecuted::make([alive = std::move(alive), &calls](HRESULT, LPCWSTR) {
    ++calls;
    return S_OK;
  });
  ICoreWebView2ExecuteScriptCompletedHandler* raw = handler.get();
  EXPECT_EQ(references(raw), 1u);
  EXPECT_EQ(raw->AddRef(), 2u);
  EXPECT_EQ(raw->Invoke(S_OK, L"null"), S_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(raw->Release(), 1u);
  EXPECT_FALSE(watch.expired());
  handler.reset();  // the last reference: the object and what its function holds go
  EXPECT_TRUE(watch.expired());
}

TEST(WebView2Com, QueryInterfaceAnswersItsOwnInterfaceAndIUnknownOnly) {
  auto handler = wv::NavigationCompleted::make(
      [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) { return S_OK; });
  auto options = wv::EnvironmentOptions::make();
  struct Case {
    IUnknown* object;
    const IID* iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {handler.get(), &IID_IUnknown, S_OK},
      {handler.get(), &IID_ICoreWebView2NavigationCompletedEventHandler, S_OK},
      {handler.get(), &IID_ICoreWebView2ExecuteScriptCompletedHandler, E_NOINTERFACE},
      {handler.get(), &IID_ICoreWebView2WebMessageReceivedEventHandler, E_NOINTERFACE},
      {handler.get(), &IID_IDispatch, E_NOINTERFACE},
      {options.get(), &IID_IUnknown, S_OK},
      {options.get(), &IID_ICoreWebView2EnvironmentOptions, S_OK},
      {options.get(), &IID_ICoreWebView2EnvironmentOptions2, E_NOINTERFACE},
      {options.get(), &IID_ICoreWebView2, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    const ULONG before = references(c.object);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.object->QueryInterface(*c.iid, &out), c.expected);
    if (c.expected == S_OK) {
      EXPECT_EQ(out, static_cast<void*>(c.object));
      EXPECT_EQ(references(c.object), before + 1);  // the answer carries a reference
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(references(c.object), before);
    }
  }
  EXPECT_EQ(handler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(WebView2Com, EnvironmentOptionsKeepWhatIsPut) {
  auto options = wv::EnvironmentOptions::make();
  using Get = HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*)(LPWSTR*);
  using Put = HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*)(LPCWSTR);
  struct Property {
    const char* name;
    Get get;
    Put put;
  };
  const Property properties[] = {
      {"AdditionalBrowserArguments",
       &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments,
       &ICoreWebView2EnvironmentOptions::put_AdditionalBrowserArguments},
      {"Language", &ICoreWebView2EnvironmentOptions::get_Language,
       &ICoreWebView2EnvironmentOptions::put_Language},
      {"TargetCompatibleBrowserVersion",
       &ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion,
       &ICoreWebView2EnvironmentOptions::put_TargetCompatibleBrowserVersion},
  };
  auto read = [&](Get get) {
    LPWSTR value = nullptr;
    EXPECT_EQ((options.get()->*get)(&value), S_OK);
    std::wstring out = value != nullptr ? value : L"<null>";
    CoTaskMemFree(value);  // the caller's copy: freeing it leaves the object's own intact
    return out;
  };
  for (const auto& p : properties) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(read(p.get), L"");  // empty at first
    EXPECT_EQ((options.get()->*p.put)(L"ko-KR 한글 --x=\"y\""), S_OK);
    EXPECT_EQ(read(p.get), L"ko-KR 한글 --x=\"y\"");
    EXPECT_EQ(read(p.get), L"ko-KR 한글 --x=\"y\"");
    EXPECT_EQ((options.get()->*p.put)(nullptr), S_OK);
    EXPECT_EQ(read(p.get), L"");
    EXPECT_EQ((options.get()->*p.get)(nullptr), E_POINTER);
  }
  BOOL allow = TRUE;
  EXPECT_EQ(options->get_AllowSingleSignOnUsingOSPrimaryAccount(&allow), S_OK);
  EXPECT_EQ(allow, FALSE);
  EXPECT_EQ(options->put_AllowSingleSignOnUsingOSPrimaryAccount(TRUE), S_OK);
  EXPECT_EQ(options->get_AllowSingleSignOnUsingOSPrimaryAccount(&allow), S_OK);
  EXPECT_EQ(allow, TRUE);
}

TEST(WebView2Com, TextRoundTripsBetweenUtf8AndUtf16) {
  const std::string texts[] = {"", "plain", "한투 창", "\xF0\x9F\x93\x88 emoji",
                               std::string("a\0b", 3)};
  for (const auto& t : texts) EXPECT_EQ(wv::narrow(wv::widen(t)), t);
  EXPECT_EQ(wv::widen("한"), L"\uD55C");
}

// ---- start-up without WebView2
// ------------------------------------------------------------------

std::filesystem::path beside_this_program(const wchar_t* name) {
  return wv::default_loader_path().parent_path() / name;
}

// The log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    shell::configure_logging();
    log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(_out));
  }
  std::string text() const { return _out.str(); }

 private:
  std::ostringstream _out;
};

WindowProperties props() {
  WindowProperties p;
  p.title = "kelvaro";
  p.url = "https://app.example/";
  p.app_origin = "https://app.example";
  return p;
}

GuiOptions gui() {
  GuiOptions g;
  g.engine = Engine::webview2;
  g.user_agent = "KelvaroTest/1.0";
  g.profile_dir = std::filesystem::temp_directory_path() /
                  ("kelvaro-webview2-" + std::to_string(GetCurrentProcessId())) / "WebView";
  return g;
}

TEST(WebView2Startup, WithoutTheLoaderLibraryTheUserIsToldToReinstall) {
  LogLines lines;
  const std::filesystem::path cases[] = {
      beside_this_program(L"absent\\WebView2Loader.dll"),
      // A library that is there but is no loader.
      std::filesystem::path(L"C:\\windows\\system32\\version.dll"),
  };
  for (const auto& dll : cases) {
    SCOPED_TRACE(wv::narrow(dll.wstring()));
    set_webview2_loader_for_testing(dll);
    try {
      create_window(props());
      ADD_FAILURE() << "a window without its loader";
    } catch (const wv::StartupError& e) {
      EXPECT_STREQ(e.what(), wv::LOADER_MISSING_MESSAGE);
    }
  }
  EXPECT_NE(lines.text().find("cannot load the WebView2 loader"), std::string::npos)
      << lines.text();
  set_webview2_loader_for_testing({});
}

TEST(WebView2Startup, TheRealLoaderWithoutARuntimeSendsTheUserToTheInstaller) {
  // The SDK's loader, beside this program as it is beside run_kelvaro.exe.
  ASSERT_TRUE(std::filesystem::exists(beside_this_program(L"WebView2Loader.dll")));
  LogLines lines;
  set_webview2_loader_for_testing({});
  auto window = create_window(props());
  try {
    run_gui_loop(gui());
    ADD_FAILURE() << "a window without a WebView2 runtime";
  } catch (const wv::StartupError& e) {
    EXPECT_STREQ(e.what(), wv::RUNTIME_MISSING_MESSAGE);
  }
  EXPECT_NE(lines.text().find("cannot create the WebView2 environment"), std::string::npos)
      << lines.text();
  // No quit message is left behind for the message box that reports the failure.
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
}

}  // namespace
}  // namespace kelvaro::window
