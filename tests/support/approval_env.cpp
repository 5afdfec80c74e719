#include "support/approval_env.hpp"

#include <sstream>

#include <spdlog/sinks/base_sink.h>

#include "kelvaro/cache.hpp"
#include "kelvaro/log.hpp"
#include "kelvaro/platform/https_client.hpp"
#include "kelvaro/platform/protect.hpp"

namespace kelvaro::testing {
namespace {

constexpr const char* LOGGERS[] = {"kelvaro.app", "kelvaro.http_api", "kelvaro.approval",
                                   "kelvaro.kis_ws"};

class StoreSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StoreSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::lock_guard lock(store_->mutex);
    store_->text.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

ApprovalEnv::ApprovalEnv(const std::string& approval_url) {
  const std::string appdata = (dir_.path() / "appdata").string();
  settings_ = config::compute_settings([appdata](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "APPDATA") return appdata;
    return std::nullopt;
  });
  settings_.KIS_APPROVAL_URL = approval_url;
  config::install(settings_);
  platform::set_protect_options_for_testing(
      platform::ProtectOptions{key_file(), /*use_secret_service=*/false, {}});
  cache::set_clock_for_testing({});
}

ApprovalEnv::~ApprovalEnv() {
  cache::set_clock_for_testing({});
  platform::set_client_options_for_testing({});
}

void ApprovalEnv::use_key_file(const std::filesystem::path& path) {
  platform::set_protect_options_for_testing(platform::ProtectOptions{path, false, {}});
}

void ApprovalEnv::set_clock(std::int64_t now) {
  cache::set_clock_for_testing([now] { return now; });
}

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  log::set_sink_for_testing(std::make_shared<StoreSink>(store_));
  for (const char* name : LOGGERS) log::get(name)->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  for (const char* name : LOGGERS) log::get(name)->set_level(spdlog::level::info);
}

std::string LogCapture::text() const {
  std::lock_guard lock(store_->mutex);
  return store_->text;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->text.clear();
}

}  // namespace kelvaro::testing
