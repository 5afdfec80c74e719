// run_kelvaro as the user starts it, in a child process of the test, and its top-level window
// as the X server of the test's display sees it: what the tests of the whole program share.
//
// Include it last: Xlib's macros (Bool, Status, None) would break headers included after it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/x11_close.hpp"

extern char** environ;

namespace kelvaro::testing {

namespace program_fs = std::filesystem;

// run_kelvaro in a child process, with the test's environment changed by `env` (nullopt
// removes a variable), its standard error in a file.
class Program {
 public:
  Program(const std::map<std::string, std::optional<std::string>>& env,
          const program_fs::path& err_file)
      : _err_file(err_file) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    std::vector<std::string> flat;
    for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string path = std::string(KELVARO_BINARY_DIR) + "/run_kelvaro";
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&_pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      _pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (_pid > 0 && !_status) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return _pid; }

  // The exit status once the process has ended within `timeout`; nullopt while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!_status) {
      int st = 0;
      if (::waitpid(_pid, &st, WNOHANG) == _pid) {
        _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return _status;
  }

  std::string stderr_text() const {
    std::ifstream in(_err_file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  program_fs::path _err_file;
  pid_t _pid = -1;
  std::optional<int> _status;
};

// The program's top-level window on the test's X display, found by its process id.
class XWindow {
 public:
  explicit XWindow(pid_t pid) {
    // Windows of a program that ends (or is killed) vanish while the tree is walked; Xlib's
    // default handler would end the test on the BadWindow that follows. The calls report the
    // failure themselves, and a window that is gone simply does not match.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    eventually(
        [&] {
          // A busy display server can turn a connection away for a moment; try again rather
          // than report the window missing at once.
          if (_display == nullptr) _display = XOpenDisplay(nullptr);
          if (_display == nullptr) return false;
          _window = find(DefaultRootWindow(_display), pid);
          return _window != 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
  }
  ~XWindow() {
    if (_display != nullptr) XCloseDisplay(_display);
  }
  bool found() const { return _window != 0; }
  Display* display() const { return _display; }
  Window id() const { return _window; }

  std::string title() {
    return property_text(_window, XInternAtom(_display, "_NET_WM_NAME", False));
  }
  std::pair<int, int> size() {
    XWindowAttributes a{};
    XGetWindowAttributes(_display, _window, &a);
    return {a.width, a.height};
  }
  std::pair<int, int> min_size() {
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(_display, _window, &hints, &supplied);
    if ((hints.flags & PMinSize) == 0) return {0, 0};
    return {hints.min_width, hints.min_height};
  }
  // What a window manager sends when the user clicks the close button.
  void request_close() { kelvaro::testing::close_as_window_manager(_display, _window); }
  // What a window manager does when the user drags the window's corner.
  void resize(int width, int height) {
    XResizeWindow(_display, _window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(_display);
  }

 private:
  std::string property_text(Window w, Atom name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(_display, w, name, 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
      return {};
    }
    std::string out(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
    XFree(data);
    return out;
  }
  std::optional<long> pid_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(_display, w, XInternAtom(_display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
      return std::nullopt;
    }
    std::optional<long> pid;
    if (count == 1) pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
  }
  Window find(Window parent, pid_t pid) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(_display, parent, &root, &up, &children, &n)) return 0;
    Window hit = 0;
    for (unsigned int i = 0; i < n && hit == 0; ++i) {
      XWindowAttributes a{};
      XGetWindowAttributes(_display, children[i], &a);
      if (pid_of(children[i]) == pid && a.map_state == IsViewable) hit = children[i];
    }
    if (children != nullptr) XFree(children);
    return hit;
  }

  Display* _display = nullptr;
  Window _window = 0;
};

}  // namespace kelvaro::testing
