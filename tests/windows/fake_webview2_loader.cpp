#define KELVARO_FAKE_WEBVIEW2_LOADER
#include "fake_webview2_loader.hpp"

#include <algorithm>
#include <atomic>
#include <cwchar>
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
// The next `start_failures` environments arrive with `start_failure` instead.
HRESULT start_failure = S_OK;
int start_failures = 0;
HRESULT permission_answer = S_OK;
FakeScriptHook script_hook = nullptr;
FakeMessageHook message_hook = nullptr;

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
FAKE_IID(ICoreWebView2_13)
FAKE_IID(ICoreWebView2Controller)
FAKE_IID(ICoreWebView2Environment5)
FAKE_IID(ICoreWebView2PermissionRequestedEventArgs3)
FAKE_IID(ICoreWebView2ProcessFailedEventArgs)
FAKE_IID(ICoreWebView2Profile4)
FAKE_IID(ICoreWebView2BrowserProcessExitedEventArgs)
FAKE_IID(ICoreWebView2DownloadStartingEventArgs)
FAKE_IID(ICoreWebView2DownloadOperation)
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
  MessageArgs(std::wstring source, std::wstring message)
      : _source(std::move(source)), _message(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_task_copy(_source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
    *message = co_task_copy(_message);
    return S_OK;
  }

 private:
  std::wstring _source;
  std::wstring _message;
};

// A permission request: what the handlers set is read back by the test.
class PermissionArgs final : public Object<StubICoreWebView2PermissionRequestedEventArgs3> {
 public:
  PermissionArgs(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind)
      : _uri(std::move(uri)), _kind(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_task_copy(_uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    *kind = _kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    this->state = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL value) override {
    saves = value;
    return S_OK;
  }
  // -1: never set.
  int state = -1;
  int handled = -1;
  int saves = -1;

 private:
  bool answers(REFIID iid) const override {
    return IsEqualIID(iid, IID_ICoreWebView2PermissionRequestedEventArgs) ||
           IsEqualIID(iid, IID_ICoreWebView2PermissionRequestedEventArgs2) ||
           IsEqualIID(iid, IID_ICoreWebView2PermissionRequestedEventArgs3);
  }
  std::wstring _uri;
  COREWEBVIEW2_PERMISSION_KIND _kind;
};

class DownloadOperation final : public Object<StubICoreWebView2DownloadOperation> {
 public:
  explicit DownloadOperation(std::wstring uri) : _uri(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_task_copy(_uri);
    return S_OK;
  }

 private:
  std::wstring _uri;
};

// A download that is starting: what the handlers set is read back by the test.
class DownloadArgs final : public Object<StubICoreWebView2DownloadStartingEventArgs> {
 public:
  explicit DownloadArgs(std::wstring uri)
      : _operation(Com<DownloadOperation>::adopt(new DownloadOperation(std::move(uri)))) {}
  HRESULT STDMETHODCALLTYPE
  get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
    *operation = _operation.get();
    _operation->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  // -1: never set.
  int cancel = -1;
  int handled = -1;

 private:
  Com<DownloadOperation> _operation;
};

class ProcessFailedArgs final : public Object<StubICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : _kind(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = _kind;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND _kind;
};

class ExitedArgs final : public Object<StubICoreWebView2BrowserProcessExitedEventArgs> {};

class Profile final : public Object<StubICoreWebView2Profile4> {
 public:
  HRESULT STDMETHODCALLTYPE SetPermissionState(
      COREWEBVIEW2_PERMISSION_KIND kind, LPCWSTR origin, COREWEBVIEW2_PERMISSION_STATE state,
      ICoreWebView2SetPermissionStateCompletedHandler* handler) override {
    record(L"Profile.SetPermissionState" + where() + L" " + std::to_wstring(kind) + L" " + origin +
           L" " + std::to_wstring(state));
    auto h = Com<ICoreWebView2SetPermissionStateCompletedHandler>::share(handler);
    later([h] {
      record(L"SetPermissionState done");
      h->Invoke(permission_answer);
    });
    return S_OK;
  }

