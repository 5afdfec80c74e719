// Window over a backend's Shell, the object that owns one window and its web view:
// what every backend hands out from create_window.
//
// A Shell offers enqueue(script, on_failed) (any thread), add_loaded_handler(handler) (GUI
// thread), request_present() and request_close() (any thread) and destroy_now() (GUI thread).
//
// Threading: as Window says; the destructor runs on the GUI thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kelvaro/window/window.hpp"

namespace kelvaro::window {

template <class Shell>
class ShellWindow final : public Window {
 public:
  // `on_destroyed` runs first when the window is destroyed (the backend forgets a Shell that no
  // GUI loop has shown yet); `on_gui_thread` tells whether the caller is on the GUI thread.
  ShellWindow(std::shared_ptr<Shell> shell,
              std::function<void(const std::shared_ptr<Shell>&)> on_destroyed,
              bool (*on_gui_thread)())
      : _shell(std::move(shell)),
        _on_destroyed(std::move(on_destroyed)),
        _on_gui_thread(on_gui_thread) {}
  ~ShellWindow() override {
    _on_destroyed(_shell);
    if (_on_gui_thread()) _shell->destroy_now();
  }
  void on_loaded(std::function<void()> handler) override {
    _shell->add_loaded_handler(std::move(handler));
  }
  void evaluate(std::string script, ScriptFailed on_failed) override {
    _shell->enqueue(std::move(script), std::move(on_failed));
  }
  // A Shell with a way of its own to make page calls takes them as they are.
  void call_page(std::string_view function, std::string_view text,
                 ScriptFailed on_failed) override {
    if constexpr (requires { _shell->call_page(function, text, std::move(on_failed)); }) {
      _shell->call_page(function, text, std::move(on_failed));
    } else {
      Window::call_page(function, text, std::move(on_failed));
    }
  }
  void present() override { _shell->request_present(); }
  void close() override { _shell->request_close(); }

 private:
  std::shared_ptr<Shell> _shell;
  std::function<void(const std::shared_ptr<Shell>&)> _on_destroyed;
  bool (*_on_gui_thread)();
};

// The thread that prepared the engine first, and the only one that may create windows after.
class GuiThread {
 public:
  // Whether the engine has been prepared; false the first time, when the caller prepares it and
  // then calls claim(). Throws std::logic_error on any thread but the one that prepared it.
  bool prepared() const {
    if (!_claimed) return false;
    if (!is_current()) {
      throw std::logic_error("windows must be created on the thread that runs the GUI loop");
    }
    return true;
  }
  // Makes the calling thread the GUI thread, once the engine is prepared there.
  void claim() {
    _claimed = true;
    _id.store(std::this_thread::get_id());
  }
  bool is_current() const { return std::this_thread::get_id() == _id.load(); }
  std::thread::id id() const { return _id.load(); }

 private:
  std::atomic<std::thread::id> _id{};
  bool _claimed = false;
};

// The Shells that create_window made and the GUI loop has not shown yet: the loop takes them
// when it starts; a window destroyed before that is forgotten.
template <class Shell>
class PendingShells {
 public:
  std::unique_ptr<Window> make_window(std::shared_ptr<Shell> shell, bool (*on_gui_thread)()) {
    _shells.push_back(shell);
    return std::make_unique<ShellWindow<Shell>>(
        std::move(shell), [this](const std::shared_ptr<Shell>& s) { std::erase(_shells, s); },
        on_gui_thread);
  }
  std::vector<std::shared_ptr<Shell>> take() { return std::exchange(_shells, {}); }

 private:
  std::vector<std::shared_ptr<Shell>> _shells;
};

}  // namespace kelvaro::window
