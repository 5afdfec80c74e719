// The box that tells a person why the program could not start: a modal error dialog of the
// platform's own toolkit (GTK on Linux, a message box on Windows). One file per platform
// (error_box_linux.cpp, error_box_windows.cpp), built with the window backends.
//
// Threading: the main thread, the one that runs (or would have run) the GUI loop.
#pragma once

#include <string>

namespace kelvaro::shell {

// Whether a dialog can be shown at all: on Linux, whether the display can be opened (none
// under a service manager, over ssh without forwarding, in a bare test run); on Windows always.
bool can_show_dialogs();

// Shows `message` in a modal error dialog titled `title` (both UTF-8) and returns once the
// person has closed it. Only after can_show_dialogs() said yes. A non-empty `page` (an https
// address that mends the failure): Windows asks whether to open it (Yes/No) and opens it in the
// user's browser on Yes; on Linux the message already names it.
void show_error_box(const std::string& title, const std::string& message, const std::string& page);

}  // namespace kelvaro::shell
