#include "kelvaro/window/webview2/webview2_com.hpp"
#include "kelvaro/base/utf16_windows.hpp"

#include <cstdio>
#include <cwchar>
#include <vector>

namespace kelvaro::window::webview2 {

std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  std::string text = code;
  wchar_t* description = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<LPWSTR>(&description), 0, nullptr);
  if (length > 0 && description != nullptr) {
    std::wstring_view d(description, length);
    while (!d.empty() && (d.back() == L'\r' || d.back() == L'\n' || d.back() == L' ')) {
      d.remove_suffix(1);
    }
    if (!d.empty()) text += " (" + narrow(d) + ")";
  }
  if (description != nullptr) LocalFree(description);
  return text;
}

StartupError startup_error(HRESULT result) {
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return StartupError(RUNTIME_MISSING_MESSAGE, RUNTIME_DOWNLOAD_PAGE);
  }
  return StartupError("WebView2를 시작할 수 없습니다 (오류 " + hresult_text(result) +
                      "). 프로그램을 다시 실행해 주세요.");
}

std::filesystem::path default_loader_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return L"WebView2Loader.dll";
    if (n < buffer.size()) {
      return std::filesystem::path(std::wstring(buffer.data(), n)).parent_path() /
             L"WebView2Loader.dll";
    }
    buffer.resize(buffer.size() * 2);
  }
}

CreateEnvironmentFn load_loader(const std::filesystem::path& dll) {
  // A full path, and only the system's folders for what the loader itself needs: a DLL of that
  // name elsewhere on the search path (the current folder, PATH) is never taken.
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) throw StartupError(LOADER_MISSING_MESSAGE);
  auto* create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) {
    FreeLibrary(module);
    throw StartupError(LOADER_MISSING_MESSAGE);
  }
  return create;
}

std::wstring widen(std::string_view utf8) { return os::utf16(utf8); }

std::string narrow(std::wstring_view utf16_text) { return os::utf8(utf16_text); }

LPWSTR co_task_copy(std::wstring_view text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  std::wmemcpy(out, text.data(), text.size());
  out[text.size()] = L'\0';
  return out;
}

HRESULT EnvironmentOptions::get(const std::wstring& from, LPWSTR* value) {
  if (value == nullptr) return E_POINTER;
  *value = co_task_copy(from);
  return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT EnvironmentOptions::put(std::wstring& to, LPCWSTR value) {
  to = value != nullptr ? value : L"";
  return S_OK;
}

HRESULT EnvironmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) {
  if (allow == nullptr) return E_POINTER;
  *allow = _single_sign_on;
  return S_OK;
}

HRESULT EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) {
  _single_sign_on = allow;
  return S_OK;
}

}  // namespace kelvaro::window::webview2
