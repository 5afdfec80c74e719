// What the WebView2 backend (window_webview2.cpp) needs around Microsoft's SDK when built with
// mingw-w64: the loader library found and loaded at run time, COM objects of our own (the
// environment options and the completion and event handlers that WebView2 calls back), and
// text conversions between the program's UTF-8 and Windows' UTF-16.
//
// Why it is done by hand: the SDK's static loader library is built for MSVC's linker, and its
// ready-made options object needs WRL, which mingw-w64 does not have; the loader DLL exports
// one documented function, and the objects here are a few dozen lines.
//
// Threading: WebView2 calls every handler on the GUI thread (a single-threaded COM apartment).
// Reference counts are atomic all the same, so that an object may be released from any
// thread. load_loader() on the GUI thread.
#pragma once

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "WebView2.h"
#include "kelvaro/base/help_page_error.hpp"

namespace kelvaro::window::webview2 {

// ---- start-up failures ----------------------------------------------------------------------

// What the user reads when the program cannot start its window.
inline constexpr const char* BROWSER_FAILING_MESSAGE =
    "WebView2 브라우저 프로세스가 거듭 종료되어 창을 다시 열 수 없습니다. 프로그램을 다시 실행해 "
    "주세요. 계속되면 WebView2 런타임을 다시 설치해 주세요.";
inline constexpr const char* LOADER_MISSING_MESSAGE =
    "WebView2Loader.dll 파일이 없습니다. 프로그램을 다시 설치해 주세요.";
// Microsoft's download page of the Evergreen runtime (its bootstrapper).
inline constexpr const char* RUNTIME_DOWNLOAD_PAGE =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
inline constexpr const char* RUNTIME_MISSING_MESSAGE =
    "WebView2 런타임을 찾을 수 없습니다. 아래 페이지에서 설치한 뒤 다시 실행해 주세요: "
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// The window could not be started; what() is the message for the user, page() where to get
// what is missing (the runtime), if anything.
class StartupError : public HelpPageError {
 public:
  using HelpPageError::HelpPageError;
};

// The StartupError for a failed creation of the WebView2 environment or controller: the
// runtime's absence, which the loader reports as a file not found, or any other failure with
// its code.
StartupError startup_error(HRESULT result);

// "0x80070002" and the system's description of it, when it has one.
std::string hresult_text(HRESULT result);

// ---- the loader -----------------------------------------------------------------------------

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The program's own folder joined with WebView2Loader.dll: the loader is shipped there, and
// only there is it looked for (never along the DLL search path).
std::filesystem::path default_loader_path();

// Loads the loader library at `dll` (a full path) and answers its
// CreateCoreWebView2EnvironmentWithOptions. The library stays loaded until the process ends.
// Throws StartupError(LOADER_MISSING_MESSAGE) when the file cannot be loaded or does not export
// the function.
CreateEnvironmentFn load_loader(const std::filesystem::path& dll);

// ---- text -----------------------------------------------------------------------------------

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// A copy of `text` in memory from CoTaskMemAlloc, as COM's [out] strings are; nullptr when
// there is no memory.
LPWSTR co_task_copy(std::wstring_view text);

// ---- COM objects ----------------------------------------------------------------------------

// The interface ID of each interface that our objects implement. WebView2.h defines each IID_
// constant itself (selectany); mingw-w64's __uuidof knows none of them.
template <class Interface>
const IID& iid_of();
#define KELVARO_WEBVIEW2_IID(Interface)   \
  template <>                             \
  inline const IID& iid_of<Interface>() { \
    return IID_##Interface;               \
  }
KELVARO_WEBVIEW2_IID(ICoreWebView2EnvironmentOptions)
KELVARO_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
KELVARO_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
KELVARO_WEBVIEW2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
KELVARO_WEBVIEW2_IID(ICoreWebView2ExecuteScriptCompletedHandler)
KELVARO_WEBVIEW2_IID(ICoreWebView2NavigationCompletedEventHandler)
KELVARO_WEBVIEW2_IID(ICoreWebView2WebMessageReceivedEventHandler)
KELVARO_WEBVIEW2_IID(ICoreWebView2PermissionRequestedEventHandler)
KELVARO_WEBVIEW2_IID(ICoreWebView2ProcessFailedEventHandler)
KELVARO_WEBVIEW2_IID(ICoreWebView2SetPermissionStateCompletedHandler)
KELVARO_WEBVIEW2_IID(ICoreWebView2BrowserProcessExitedEventHandler)
KELVARO_WEBVIEW2_IID(ICoreWebView2DownloadStartingEventHandler)
#undef KELVARO_WEBVIEW2_IID

// One reference to a COM object, released when it goes.
template <class T>
class Com {
 public:
  Com() = default;
  // Takes over the reference that `p` carries.
  static Com adopt(T* p) {
    Com c;
    c._p = p;
    return c;
  }
  // Adds a reference of its own.
  static Com share(T* p) {
    if (p != nullptr) p->AddRef();
    return adopt(p);
  }
  Com(const Com& other) : _p(other._p) {
    if (_p != nullptr) _p->AddRef();
  }
  Com(Com&& other) noexcept : _p(std::exchange(other._p, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(_p, other._p);
    return *this;
  }
  ~Com() { reset(); }
  void reset() {
    if (T* p = std::exchange(_p, nullptr)) p->Release();
  }
  T* get() const { return _p; }
  T* operator->() const { return _p; }
  explicit operator bool() const { return _p != nullptr; }
  // For [out] parameters: releases what it held.
  T** put() {
    reset();
    return &_p;
  }

 private:
  T* _p = nullptr;
};

// IUnknown for an object of ours implementing `Interface`: QueryInterface answers IUnknown and
// `Interface` (iid_of), E_NOINTERFACE anything else; the object deletes itself with its last
// reference.
template <class Interface>
class ComObject : public Interface {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || answers(iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --_references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  // Whether QueryInterface answers `iid` besides IUnknown. An object that implements a derived
  // interface answers its bases' IIDs too.
  virtual bool answers(REFIID iid) const { return IsEqualIID(iid, iid_of<Interface>()); }

 private:
  std::atomic<ULONG> _references{1};
};

// A completion or event handler of WebView2 (`Interface` has one method, Invoke(Args...)) that
// calls `fn`.
template <class Interface, class... Args>
class Handler final : public ComObject<Interface> {
 public:
  using Fn = std::function<HRESULT(Args...)>;
  // A new handler, with the one reference that the caller holds.
  static Com<Interface> make(Fn fn) { return Com<Interface>::adopt(new Handler(std::move(fn))); }
  // No C++ exception may cross into WebView2: the callers below catch and log what they
  // expect; whatever escapes them still fails only this call.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return _fn(args...);
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

