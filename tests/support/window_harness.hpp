// Helpers for real-window tests and benchmarks: settings with a private app-data folder and a
// GUI loop driven from a test thread. Header-only on purpose: the window side lives in
// kelvaro_app, which only window tests and benchmarks link.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "kelvaro/base/config.hpp"
#include "kelvaro/window/window.hpp"

namespace kelvaro::testing {

// The settings of the program with its app-data folder under `dir` and the local server's port
// set to `port`, installed for this process.
inline const config::Settings& install_window_settings(const std::filesystem::path& dir,
                                                       int port = 17890) {
  const std::string appdata = dir.string();
  const std::string port_text = std::to_string(port);
  config::install(config::compute_settings([&](const char* name) -> std::optional<std::string> {
    const std::string n = name;
    if (n == "APPDATA") return appdata;
    if (n == "VUMO_HANTU_PORT") return port_text;
    if (n == "HOME") return appdata;
    return std::nullopt;
  }));
  return config::settings();
}

// Runs the GUI loop of the window(s) created on this thread while `driver` runs on a thread of
// its own, then closes `window` once the driver returns. A failure thrown by the driver is
// thrown here after the loop has ended.
inline void drive_window(window::Window& window, const window::GuiOptions& options,
                         const std::function<void()>& driver) {
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      driver();
    } catch (...) {
      failure = std::current_exception();
    }
    window.close();
  });
  try {
    window::run_gui_loop(options);
  } catch (...) {
    window.close();
    t.join();
    throw;
  }
  t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvaro::testing
