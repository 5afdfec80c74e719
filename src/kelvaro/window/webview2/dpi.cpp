#include "kelvaro/window/webview2/dpi.hpp"

namespace kelvaro::window::webview2 {
namespace {

// The Windows version each function came with is in its page of Microsoft's documentation:
// https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-setprocessdpiawarenesscontext
// (1703)
// https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-adjustwindowrectexfordpi
// (1607) https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-getdpiforwindow
// (1607) https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-getdpiforsystem
// (1607)
// https://learn.microsoft.com/en-us/windows/win32/api/shellscalingapi/nf-shellscalingapi-getdpiformonitor
// (8.1)
using SetProcessDpiAwarenessContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using GetDpiForSystemFn = UINT(WINAPI*)();
// shellscalingapi.h: PROCESS_DPI_AWARENESS and MONITOR_DPI_TYPE as plain ints.
using SetProcessDpiAwarenessFn = HRESULT(WINAPI*)(int);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
constexpr int PROCESS_PER_MONITOR_DPI_AWARE_VALUE = 2;
constexpr int MDT_EFFECTIVE_DPI_VALUE = 0;

template <typename Fn>
Fn lookup(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (m == nullptr) m = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

struct Functions {
  SetProcessDpiAwarenessContextFn set_context =
      lookup<SetProcessDpiAwarenessContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext");
  AdjustWindowRectExForDpiFn adjust =
      lookup<AdjustWindowRectExForDpiFn>(L"user32.dll", "AdjustWindowRectExForDpi");
  GetDpiForWindowFn for_window = lookup<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  GetDpiForSystemFn for_system = lookup<GetDpiForSystemFn>(L"user32.dll", "GetDpiForSystem");
};

const Functions& functions() {
  static const Functions f;
  return f;
}

}  // namespace

namespace fallback {

bool adjust_window_rect_for_dpi(RECT* rect, DWORD style, BOOL menu, DWORD ex_style, UINT) {
  return AdjustWindowRectEx(rect, style, menu, ex_style) != FALSE;
}

UINT dpi_for_system() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : BASE_DPI;
}

UINT dpi_for_window(HWND window) {
  static const auto for_monitor = lookup<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
  if (for_monitor != nullptr) {
    UINT x = 0;
    UINT y = 0;
    const HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
    if (SUCCEEDED(for_monitor(monitor, MDT_EFFECTIVE_DPI_VALUE, &x, &y)) && x != 0) return x;
  }
  return dpi_for_system();
}

}  // namespace fallback

void make_process_dpi_aware() {
  if (const auto set_context = functions().set_context) {
    if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
        GetLastError() == ERROR_ACCESS_DENIED) {  // already set, by the manifest
      return;
    }
    if (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) return;
  }
  static const auto set_awareness =
      lookup<SetProcessDpiAwarenessFn>(L"shcore.dll", "SetProcessDpiAwareness");
  if (set_awareness != nullptr && SUCCEEDED(set_awareness(PROCESS_PER_MONITOR_DPI_AWARE_VALUE))) {
    return;
  }
  SetProcessDPIAware();
}

bool adjust_window_rect_for_dpi(RECT* rect, DWORD style, BOOL menu, DWORD ex_style, UINT dpi) {
  if (const auto adjust = functions().adjust) return adjust(rect, style, menu, ex_style, dpi) != 0;
  return fallback::adjust_window_rect_for_dpi(rect, style, menu, ex_style, dpi);
}

UINT dpi_for_window(HWND window) {
  if (const auto for_window = functions().for_window) {
    const UINT dpi = for_window(window);
    if (dpi != 0) return dpi;
  }
  return fallback::dpi_for_window(window);
}

UINT dpi_for_system() {
  if (const auto for_system = functions().for_system) {
    const UINT dpi = for_system();
    if (dpi != 0) return dpi;
  }
  return fallback::dpi_for_system();
}

}  // namespace kelvaro::window::webview2
