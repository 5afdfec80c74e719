#include "support/approval_env.hpp"

#include <optional>

#include "kelvaro/approval/cache.hpp"
#include "kelvaro/approval/https_client.hpp"
#include "kelvaro/approval/protect.hpp"

namespace kelvaro::testing {

ApprovalEnv::ApprovalEnv(const std::string& approval_url) {
  const std::string appdata = (_dir.path() / "appdata").string();
  _settings = config::compute_settings([appdata](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "APPDATA") return appdata;
    return std::nullopt;
  });
  _settings.KIS_APPROVAL_URL = approval_url;
  config::install(_settings);
  approval::set_protect_options_for_testing(
      approval::ProtectOptions{key_file(), /*use_secret_service=*/false, {}});
  cache::set_clock_for_testing({});
}

ApprovalEnv::~ApprovalEnv() {
  cache::set_clock_for_testing({});
  approval::set_client_options_for_testing({});
}

void ApprovalEnv::use_key_file(const std::filesystem::path& path) {
  approval::set_protect_options_for_testing(approval::ProtectOptions{path, false, {}});
}

void ApprovalEnv::set_clock(std::int64_t now) {
  cache::set_clock_for_testing([now] { return now; });
}

}  // namespace kelvaro::testing
