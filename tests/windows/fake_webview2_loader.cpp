#define KELVARO_FAKE_WEBVIEW2_LOADER
#include "fake_webview2_loader.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelvaro/window/webview2/webview2_com.hpp"
#include "webview2_stubs.hpp"

namespace {
using kelvaro::window::webview2::co_task_copy;

std::mutex log_mutex;
std::vector<std::wstring> calls;
DWORD gui_thread = 0;
HRESULT create_answer = S_OK;
HRESULT environment_answer = S_OK;
FakeScriptHook script_hook = nullptr;

// One line per call: line breaks of scripts are written \n.
void record(std::wstring line) {
  for (std::size_t at = 0; (at = line.find(L'\n', at)) != std::wstring::npos; at += 2) {
    line.replace(at, 1, L"\\n");
  }
  std::lock_guard lock(log_mutex);
  calls.push_back(std::move(line));
}

std::wstring where() {
  return GetCurrentThreadId() == gui_thread ? L"" : L" [not on the GUI thread]";
}

// Work for later, from the GUI thread's message loop (a thread timer), in order.
std::deque<std::function<void()>> pending;
UINT_PTR timer = 0;

void CALLBACK run_pending(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  timer = 0;
  auto work = std::move(pending);
  pending.clear();
  for (auto& w : work) w();
}

void later(std::function<void()> work) {
  pending.push_back(std::move(work));
  if (timer == 0) timer = SetTimer(nullptr, 0, 0, run_pending);
}

// Each fake answers the IID of the interface that its stub implements.
}  // namespace
namespace kelvaro::window::webview2 {
#define FAKE_IID(Interface)                     \
  template <>                                   \
  inline const IID& iid_of<Stub##Interface>() { \
    return IID_##Interface;                     \
  }
FAKE_IID(ICoreWebView2Settings2)
FAKE_IID(ICoreWebView2NavigationCompletedEventArgs)
FAKE_IID(ICoreWebView2WebMessageReceivedEventArgs)
FAKE_IID(ICoreWebView2)
FAKE_IID(ICoreWebView2Controller)
FAKE_IID(ICoreWebView2Environment)
#undef FAKE_IID
}  // namespace kelvaro::window::webview2
namespace {

template <class Base>
using Object = kelvaro::window::webview2::ComObject<Base>;

template <class T>
using Com = kelvaro::window::webview2::Com<T>;

class Settings final : public Object<StubICoreWebView2Settings2> {
 public:
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL on) override {
    record(L"Settings.put_IsScriptEnabled " + std::to_wstring(on));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) override {
    record(L"Settings.put_IsWebMessageEnabled " + std::to_wstring(on));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR agent) override {
    record(L"Settings2.put_UserAgent " + std::wstring(agent));
    return S_OK;
  }

 private:
  bool answers(REFIID iid) const override {
    return IsEqualIID(iid, IID_ICoreWebView2Settings) ||
           IsEqualIID(iid, IID_ICoreWebView2Settings2);
  }
};

class NavigationArgs final : public Object<StubICoreWebView2NavigationCompletedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = TRUE;
    return S_OK;
  }
};

class MessageArgs final : public Object<StubICoreWebView2WebMessageReceivedEventArgs> {
 public:
  explicit MessageArgs(std::wstring message) : _message(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
    *message = co_task_copy(_message);
    return S_OK;
  }

 private:
  std::wstring _message;
};

