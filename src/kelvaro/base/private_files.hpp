// The folders and files that only the current user may reach: the app-data folder holds the web
// view's login cookies and the approval-key cache, which other local users must not read.
// One file per platform (private_files_linux.cpp, private_files_windows.cpp).
//
// Threading: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaro::os {

// Makes `dir` if it is missing (its missing parents with the usual mode) and leaves it a folder
// that only this user can enter. POSIX: owned by this user, mode 0700; a wider mode is
// tightened. A folder of another user cannot be tightened and stays readable to its owner, so
// it is refused, and so is a symbolic link that another user owns (whoever owns the link
// decides where the folder is); a link of this user's own is followed. Windows: the per-user
// profile's access rules already keep others out; the folder is only made. Throws
// std::runtime_error with a message for the user.
void make_private_dir(const std::filesystem::path& dir);

// Makes sure `path` is a regular file of this user that only this user can read or write,
// without changing its content: created empty when missing (POSIX: mode 0600; an existing
// file's wider mode is tightened). A symbolic link at `path` is refused and never followed, and
// so is anything but a regular file of this user. The folder must exist. For files that a
// library then opens by name to append to (the log). Windows: the profile's access rules keep
// others out; only a link or other reparse point is refused. Throws std::runtime_error.
void prepare_private_file(const std::filesystem::path& path);

// This user's home folder as the account database names it (getpwuid_r); nullopt when it names
// none, and on Windows, where the environment always names the profile.
std::optional<std::string> account_home();

// The content of `path` when it is a regular file of this user of at most `max_bytes`, the
// checks that write_private_file makes before writing: nothing for a missing or unreadable
// file, anything but a regular file (a folder, a FIFO, a device), a larger file, and on POSIX
// a file of another user. A symbolic link (Windows: any reparse point) at `path` is never
// followed, and a FIFO there is never waited on. Never throws.
std::optional<std::string> read_private_file(const std::filesystem::path& path,
                                             std::uintmax_t max_bytes);

// Replaces the content of `path` with `bytes` in place, without a temporary file, leaving a
// regular file of this user that only this user can read or write (POSIX: mode 0600, an
// existing file's wider mode tightened). A symbolic link at `path` is refused and never
// followed; so is anything but a regular file of this user. The folder must exist. Throws
// std::runtime_error with a message for the user.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelvaro::os
