#include <windows.h>

#include <shellapi.h>

#include "kelvaro/base/utf16_windows.hpp"
#include "kelvaro/shell/error_box.hpp"

namespace kelvaro::shell {

// A program of the GUI subsystem always has a desktop to show a box on.
bool can_show_dialogs() { return true; }

// The question under a message whose failure a web page mends.
constexpr const char* OPEN_PAGE_QUESTION = "\n\n다운로드 페이지를 지금 여시겠습니까?";

void show_error_box(const std::string& title, const std::string& message, const std::string& page) {
  // No owner window: the failure may come before there is one, or from its creation.
  if (page.empty()) {
    MessageBoxW(nullptr, os::utf16(message).c_str(), os::utf16(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return;
  }
  const int answer =
      MessageBoxW(nullptr, os::utf16(message + OPEN_PAGE_QUESTION).c_str(),
                  os::utf16(title).c_str(), MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND);
  // The user's default browser; the address is the program's own constant, never the page's.
  if (answer == IDYES) {
    ShellExecuteW(nullptr, L"open", os::utf16(page).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
}

}  // namespace kelvaro::shell
