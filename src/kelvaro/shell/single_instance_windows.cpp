#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "kelvaro/base/utf16_windows.hpp"
#include "kelvaro/shell/single_instance.hpp"

namespace kelvaro::shell {
namespace {

using Clock = std::chrono::steady_clock;

// The hidden window through which a second start reaches the first; its title is the port.
constexpr const wchar_t* MESSAGE_WINDOW_CLASS = INSTANCE_WINDOW_CLASS;
// Registered by name, so that both processes agree on the number without sharing a header's.
constexpr const wchar_t* PRESENT_MESSAGE_NAME = L"VumoHantu.Present";
// How long the second start lets the first take the request: a GUI thread that does not
// answer within this is hung, and the second does not hang with it.
constexpr UINT PRESENT_SEND_TIMEOUT_MS = 2000;
// How often a second start looks again while the first holds the mutex but has no window yet.
constexpr std::chrono::milliseconds RETRY_PAUSE = std::chrono::milliseconds(50);

std::wstring mutex_name(int port) { return L"Local\\VumoHantu.Instance." + std::to_wstring(port); }
std::wstring window_name(int port) { return std::to_wstring(port); }

UINT present_message() {
  static const UINT message = RegisterWindowMessageW(PRESENT_MESSAGE_NAME);
  return message;
}

class WindowsGuard final : public InstanceGuard {
 public:
  WindowsGuard(HANDLE mutex, int port) : _mutex(mutex), _port(port) {}
  ~WindowsGuard() override {
    if (_window != nullptr) DestroyWindow(_window);
    CloseHandle(_mutex);
  }

  void serve(std::function<void()> present, std::function<void()> close) override {
    _present = std::move(present);
    _close = std::move(close);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowsGuard::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = MESSAGE_WINDOW_CLASS;
    RegisterClassExW(&wc);  // fails harmlessly when already registered
    _window = CreateWindowExW(0, MESSAGE_WINDOW_CLASS, window_name(_port).c_str(), 0, 0, 0, 0, 0,
                              HWND_MESSAGE, nullptr, wc.hInstance, this);
    if (_window == nullptr) {
      throw std::runtime_error("cannot make the window that later starts reach (error " +
                               std::to_string(GetLastError()) + ")");
    }
    // An elevated program gets no messages from ordinary ones unless it lets them through:
    // https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-changewindowmessagefilterex
    ChangeWindowMessageFilterEx(_window, present_message(), MSGFLT_ALLOW, nullptr);
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsGuard*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && message == present_message()) {
      if (self->_present) self->_present();
      return 1;
    }
    // The installer's request. Left to DefWindowProc, WM_CLOSE would only destroy this window
    // and leave the program running without it.
    if (self != nullptr && message == WM_CLOSE) {
      if (self->_close) self->_close();
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  HANDLE _mutex;
  int _port;
  HWND _window = nullptr;
  std::function<void()> _present;
  std::function<void()> _close;
};

// Finds the first start's message window and asks it to present its window, letting it take
// the foreground that this start (the one the user just clicked) holds.
bool ask_to_present(int port, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  const std::wstring name = window_name(port);
  while (Clock::now() < deadline) {
    const HWND target = FindWindowExW(HWND_MESSAGE, nullptr, MESSAGE_WINDOW_CLASS, name.c_str());
    if (target != nullptr) {
      DWORD pid = 0;
      GetWindowThreadProcessId(target, &pid);
      AllowSetForegroundWindow(pid);
      // Within the hand-over's own deadline too, whatever is left of it.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const UINT timeout =
          static_cast<UINT>(std::clamp<long long>(left, 1, PRESENT_SEND_TIMEOUT_MS));
      DWORD_PTR answer = 0;
      return SendMessageTimeoutW(target, present_message(), 0, 0, SMTO_ABORTIFHUNG, timeout,
                                 &answer) != 0 &&
             answer == 1;
    }
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
  return false;
}

}  // namespace

InstanceClaim claim_instance(int port, const std::filesystem::path&,
                             std::chrono::milliseconds handover_wait) {
  InstanceClaim claim;
  // Owned from creation on: of two starts at once, exactly one creates it.
  const HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name(port).c_str());
  const DWORD error = GetLastError();
  if (mutex == nullptr && error == ERROR_ACCESS_DENIED) {
    // The mutex exists and its owner's security forbids us to open it: the program already
    // runs, as administrator (an elevated token's objects admit only administrators).
    claim.other_rights = true;
    claim.presented = ask_to_present(port, handover_wait);
    return claim;
  }
  if (mutex == nullptr) {
    throw std::runtime_error("cannot check whether the program already runs (error " +
                             std::to_string(error) + ")");
  }
  if (error != ERROR_ALREADY_EXISTS) {
    claim.guard = std::make_unique<WindowsGuard>(mutex, port);
    return claim;
  }
  CloseHandle(mutex);
  claim.presented = ask_to_present(port, handover_wait);
  return claim;
}

// The instance's mutex and window are named in the session's namespace; there is no folder to
// move.
void set_runtime_root_for_testing(const std::filesystem::path&) {}

}  // namespace kelvaro::shell
