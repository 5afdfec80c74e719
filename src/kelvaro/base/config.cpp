#include "kelvaro/base/config.hpp"

#include <cstdlib>
#include <memory>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/base/private_files.hpp"
#include "kelvaro/base/text.hpp"

namespace kelvaro::config {
namespace {

constexpr const char* APP_NAME = "VumoHantu";
constexpr const char* APP_VERSION = "1.0";
constexpr const char* LOCAL_HTTP_HOST = "127.0.0.1";
constexpr const char* DEFAULT_PORT_TEXT = "17890";
constexpr std::int64_t APPROVAL_TTL_SEC = 86400;
constexpr const char* USER_AGENT_PREFIX =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 VumoHantu/";
constexpr const char* CACHE_FILE_NAME = "approval.dat";
constexpr const char* PROFILE_FOLDER_NAME = "WebView";
#if defined(_WIN32)
// Microsoft asks for the WebView2 user data folder to stay out of the roaming profile:
// https://learn.microsoft.com/en-us/microsoft-edge/webview2/concepts/user-data-folder
constexpr bool PROFILE_IN_LOCAL_APP_DATA = true;
#else
constexpr bool PROFILE_IN_LOCAL_APP_DATA = false;
#endif

// Written once by load()/install() before other threads exist; read-only afterwards.
std::unique_ptr<Settings>& slot() {
  static std::unique_ptr<Settings> s;
  return s;
}

}  // namespace

std::optional<std::string> process_env(const char* name) { return os::get_environment(name); }

int parse_port(const std::string& raw) {
  const std::string text = json_text::trim(raw);
  std::size_t i = 0;
  const std::size_t e = text.size();
  bool negative = false;
  if (i < e && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == e) {
    throw ConfigError("VUMO_HANTU_PORT must be a whole number, got \"" + raw + "\"");
  }
  std::int64_t value = 0;
  for (; i < e; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      throw ConfigError("VUMO_HANTU_PORT must be a whole number, got \"" + raw + "\"");
    }
    // Anything past six digits is out of range anyway; stop growing to avoid overflow.
    if (value < 1000000) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < 1 || value > 65535) {
    throw ConfigError("VUMO_HANTU_PORT must be a TCP port between 1 and 65535, got \"" + raw +
                      "\"");
  }
  return static_cast<int>(value);
}

namespace {

// The user's home: HOME, else USERPROFILE, else the account database's.
std::string home_dir(const EnvLookup& env, const AccountHomeLookup& account, const char* first) {
  if (const auto h = env("HOME"); h && !h->empty()) return *h;
  if (const auto up = env("USERPROFILE"); up && !up->empty()) return *up;
  if (auto from_account = account ? account() : std::nullopt; from_account) {
    return std::move(*from_account);
  }
  throw ConfigError(std::string("cannot find the home folder: neither ") + first +
                    " nor HOME is set, and the account database names none");
}

// The folder `variable` names, else `fallback` (AppData/Roaming, AppData/Local) in the home.
std::filesystem::path profile_base(const EnvLookup& env, const AccountHomeLookup& account,
                                   const char* variable, const char* fallback) {
  const auto named = env(variable);
  if (named && !named->empty()) return text::utf8_path(*named);
  return text::utf8_path(home_dir(env, account, variable)) / "AppData" / fallback;
}

}  // namespace

std::filesystem::path local_app_data_dir(const EnvLookup& env, const AccountHomeLookup& account) {
  return profile_base(env, account, "LOCALAPPDATA", "Local") / APP_NAME;
}

std::filesystem::path app_data_dir(const EnvLookup& env, const AccountHomeLookup& account) {
  const std::filesystem::path base = profile_base(env, account, "APPDATA", "Roaming");
  const std::filesystem::path dir = base / APP_NAME;
  // It will hold the web view's login cookies and the approval key: other local users must not
  // even list it. A folder left wider by an earlier version is tightened on every start.
  try {
    os::make_private_dir(dir);
  } catch (const std::exception& e) {
    throw ConfigError(std::string("app-data folder: ") + e.what());
  }
  return dir;
}

Settings compute_settings(const EnvLookup& env, const AccountHomeLookup& account) {
  Settings s;
  s.APP_NAME = APP_NAME;
  s.APP_VERSION = APP_VERSION;
  s.LOCAL_HTTP_HOST = LOCAL_HTTP_HOST;
  s.LOCAL_HTTP_PORT = parse_port(env("VUMO_HANTU_PORT").value_or(DEFAULT_PORT_TEXT));
  s.KIS_APPROVAL_URL = DEFAULT_KIS_APPROVAL_URL;
  s.KIS_WS_URL = env("VUMO_KIS_WS_URL").value_or(DEFAULT_KIS_WS_URL);
  s.APPROVAL_TTL_SEC = APPROVAL_TTL_SEC;
  s.DEFAULT_V4_URL = env("VUMO_V4_URL").value_or(DEFAULT_V4_START_URL);
  s.USER_AGENT = std::string(USER_AGENT_PREFIX) + s.APP_VERSION;
  const std::filesystem::path app_data = app_data_dir(env, account);
  s.CACHE_PATH = app_data / CACHE_FILE_NAME;
  s.PROFILE_DIR = app_data / PROFILE_FOLDER_NAME;
  if (PROFILE_IN_LOCAL_APP_DATA) {
    // Windows always names both folders; an environment that names only APPDATA keeps the
    // profile where earlier versions had it rather than stop the program.
    try {
      s.PROFILE_DIR = local_app_data_dir(env, account) / PROFILE_FOLDER_NAME;
    } catch (const ConfigError&) {
    }
  }
  s.WINDOW_TITLE = config::WINDOW_TITLE;
  return s;
}

void load() {
  if (!slot()) slot() = std::make_unique<Settings>(compute_settings());
}

const Settings& settings() {
  if (!slot()) load();
  return *slot();
}

void install(Settings s) { slot() = std::make_unique<Settings>(std::move(s)); }

}  // namespace kelvaro::config
