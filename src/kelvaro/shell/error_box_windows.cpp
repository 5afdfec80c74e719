#include <windows.h>

#include "kelvaro/base/utf16_windows.hpp"
#include "kelvaro/shell/error_box.hpp"

namespace kelvaro::shell {

// A program of the GUI subsystem always has a desktop to show a box on.
bool can_show_dialogs() { return true; }

void show_error_box(const std::string& title, const std::string& message) {
  // No owner window: the failure may come before there is one, or from its creation.
  MessageBoxW(nullptr, os::utf16(message).c_str(), os::utf16(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace kelvaro::shell
