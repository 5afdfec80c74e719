// Names for the program's threads, shown by ps, top, debuggers and crash reports, so that a
// busy or stuck thread tells what it is for. One file per platform (thread_name_linux.cpp,
// thread_name_windows.cpp).
#pragma once

namespace kelvaro::platform {

// Names the calling thread. Linux keeps at most 15 characters of it. Never fails: a name that
// cannot be set leaves the thread unnamed.
void name_this_thread(const char* name);

}  // namespace kelvaro::platform
