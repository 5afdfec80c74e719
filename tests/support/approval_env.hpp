// What the approval-key tests share: settings whose cache file lies in a fresh folder, a key
// file of its own for the cache protection (the user's keyring and key file stay untouched),
// and a settable clock. (Log lines: support/log_capture.hpp.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kelvaro/base/config.hpp"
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

  const std::filesystem::path& root() const { return _dir.path(); }
  const std::filesystem::path& cache_path() const { return _settings.CACHE_PATH; }
  std::filesystem::path key_file() const { return _dir.path() / "keys" / "cache.key"; }
  const config::Settings& settings() const { return _settings; }

  // Uses another key file from now on (and forgets the key held in memory).
  void use_key_file(const std::filesystem::path& path);
  // The clock of the cache and of issuance stands still at `now` until changed.
  void set_clock(std::int64_t now);

 private:
  TempDir _dir;
  config::Settings _settings;
};

}  // namespace kelvaro::testing