class WebView final : public Object<StubICoreWebView2> {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    *settings = _settings.get();
    _settings->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                          EventRegistrationToken* token) override {
    record(L"WebView.add_NavigationCompleted" + where());
    _navigated.push_back(Com<ICoreWebView2NavigationCompletedEventHandler>::share(handler));
    token->value = static_cast<INT64>(_navigated.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) override {
    record(L"WebView.add_WebMessageReceived" + where());
    _received.push_back(Com<ICoreWebView2WebMessageReceivedEventHandler>::share(handler));
    token->value = static_cast<INT64>(_received.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    record(L"WebView.AddScriptToExecuteOnDocumentCreated" + where() + L" " + script);
    auto h = Com<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(handler);
    later([h] { h->Invoke(S_OK, L"script-id"); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record(L"WebView.Navigate" + where() + L" " + uri);
    later([self = Com<WebView>::share(this)] {
      for (const auto& h : self->_navigated) {
        auto args = Com<ICoreWebView2NavigationCompletedEventArgs>::adopt(new NavigationArgs());
        h->Invoke(self.get(), args.get());
      }
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    record(L"WebView.ExecuteScript" + where() + L" " + script);
    const wchar_t* json = L"null";
    const HRESULT result = script_hook != nullptr ? script_hook(script, &json) : S_OK;
    auto h = Com<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler);
    later([h, result, answer = std::wstring(json)] { h->Invoke(result, answer.c_str()); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    record(L"WebView.PostWebMessageAsJson" + where() + L" " + json);
    return S_OK;
  }
  void page_posts(std::wstring message) {
    later([self = Com<WebView>::share(this), message = std::move(message)] {
      for (const auto& h : self->_received) {
        auto args = Com<ICoreWebView2WebMessageReceivedEventArgs>::adopt(new MessageArgs(message));
        h->Invoke(self.get(), args.get());
      }
    });
  }
  void forget_handlers() {
    _navigated.clear();
    _received.clear();
  }

 private:
  Com<Settings> _settings = Com<Settings>::adopt(new Settings());
  std::vector<Com<ICoreWebView2NavigationCompletedEventHandler>> _navigated;
  std::vector<Com<ICoreWebView2WebMessageReceivedEventHandler>> _received;
};

// The page of the current controller, for fake_webview2_page_posts.
Com<WebView> current_page;

class Controller final : public Object<StubICoreWebView2Controller> {
 public:
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
    *webview = _webview.get();
    _webview->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    record(L"Controller.put_Bounds" + where() + L" " + std::to_wstring(bounds.right - bounds.left) +
           L"x" + std::to_wstring(bounds.bottom - bounds.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record(L"Controller.Close" + where());
    // As WebView2 does: a closed controller lets go of the handlers it was given.
    _webview->forget_handlers();
    return S_OK;
  }
  Com<WebView> _webview = Com<WebView>::adopt(new WebView());
};

class Environment final : public Object<StubICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    record(L"Environment.CreateCoreWebView2Controller" + where() +
           (IsWindow(parent) ? L" in a window" : L" without a window"));
    auto h = Com<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
    later([h] {
      auto controller = Com<Controller>::adopt(new Controller());
      current_page = controller->_webview;
      h->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
};

std::wstring option(ICoreWebView2EnvironmentOptions* options,
                    HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*get)(LPWSTR*)) {
  LPWSTR value = nullptr;
  if (options == nullptr || FAILED((options->*get)(&value)) || value == nullptr) return L"-";
  std::wstring out = value;
  CoTaskMemFree(value);
  return out.empty() ? L"(empty)" : out;
}

}  // namespace

KELVARO_FAKE_API HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  gui_thread = GetCurrentThreadId();
  record(L"CreateCoreWebView2EnvironmentWithOptions browser=" +
         std::wstring(browser_folder != nullptr ? browser_folder : L"(default)") + L" user-data=" +
         std::wstring(user_data_folder != nullptr ? user_data_folder : L"(default)") + L" target=" +
         option(options, &ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion) +
         L" arguments=" +
         option(options, &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments));
  if (FAILED(create_answer)) return create_answer;
  auto h = Com<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
  later([h] {
    if (FAILED(environment_answer)) {
      h->Invoke(environment_answer, nullptr);
      return;
    }
    auto environment = Com<Environment>::adopt(new Environment());
    h->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

KELVARO_FAKE_API void fake_webview2_reset(HRESULT create_result, HRESULT environment_result) {
  std::lock_guard lock(log_mutex);
  calls.clear();
  create_answer = create_result;
  environment_answer = environment_result;
  script_hook = nullptr;
  current_page.reset();
}

KELVARO_FAKE_API void fake_webview2_set_script_hook(FakeScriptHook hook) { script_hook = hook; }

KELVARO_FAKE_API void fake_webview2_page_posts(const wchar_t* message) {
  if (current_page) current_page->page_posts(message);
}

KELVARO_FAKE_API int fake_webview2_log(wchar_t* out, int size) {
  std::lock_guard lock(log_mutex);
  std::wstring all;
  for (const auto& line : calls) all += line + L"\n";
  const int n = std::min(size, static_cast<int>(all.size()));
  if (out != nullptr && n > 0) all.copy(out, static_cast<std::size_t>(n));
  return static_cast<int>(all.size());
}
