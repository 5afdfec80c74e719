// Closing a top-level window from outside, through the X server, as a window manager does when
// the user clicks the close button. Include it last: Xlib's macros (Bool, Status, None) break
// headers included after it.
#pragma once

#include <X11/Xlib.h>

namespace kelvaro::testing {

inline void close_as_window_manager(Display* display, ::Window window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &ev);
  XFlush(display);
}

}  // namespace kelvaro::testing
