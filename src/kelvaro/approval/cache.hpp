// The approval-key cache: the last KIS approval key, its expiry and the app key it was issued
// for (as a keyed hash), in one file protected for the current user, the hash's secret in a
// second one beside it. Nothing is kept in memory: every load reads and unprotects anew.
// This module writes no log lines.
//
// Threading: every function may be called from any thread. Loads and saves of this process
// take turns: the record is rewritten in place (truncated, then written), and a load in between
// would find it empty. Another process can still meet a half-written file; it then sees no
// record, as it would see none at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaro::cache {

// A valid record as load_approval hands it out.
struct ApprovalRecord {
  std::string approval_key;        // trimmed, never empty
  std::int64_t expires_at = 0;     // whole Unix seconds
  std::int64_t remaining_sec = 0;  // 0 or more
  // What binds the record to the app key it was issued for: the HMAC-SHA256 of that app key
  // under this installation's binding secret, in lower-case hex. Empty for a record written
  // before records were bound (or whose binding is damaged): the status still reports it, but
  // no issue hands it out, since nothing tells whose app key it was issued for.
  std::string app_key_tag;
};

// Stores a record bound to no app key, in the form records had before they were bound: the
// status reports it, no issue hands it out. Otherwise as save_approval_for.
void save_approval(const std::string& approval_key, std::int64_t expires_at,
                   const std::optional<std::filesystem::path>& path = std::nullopt);

// Stores {"approval_key": ..., "expires_at": ..., "app_key_tag": ...} protected at `path`
// (CACHE_PATH when not given), making the folder first; the record is bound to `app_key` (see
// ApprovalRecord::app_key_tag), never holding it. The binding secret is 32 random bytes kept
// protected beside the record (binding_file_of), made on the first save that finds none it can
// open. Folder and files are this user's alone (0700 and 0600 on POSIX); a symbolic link in a
// file's place is refused, not followed. A file is opened only after its protection succeeded,
// so a failed protection leaves the old file as it was. Every failure goes to the caller.
void save_approval_for(std::string_view app_key, const std::string& approval_key,
                       std::int64_t expires_at,
                       const std::optional<std::filesystem::path>& path = std::nullopt);

// The record at `path` (CACHE_PATH when not given) while it is valid, bound or not (what the
// status reports); nothing for every problem (no file, content that cannot be unprotected or
// read, expired, too far ahead, and what save_approval would refuse to write to: a link, a FIFO,
// anything but a regular file of this user).
std::optional<ApprovalRecord> load_approval(
    const std::optional<std::filesystem::path>& path = std::nullopt);

// As load_approval, but only a record bound to `app_key`: nothing for an unbound record, one of
// another app key, or one whose binding secret is gone or cannot be opened.
std::optional<ApprovalRecord> load_approval_for(
    std::string_view app_key, const std::optional<std::filesystem::path>& path = std::nullopt);

// The file beside the record at `cache_file` that keeps the binding secret, protected.
std::filesystem::path binding_file_of(const std::filesystem::path& cache_file);

// The protected form of the record's bytes. Never the plain form.
std::string _dpapi_protect(std::string_view raw);
// The record's bytes: the rest of a "PLAIN:" file, else the platform's unprotection. Throws
// when the content cannot be unprotected.
std::string _dpapi_unprotect(std::string_view protected_bytes);

// The wall clock in whole Unix seconds, fraction dropped.
std::int64_t now_sec();
// Replaces the clock of now_sec() (an empty function restores the system clock). Tests only;
// call it while no other thread reads the clock.
void set_clock_for_testing(std::function<std::int64_t()> clock);

}  // namespace kelvaro::cache
