// What the approval-key tests share: settings whose cache file lies in a fresh folder, a key
// file of its own for the cache protection (the user's keyring and key file stay untouched),
// a settable clock, and log lines captured at every level.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvaro/config.hpp"
#include "support/temp_dir.hpp"

namespace kelvaro::testing {

class ApprovalEnv {
 public:
  // Installs settings with CACHE_PATH under a fresh APPDATA folder and KIS_APPROVAL_URL as
  // given; the protection keeps its key in a key file inside the same fresh folder (outside the
  // app-data folder) and leaves the Secret Service alone.
  explicit ApprovalEnv(const std::string& approval_url = "https://127.0.0.1:9/oauth2/Approval");
  // Restores the system clock and the default HTTP client options.
  ~ApprovalEnv();
  ApprovalEnv(const ApprovalEnv&) = delete;
  ApprovalEnv& operator=(const ApprovalEnv&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& cache_path() const { return settings_.CACHE_PATH; }
  std::filesystem::path key_file() const { return dir_.path() / "keys" / "cache.key"; }
  const config::Settings& settings() const { return settings_; }

  // Uses another key file from now on (and forgets the key held in memory).
  void use_key_file(const std::filesystem::path& path);
  // The clock of the cache and of issuance stands still at `now` until changed.
  void set_clock(std::int64_t now);

 private:
  TempDir dir_;
  config::Settings settings_;
};

// Captures every line that any logger writes, from DEBUG up, while it exists.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  std::string text() const;
  void clear();

  struct Store {
    mutable std::mutex mutex;
    std::string text;
  };

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace kelvaro::testing
