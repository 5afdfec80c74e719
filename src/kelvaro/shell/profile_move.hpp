// The window's profile moves once from where earlier versions kept it (the app-data folder,
// which Windows roams) to where it belongs now (config::Settings::PROFILE_DIR). The profile
// holds the web app's login: moving it spares the user a new login after the upgrade, but
// nothing about it is worth a failed start-up. So every failure is logged and start-up goes on
// with the new folder, empty.
//
// Threading: the main thread, after the program has claimed its place (no other copy of it
// uses the profile then) and before the window exists.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

namespace kelvaro::shell {

enum class ProfileMove {
  nothing_to_move,  // no profile at `from`
  already_there,    // `to` exists: the move was done (or the new one used) before; `from` kept
  renamed,          // moved in one step (same volume)
  copied,           // copied, then the old one removed (another volume, or renaming refused)
  failed,           // logged; `from` left as it was (or partly removed after a full copy)
};

// Renames a folder; sets `error` instead of throwing.
using RenameFolder = std::function<void(const std::filesystem::path& from,
                                        const std::filesystem::path& to, std::error_code& error)>;

// Moves the folder `from` to `to` unless `to` exists already: a rename when the system can do
// one, else a copy to a folder beside `to` that is renamed into place once complete (so `to`
// never holds half a profile), then the removal of `from`. `to`'s parent is made (private to
// the user) when missing. Never throws; `rename` is the seam that tests use to play a rename
// across volumes.
ProfileMove move_profile(const std::filesystem::path& from, const std::filesystem::path& to,
                         const RenameFolder& rename = {});

}  // namespace kelvaro::shell
