// Files another local user must not reach: their modes, the umask they are made under, and
// acting as that second user to see what another account on the same machine could open.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace kelvaro::testing {

// The account that plays the other user (nobody).
inline constexpr unsigned OTHER_UID = 65534;
inline constexpr unsigned OTHER_GID = 65534;

// Whether the other user could open `path` for reading (a folder: list it). nullopt when this
// process cannot act as another user (it does not run as root); callers then check modes only.
std::optional<bool> other_user_can_open(const std::filesystem::path& path);

// Whether this process can give files to another user (chown), which only root can.
bool can_act_as_other_user();

// The permission bits of `path` (links followed); records a failure when it cannot be examined.
mode_t mode_of(const std::filesystem::path& path);

// Sets the process umask while it exists and puts the previous one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : _previous(::umask(mask)) {}
  ~Umask() { ::umask(_previous); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t _previous;
};

}  // namespace kelvaro::testing
