// A test double of WebView2Loader.dll (fake_webview2_loader.dll): exports the loader's
// CreateCoreWebView2EnvironmentWithOptions and plays a WebView2 runtime far enough for the
// backend's whole start-up, page and script traffic to run in a real Win32 window. It records
// every call it receives, one line each, and calls the backend back later from the GUI
// thread's message loop, as WebView2 does. Controlled through the functions below.
//
// Threading: everything on the GUI thread except fake_webview2_log, which any thread may call.
#pragma once

#include <windows.h>

#ifdef KELVARO_FAKE_WEBVIEW2_LOADER
#define KELVARO_FAKE_API extern "C" __declspec(dllexport)
#else
#define KELVARO_FAKE_API extern "C" __declspec(dllimport)
#endif

// Answers a script given to ExecuteScript: the HRESULT and, through `result_json`, the JSON
// of its completion value (the pointer must stay valid until the next call).
using FakeScriptHook = HRESULT (*)(const wchar_t* script, const wchar_t** result_json);

// Starts afresh: an empty record, no handlers. The loader call answers `create_result`; when
// that succeeds, the environment arrives with `environment_result` (a failure: without one).
KELVARO_FAKE_API void fake_webview2_reset(HRESULT create_result, HRESULT environment_result);
KELVARO_FAKE_API void fake_webview2_set_script_hook(FakeScriptHook hook);
// The page's top document posts `message` (a string) with chrome.webview.postMessage.
KELVARO_FAKE_API void fake_webview2_page_posts(const wchar_t* message);
// The record so far, one call a line: copies at most `size` characters into `out` and answers
// the whole record's length.
KELVARO_FAKE_API int fake_webview2_log(wchar_t* out, int size);
