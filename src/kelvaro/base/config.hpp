// Every fixed value of the program, computed once when the program loads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "kelvaro/base/private_files.hpp"

namespace kelvaro::config {

// Raised when the settings cannot be computed (bad port text, no home folder, app-data folder
// not creatable or not ours).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string APP_NAME;
  std::string APP_VERSION;
  std::string LOCAL_HTTP_HOST;
  int LOCAL_HTTP_PORT = 0;
  std::string KIS_APPROVAL_URL;
  std::string KIS_WS_URL;
  std::int64_t APPROVAL_TTL_SEC = 0;
  std::string DEFAULT_V4_URL;
  std::string USER_AGENT;
  std::filesystem::path CACHE_PATH;
  // The window's profile (cookies, site data, cache). On Windows it is in the local app-data
  // folder (local_app_data_dir), never in the roaming one: a browser profile is large,
  // rewritten all the time and bound to this machine. On Linux, and on Windows when no local
  // folder can be found, beside CACHE_PATH. Not created here: the window makes it.
  std::filesystem::path PROFILE_DIR;
  std::string WINDOW_TITLE;
};

inline constexpr const char* DEFAULT_KIS_APPROVAL_URL =
    "https://openapi.koreainvestment.com:9443/oauth2/Approval";
inline constexpr const char* DEFAULT_KIS_WS_URL = "ws://ops.koreainvestment.com:21000";
inline constexpr const char* DEFAULT_V4_START_URL = "https://v4.vumo.co.kr/index_main_v4.php";
// The window's title; also the title of the box that reports a failed start-up, which may
// come before the settings exist.
inline constexpr const char* WINDOW_TITLE = "The 젤토 (한투)";

// Reads one environment variable; nullopt when it is not set (set-but-empty is "").
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The home folder of the current user in the account database; nullopt when it has none.
using AccountHomeLookup = std::function<std::optional<std::string>()>;

// Reads a port the way VUMO_HANTU_PORT is read: surrounding white space (Unicode white space
// included), one sign and leading zeros are allowed; anything else (the empty text included)
// throws ConfigError. The result must also be a usable TCP port (1..65535).
int parse_port(const std::string& text);

// The per-user app-data folder, created with its parents if missing and left private to the
// user (see os::make_private_dir: an existing folder's wider mode is tightened, a folder
// or link of another user refused). The home folder is HOME, else USERPROFILE, else the
// account database's: a desktop session started by a service manager may set neither.
std::filesystem::path app_data_dir(const EnvLookup& env = process_env,
                                   const AccountHomeLookup& home = os::account_home);

// The per-user folder for what belongs to this machine only (Windows' %LOCALAPPDATA%):
// LOCALAPPDATA joined with the program's folder name, else the home folder (found as
// app_data_dir finds it) joined with AppData/Local and that name. Only computed: nothing is
// created or checked.
std::filesystem::path local_app_data_dir(const EnvLookup& env = process_env,
                                         const AccountHomeLookup& home = os::account_home);

// Computes every setting in order; creates the app-data folder as its one side effect.
Settings compute_settings(const EnvLookup& env = process_env,
                          const AccountHomeLookup& home = os::account_home);

// The settings of this process. load() computes them from the environment exactly once and
// must run before any other thread starts; settings() then reads them from anywhere.
void load();
const Settings& settings();
// Installs settings made elsewhere (tests, benchmarks) instead of load().
void install(Settings s);

}  // namespace kelvaro::config
