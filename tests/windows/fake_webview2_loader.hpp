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
// of its completion value (the pointer must stay valid until the next call). E_PENDING: the
// script is never answered.
using FakeScriptHook = HRESULT (*)(const wchar_t* script, const wchar_t** result_json);

// Answers a message given to PostWebMessageAsJson as the page's document scripts would: the
// text that the page posts back (valid until the next call), or nullptr for none.
using FakeMessageHook = const wchar_t* (*)(const wchar_t* json);

// Starts afresh: an empty record, no handlers. The loader call answers `create_result`; when
// that succeeds, the environment arrives with `environment_result` (a failure: without one).
KELVARO_FAKE_API void fake_webview2_reset(HRESULT create_result, HRESULT environment_result);
KELVARO_FAKE_API void fake_webview2_set_script_hook(FakeScriptHook hook);
KELVARO_FAKE_API void fake_webview2_set_message_hook(FakeMessageHook hook);
// The top document's URI as the page reports it from now on (the window went elsewhere).
KELVARO_FAKE_API void fake_webview2_set_source(const wchar_t* uri);
// The page's top document posts `message` (a string) with chrome.webview.postMessage.
KELVARO_FAKE_API void fake_webview2_page_posts(const wchar_t* message);
// The same from a top document at `source` (its URI as WebView2 reports it).
KELVARO_FAKE_API void fake_webview2_page_posts_from(const wchar_t* source, const wchar_t* message);
// The next `count` environments fail to arrive, with `result` (after a reset: none).
KELVARO_FAKE_API void fake_webview2_fail_starts(HRESULT result, int count);
// What storing a permission in the profile answers (after a reset: S_OK).
KELVARO_FAKE_API void fake_webview2_set_permission_answer(HRESULT result);
// The document at `uri` asks for permission `kind`: the handlers run at once, and what they
// set comes back (-1: not set). Answers 0 when there is no page.
KELVARO_FAKE_API int fake_webview2_request_permission(const wchar_t* uri, int kind, int* state,
                                                      int* handled, int* saves);
// The page starts a download of `uri`: the handlers run at once, and what they set comes back
// (-1: not set). Answers 0 when there is no page.
KELVARO_FAKE_API int fake_webview2_start_download(const wchar_t* uri, int* cancel, int* handled);
// A process of the current page fails with `kind`, soon after.
KELVARO_FAKE_API void fake_webview2_process_fails(int kind);
// The record so far, one call a line: copies at most `size` characters into `out` and answers
// the whole record's length.
KELVARO_FAKE_API int fake_webview2_log(wchar_t* out, int size);
