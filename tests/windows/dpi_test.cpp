// The DPI wrappers answer as the functions of newer Windows do, and so do the fallbacks that
// an older Windows 10 gets (compared here, where Windows has both): a window sized by the
// fallback is the size the newer function gives.
#include "kelvaro/window/webview2/dpi.hpp"

#include <gtest/gtest.h>

namespace webview2 = kelvaro::window::webview2;

namespace {

TEST(Dpi, FallbacksAnswerAsTheNewerFunctions) {
  webview2::make_process_dpi_aware();
  const UINT system = webview2::dpi_for_system();
  EXPECT_GE(system, webview2::BASE_DPI);
  EXPECT_EQ(webview2::fallback::dpi_for_system(), system);

  const HWND window = CreateWindowExW(0, L"STATIC", L"dpi", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                      nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(webview2::dpi_for_window(window), system);
  EXPECT_EQ(webview2::fallback::dpi_for_window(window), system);
  DestroyWindow(window);

  // At the system DPI, the frame the fallback adds is the one the newer function adds.
  for (const DWORD style : {DWORD{WS_OVERLAPPEDWINDOW}, DWORD{WS_POPUP | WS_BORDER}}) {
    RECT newer{0, 0, 1400, 900};
    RECT older = newer;
    ASSERT_TRUE(webview2::adjust_window_rect_for_dpi(&newer, style, FALSE, 0, system));
    ASSERT_TRUE(webview2::fallback::adjust_window_rect_for_dpi(&older, style, FALSE, 0, system));
    EXPECT_TRUE(EqualRect(&newer, &older)) << style;
    EXPECT_GT(newer.right - newer.left, 1400);
  }
}

}  // namespace
