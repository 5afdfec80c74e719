#include "kelvaro/shell/profile_move.hpp"

#include <exception>
#include <string>

#include "kelvaro/base/log.hpp"
#include "kelvaro/base/private_files.hpp"
#include "kelvaro/base/text.hpp"

namespace kelvaro::shell {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("kelvaro.profile");
  return l;
}

bool present_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void system_rename(const fs::path& from, const fs::path& to, std::error_code& error) {
  fs::rename(from, to, error);
}

// Copies `from` into `to` through `partial`, a sibling of `to`: a copy cut short leaves no
// profile at `to`, only a leftover that the next attempt clears. Throws on failure.
void copy_into_place(const fs::path& from, const fs::path& to, const fs::path& partial) {
  fs::remove_all(partial);
  fs::copy(from, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::rename(partial, to);
}

}  // namespace

ProfileMove move_profile(const fs::path& from, const fs::path& to, const RenameFolder& rename) {
  if (!present_at(from)) return ProfileMove::nothing_to_move;
  if (present_at(to)) {
    logger()->debug("an earlier profile is left at {}: {} is in use", text::utf8_text(from),
                    text::utf8_text(to));
    return ProfileMove::already_there;
  }
  const std::string from_text = text::utf8_text(from);
  const std::string to_text = text::utf8_text(to);
  try {
    os::make_private_dir(to.parent_path());
  } catch (const std::exception& e) {
    logger()->warn("the profile stays at {} and a new one is started: {}", from_text, e.what());
    return ProfileMove::failed;
  }

  std::error_code renamed;
  (rename ? rename : RenameFolder(system_rename))(from, to, renamed);
  if (!renamed) {
    logger()->info("profile moved from {} to {}", from_text, to_text);
    return ProfileMove::renamed;
  }

  // Another volume (a redirected folder) cannot take a rename; a copy can.
  fs::path partial = to;
  partial += ".partial";
  try {
    copy_into_place(from, to, partial);
  } catch (const std::exception& e) {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    logger()->warn(
        "the profile stays at {} and a new one is started at {}: renaming failed ({}), "
        "copying failed ({})",
        from_text, to_text, renamed.message(), e.what());
    return ProfileMove::failed;
  }
  std::error_code removed;
  fs::remove_all(from, removed);
  if (removed) {
    logger()->warn("profile copied from {} to {}, but the old one could not be removed: {}",
                   from_text, to_text, removed.message());
    return ProfileMove::failed;
  }
  logger()->info("profile copied from {} to {} (renaming failed: {})", from_text, to_text,
                 renamed.message());
  return ProfileMove::copied;
}

}  // namespace kelvaro::shell
