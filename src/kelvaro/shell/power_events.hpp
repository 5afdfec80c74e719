// The system's own word that it woke from sleep: a socket that slept looks open and is dead,
// and waiting for the relay's silence limit would leave the trader without prices for most of
// a minute. Linux: the login manager's PrepareForSleep(false) signal on the system bus; Windows:
// the suspend/resume notification.
//
// Threading: call once, on the GUI thread, before its loop runs. `on_resumed` runs on the GUI
// thread (Linux) or on a thread of the system's (Windows), and must be quick.
#pragma once

#include <functional>

namespace kelvaro::shell {

// Starts watching; false (after a log line) when the system cannot tell, and then the relay's
// own watch (silence, keep-alive, the clocks) is all there is.
bool watch_resume(std::function<void()> on_resumed);

}  // namespace kelvaro::shell