 private:
  explicit Handler(Fn fn) : _fn(std::move(fn)) {}
  Fn _fn;
};

using EnvironmentCompleted = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    HRESULT, ICoreWebView2Controller*>;
using ScriptAdded =
    Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ScriptExecuted = Handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using NavigationCompleted = Handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationCompletedEventArgs*>;
using WebMessageReceived = Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                   ICoreWebView2WebMessageReceivedEventArgs*>;
using PermissionRequested = Handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2PermissionRequestedEventArgs*>;
using ProcessFailed = Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                              ICoreWebView2ProcessFailedEventArgs*>;
using PermissionStateSet = Handler<ICoreWebView2SetPermissionStateCompletedHandler, HRESULT>;
using DownloadStarting = Handler<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*,
                                 ICoreWebView2DownloadStartingEventArgs*>;
using BrowserProcessExited =
    Handler<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
            ICoreWebView2BrowserProcessExitedEventArgs*>;

// ---- Local Network Access ---------------------------------------------------------------------

// The permission kinds of Local Network Access (reaching the local network; reaching this
// computer, where the program's local server listens), which the pinned SDK does not declare
// yet. They came with SDK 1.0.4392-prerelease as the enum's two new members, LocalNetwork and
// LoopbackNetwork, after PERSISTENT_STORAGE (13), the last member the pinned SDK knows:
// https://learn.microsoft.com/microsoft-edge/webview2/release-notes/sdk/1-0-4392-prerelease
// https://learn.microsoft.com/dotnet/api/microsoft.web.webview2.core.corewebview2permissionkind
// A runtime older than 159 does not know them: it refuses them in SetPermissionState and
// never asks for them.
inline constexpr auto PERMISSION_KIND_LOCAL_NETWORK = static_cast<COREWEBVIEW2_PERMISSION_KIND>(14);
inline constexpr auto PERMISSION_KIND_LOOPBACK_NETWORK =
    static_cast<COREWEBVIEW2_PERMISSION_KIND>(15);
static_assert(COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE == 13,
              "the SDK's permission kinds changed: check the Local Network Access kinds");

inline bool is_network_permission(COREWEBVIEW2_PERMISSION_KIND kind) {
  return kind == PERMISSION_KIND_LOCAL_NETWORK || kind == PERMISSION_KIND_LOOPBACK_NETWORK;
}

// The options of a new WebView2 environment: plain properties, all empty (FALSE) at first.
// Additional browser arguments stay empty in the program: the engine reads them from
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  static Com<ICoreWebView2EnvironmentOptions> make() {
    return Com<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions());
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return get(_arguments, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    return put(_arguments, value);
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return get(_language, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return put(_language, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return get(_target_version, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return put(_target_version, value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override;
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override;

 private:
  EnvironmentOptions() = default;
  static HRESULT get(const std::wstring& from, LPWSTR* value);
  static HRESULT put(std::wstring& to, LPCWSTR value);

  std::wstring _arguments;
  std::wstring _language;
  std::wstring _target_version;
  BOOL _single_sign_on = FALSE;
};

}  // namespace kelvaro::window::webview2
