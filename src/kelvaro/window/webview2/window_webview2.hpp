// What the WebView2 backend (window_webview2.cpp) offers beyond Window, for tests.
//
// Threading: call on the GUI thread, before create_window.
#pragma once

#include <filesystem>

namespace kelvaro::window {

// Loads the WebView2 loader from `dll` (a full path) instead of the program's folder, from the
// next create_window or run_gui_loop on; an empty path restores the program's folder. Tests
// hand in missing files and a test double of the loader this way.
void set_webview2_loader_for_testing(const std::filesystem::path& dll);

}  // namespace kelvaro::window
