// platform::Window over a backend's Shell, the object that owns one window and its web view:
// what every backend hands out from create_window.
//
// A Shell offers enqueue(script, on_failed) (any thread), add_loaded_handler(handler) (GUI
// thread), request_present() and request_close() (any thread) and destroy_now() (GUI thread).
//
// Threading: as platform::Window says; the destructor runs on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kelvaro/window/window.hpp"

namespace kelvaro::window {

template <class Shell>
class ShellWindow final : public platform::Window {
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
  void evaluate(std::string script, platform::ScriptFailed on_failed) override {
    _shell->enqueue(std::move(script), std::move(on_failed));
  }
  void present() override { _shell->request_present(); }
  void close() override { _shell->request_close(); }

 private:
  std::shared_ptr<Shell> _shell;
  std::function<void(const std::shared_ptr<Shell>&)> _on_destroyed;
  bool (*_on_gui_thread)();
};

}  // namespace kelvaro::window
