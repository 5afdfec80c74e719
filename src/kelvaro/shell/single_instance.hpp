// One running program per user and local-server port. A second start (a second click on the
// icon) finds the first, asks it to bring its window to the front and ends; a user who sets
// another VUMO_HANTU_PORT on purpose gets a program of its own. The claim is made before the
// local server binds its port, so a taken port after a successful claim is another program's.
//
// Linux: no session bus is needed (tests under Xvfb and some desktops have none). The first
// start holds an exclusive flock on `instance-<port>.lock`; the kernel drops it when the process
// ends however it ends, so a crashed run never blocks the next one. Beside the lock, a
// Unix-domain socket `instance-<port>.sock` takes the second start's request; the first unlinks
// whatever socket file a crashed run left before binding its own (it holds the lock, so no
// live program owns one). Both live in a folder only this user can reach: `kelvaro` in the
// runtime folder the login manager makes for this user (/run/user/<uid>, found from the uid and
// used only when it is this user's and nobody else can enter or write it), else the private
// app-data folder; never a shared place such as /tmp, where another user could create the files
// first. XDG_RUNTIME_DIR does not decide: a start from a terminal that lacks it must find the
// program that the desktop started. A second start's connection is non-blocking and bounded by
// its wait, so a first program that is hung (its backlog full) cannot hold it. The lock and socket
// files are refused when they are not this user's, and each end of the socket checks the other's
// uid (SO_PEERCRED) before it says anything.
//
// Windows: a named mutex in the session's own `Local\` namespace (one user per session) whose
// name holds the port; the first start also makes a hidden message-only window named after the
// port, through which the second start allows it the foreground (AllowSetForegroundWindow) and
// asks it to present its window. A first start that runs as administrator lets the request
// of an ordinary later start through (user interface privilege isolation would drop it). The
// same window is how the installer and the uninstaller ask a running copy to end before they
// replace or remove its files: they find every window of the class INSTANCE_WINDOW_CLASS among
// the message-only windows (FindWindowEx with HWND_MESSAGE, any title, so every port) and send
// it WM_CLOSE; the program then closes its window as the user would (the window's place and the
// engine's profile are saved) and ends, which takes the instance window with it.
//
// Threading: claim_instance on the thread that will run the GUI loop, before the local server
// starts; InstanceGuard::serve on that thread too, once the window exists. `present` is called
// on a thread of the guard's own (Linux) or on the GUI thread (Windows): it must be safe from
// any thread, as window::Window::present is; so must `close` (window::Window::close).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace kelvaro::shell {

// How long a second start waits for the first to take its request. The first may still be
// starting (it holds the lock but has not yet opened its window, which takes 1 to 2 s on a cold
// start here); beyond this the second ends anyway: a program is running, it is only slow.
inline constexpr std::chrono::milliseconds INSTANCE_HANDOVER_WAIT = std::chrono::seconds(10);

// The class of the hidden instance window on Windows (see above); installer/kelvaro.nsi names
// it too.
inline constexpr const wchar_t* INSTANCE_WINDOW_CLASS = L"VumoHantu.Instance";

// The first start's hold on its place, kept until the process ends.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // From now on, each later start's request calls `present`, and a request to end the program
  // (Windows: WM_CLOSE to the instance window, from the installer) calls `close`. Call once.
  virtual void serve(std::function<void()> present, std::function<void()> close) = 0;
};

struct InstanceClaim {
  // The first start: hold it until the process ends. Empty: a program of this user and port
  // already runs.
  std::unique_ptr<InstanceGuard> guard;
  // For a later start: whether the running program took the request to present its window
  // within INSTANCE_HANDOVER_WAIT.
  bool presented = false;
  // For a later start (Windows): the running program runs with rights this one lacks (it was
  // started as administrator), so this one may not even open its mutex. It is asked to
  // present its window all the same; `presented` says whether it did.
  bool other_rights = false;
};

// Claims the program's place for `port`. `private_dir` is a folder only this user can reach
// (the app-data folder), used where the platform offers no better one. Throws
// std::runtime_error with a message for the user when the place can be neither claimed nor
// found taken (a lock file of another user, no folder to put it in).
InstanceClaim claim_instance(int port, const std::filesystem::path& private_dir,
                             std::chrono::milliseconds handover_wait = INSTANCE_HANDOVER_WAIT);

// Linux: the folder that holds each user's runtime folder, named by the uid (/run/user); tests
// put it elsewhere. Before any claim. Unused on Windows.
void set_runtime_root_for_testing(const std::filesystem::path& root);

}  // namespace kelvaro::shell
