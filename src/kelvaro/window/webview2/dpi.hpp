// The per-monitor DPI functions of Windows 10 version 1607 and 1703, looked up at run time so
// that the program still loads on the first Windows 10 release (an import of a function the
// system lacks stops the loader before main). Where a function is missing, each wrapper falls
// back to the older call that answers the same question as well as that Windows can.
//
// Threading: any thread; the lookups are made once and kept.
#pragma once

#include <windows.h>

namespace kelvaro::window::webview2 {

// The DPI that sizes are designed for: a scale of 100 %.
inline constexpr UINT BASE_DPI = 96;

// Makes this process per-monitor DPI aware: version 2 (1703 on), else per-monitor (8.1 on),
// else system aware. The application manifest asks for the same, so normally the process
// already is and this changes nothing.
void make_process_dpi_aware();

// AdjustWindowRectExForDpi (1607 on); before it, AdjustWindowRectEx, whose frame is the
// system DPI's, which is what such a Windows draws.
bool adjust_window_rect_for_dpi(RECT* rect, DWORD style, BOOL menu, DWORD ex_style, UINT dpi);

// GetDpiForWindow (1607 on); before it, the effective DPI of the window's monitor
// (GetDpiForMonitor, 8.1 on), else the system DPI. Never 0.
UINT dpi_for_window(HWND window);

// GetDpiForSystem (1607 on); before it, the screen's LOGPIXELSX. Never 0.
UINT dpi_for_system();

// The fallbacks themselves, used where the newer functions are missing; for tests, which
// compare them with the newer functions where both exist.
namespace fallback {
bool adjust_window_rect_for_dpi(RECT* rect, DWORD style, BOOL menu, DWORD ex_style, UINT dpi);
UINT dpi_for_window(HWND window);
UINT dpi_for_system();
}  // namespace fallback

}  // namespace kelvaro::window::webview2
