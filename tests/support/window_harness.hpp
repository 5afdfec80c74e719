// Helpers for real-window tests and benchmarks: settings with a private app-data folder, a GUI
// loop driven from a test thread, and captured log lines. Header-only on purpose: the window
// side lives in kelvaro_app, which only window tests and benchmarks link.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "kelvaro/config.hpp"
#include "kelvaro/log.hpp"
#include "kelvaro/platform/window.hpp"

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
inline void drive_window(platform::Window& window, const platform::GuiOptions& options,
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
    platform::run_gui_loop(options);
  } catch (...) {
    window.close();
    t.join();
    throw;
  }
  t.join();
  if (failure) std::rethrow_exception(failure);
}

// Collects every log line (with its level) that the program writes.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string logger;
    std::string text;  // the formatted message, details included
  };

  LogCapture() : sink_(std::make_shared<Sink>()) { log::set_sink_for_testing(sink_); }

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  std::vector<Line> lines_of(const std::string& logger) const {
    std::vector<Line> out;
    for (auto& l : lines()) {
      if (l.logger == logger) out.push_back(l);
    }
    return out;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<Line> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back(Line{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                           std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace kelvaro::testing