 private:
  bool answers(REFIID iid) const override {
    return IsEqualIID(iid, IID_ICoreWebView2Profile) ||
           IsEqualIID(iid, IID_ICoreWebView2Profile2) ||
           IsEqualIID(iid, IID_ICoreWebView2Profile3) || IsEqualIID(iid, IID_ICoreWebView2Profile4);
  }
};

class WebView final : public Object<StubICoreWebView2_13> {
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
    later([h] {
      record(L"AddScriptToExecuteOnDocumentCreated done");
      h->Invoke(S_OK, L"script-id");
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                          EventRegistrationToken* token) override {
    record(L"WebView.add_PermissionRequested" + where());
    _permission.push_back(Com<ICoreWebView2PermissionRequestedEventHandler>::share(handler));
    token->value = static_cast<INT64>(_permission.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                                 EventRegistrationToken* token) override {
    record(L"WebView.add_DownloadStarting" + where());
    _downloads.push_back(Com<ICoreWebView2DownloadStartingEventHandler>::share(handler));
    token->value = static_cast<INT64>(_downloads.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    record(L"WebView.add_ProcessFailed" + where());
    _failed.push_back(Com<ICoreWebView2ProcessFailedEventHandler>::share(handler));
    token->value = static_cast<INT64>(_failed.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** profile) override {
    *profile = _profile.get();
    _profile->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record(L"WebView.Navigate" + where() + L" " + uri);
    // The program opens web pages only: anything else stands for a URI that WebView2 refuses.
    if (std::wcsncmp(uri, L"https://", 8) != 0 && std::wcsncmp(uri, L"http://", 7) != 0) {
      return E_INVALIDARG;
    }
    _uri = uri;
    loaded_later();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    record(L"WebView.Reload" + where());
    loaded_later();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    record(L"WebView.ExecuteScript" + where() + L" " + script);
    const wchar_t* json = L"null";
    const HRESULT result = script_hook != nullptr ? script_hook(script, &json) : S_OK;
    if (result == E_PENDING) return S_OK;  // a page that never answers
    auto h = Com<ICoreWebView2ExecuteScriptCompletedHandler>::share(handler);
    later([h, result, answer = std::wstring(json)] {
      record(L"ExecuteScript answered");
      h->Invoke(result, answer.c_str());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    record(L"WebView.PostWebMessageAsJson" + where() + L" " + json);
    // The page's document scripts answer what they receive.
    if (message_hook != nullptr) {
      if (const wchar_t* answer = message_hook(json)) page_posts(L"", answer);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = co_task_copy(_uri);
    return S_OK;
  }
  void set_source(std::wstring uri) { _uri = std::move(uri); }
  void page_posts(std::wstring source, std::wstring message) {
    if (source.empty()) source = _uri;
    later([self = Com<WebView>::share(this), source = std::move(source),
           message = std::move(message)] {
      for (const auto& h : self->_received) {
        auto args =
            Com<ICoreWebView2WebMessageReceivedEventArgs>::adopt(new MessageArgs(source, message));
        h->Invoke(self.get(), args.get());
      }
    });
  }
  // Raised at once, as WebView2 does while the request waits for its answer.
  void asks(const std::wstring& uri, COREWEBVIEW2_PERMISSION_KIND kind, int* state, int* handled,
            int* saves) {
    auto args = Com<PermissionArgs>::adopt(new PermissionArgs(uri, kind));
    for (const auto& h : std::vector(_permission)) h->Invoke(this, args.get());
    *state = args->state;
    *handled = args->handled;
    *saves = args->saves;
  }
  // Raised at once, as WebView2 does before the download's first byte is saved.
  void downloads(const std::wstring& uri, int* cancel, int* handled) {
    auto args = Com<DownloadArgs>::adopt(new DownloadArgs(uri));
    for (const auto& h : std::vector(_downloads)) h->Invoke(this, args.get());
    *cancel = args->cancel;
    *handled = args->handled;
  }
  void fails(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    later([self = Com<WebView>::share(this), kind] {
      auto args = Com<ICoreWebView2ProcessFailedEventArgs>::adopt(new ProcessFailedArgs(kind));
      for (const auto& h : std::vector(self->_failed)) h->Invoke(self.get(), args.get());
    });
  }
  void forget_handlers() {
    _navigated.clear();
    _received.clear();
    _permission.clear();
    _downloads.clear();
    _failed.clear();
  }

 private:
  bool answers(REFIID iid) const override {
    static const IID* const all[] = {
        &IID_ICoreWebView2,   &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
        &IID_ICoreWebView2_5, &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
        &IID_ICoreWebView2_9, &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
        &IID_ICoreWebView2_13};
    return std::any_of(std::begin(all), std::end(all),
                       [&](const IID* one) { return IsEqualIID(iid, *one) != FALSE; });
  }
  void loaded_later() {
    later([self = Com<WebView>::share(this)] {
      for (const auto& h : std::vector(self->_navigated)) {
        auto args = Com<ICoreWebView2NavigationCompletedEventArgs>::adopt(new NavigationArgs());
        h->Invoke(self.get(), args.get());
      }
    });
  }

  Com<Settings> _settings = Com<Settings>::adopt(new Settings());
  Com<Profile> _profile = Com<Profile>::adopt(new Profile());
  std::wstring _uri;
  std::vector<Com<ICoreWebView2NavigationCompletedEventHandler>> _navigated;
  std::vector<Com<ICoreWebView2WebMessageReceivedEventHandler>> _received;
  std::vector<Com<ICoreWebView2PermissionRequestedEventHandler>> _permission;
  std::vector<Com<ICoreWebView2DownloadStartingEventHandler>> _downloads;
  std::vector<Com<ICoreWebView2ProcessFailedEventHandler>> _failed;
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
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    record(L"Controller.put_IsVisible" + where() + L" " + std::to_wstring(visible));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    record(L"Controller.MoveFocus" + where() + L" " + std::to_wstring(reason));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    record(L"Controller.NotifyParentWindowPositionChanged" + where());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    record(L"Controller.Close" + where());
    // As WebView2 does: a closed controller lets go of the handlers it was given, and the
    // browser process ends some time after its last controller.
    _webview->forget_handlers();
    if (on_close) later(on_close);
    return S_OK;
  }
  std::function<void()> on_close;
  Com<WebView> _webview = Com<WebView>::adopt(new WebView());
};

class Environment final : public Object<StubICoreWebView2Environment5> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    record(L"Environment.CreateCoreWebView2Controller" + where() +
           (IsWindow(parent) ? L" in a window" : L" without a window"));
    auto h = Com<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
    later([h, self = Com<Environment>::share(this)] {
      auto controller = Com<Controller>::adopt(new Controller());
      controller->on_close = [self] { self->browser_exits(); };
      current_page = controller->_webview;
      h->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                           EventRegistrationToken* token) override {
    record(L"Environment.add_BrowserProcessExited" + where());
    _exited.push_back(Com<ICoreWebView2BrowserProcessExitedEventHandler>::share(handler));
    token->value = static_cast<INT64>(_exited.size());
    return S_OK;
  }
  void browser_exits() {
    record(L"Environment.BrowserProcessExited");
    auto args = Com<ICoreWebView2BrowserProcessExitedEventArgs>::adopt(new ExitedArgs());
    for (const auto& h : std::exchange(_exited, {})) h->Invoke(this, args.get());
  }

 private:
  bool answers(REFIID iid) const override {
    return IsEqualIID(iid, IID_ICoreWebView2Environment) ||
           IsEqualIID(iid, IID_ICoreWebView2Environment2) ||
           IsEqualIID(iid, IID_ICoreWebView2Environment3) ||
           IsEqualIID(iid, IID_ICoreWebView2Environment4) ||
           IsEqualIID(iid, IID_ICoreWebView2Environment5);
  }
  std::vector<Com<ICoreWebView2BrowserProcessExitedEventHandler>> _exited;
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
  HRESULT answer = environment_answer;
  if (SUCCEEDED(answer) && start_failures > 0) {
    --start_failures;
    answer = start_failure;
  }
  later([h, answer] {
    if (FAILED(answer)) {
      h->Invoke(answer, nullptr);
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
  message_hook = nullptr;
  start_failure = S_OK;
  start_failures = 0;
  permission_answer = S_OK;
  current_page.reset();
}

KELVARO_FAKE_API void fake_webview2_fail_starts(HRESULT result, int count) {
  start_failure = result;
  start_failures = count;
}

KELVARO_FAKE_API void fake_webview2_set_permission_answer(HRESULT result) {
  permission_answer = result;
}

KELVARO_FAKE_API void fake_webview2_page_posts_from(const wchar_t* source, const wchar_t* message) {
  if (current_page) current_page->page_posts(source, message);
}

KELVARO_FAKE_API int fake_webview2_request_permission(const wchar_t* uri, int kind, int* state,
                                                      int* handled, int* saves) {
  *state = *handled = *saves = -1;
  if (!current_page) return 0;
  current_page->asks(uri, static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind), state, handled, saves);
  return 1;
}

KELVARO_FAKE_API int fake_webview2_start_download(const wchar_t* uri, int* cancel, int* handled) {
  *cancel = *handled = -1;
  if (!current_page) return 0;
  current_page->downloads(uri, cancel, handled);
  return 1;
}

KELVARO_FAKE_API void fake_webview2_process_fails(int kind) {
  if (current_page) current_page->fails(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind));
}

KELVARO_FAKE_API void fake_webview2_set_script_hook(FakeScriptHook hook) { script_hook = hook; }

KELVARO_FAKE_API void fake_webview2_set_message_hook(FakeMessageHook hook) { message_hook = hook; }

KELVARO_FAKE_API void fake_webview2_set_source(const wchar_t* uri) {
  if (current_page) current_page->set_source(uri);
}

KELVARO_FAKE_API void fake_webview2_page_posts(const wchar_t* message) {
  if (current_page) current_page->page_posts(L"", message);
}

KELVARO_FAKE_API int fake_webview2_log(wchar_t* out, int size) {
  std::lock_guard lock(log_mutex);
  std::wstring all;
  for (const auto& line : calls) all += line + L"\n";
  const int n = std::min(size, static_cast<int>(all.size()));
  if (out != nullptr && n > 0) all.copy(out, static_cast<std::size_t>(n));
  return static_cast<int>(all.size());
}
