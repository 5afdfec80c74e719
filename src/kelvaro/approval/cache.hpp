// The approval-key cache: the last KIS approval key and its expiry, in one file protected for
// the current user. Nothing is kept in memory: every load reads and unprotects the file anew.
// This module writes no log lines.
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
};

// Stores {"approval_key": ..., "expires_at": ...} protected at `path` (CACHE_PATH when not
// given), making the folder first. Folder and file are this user's alone (0700 and 0600 on
// POSIX); a symbolic link in the file's place is refused, not followed. The file is opened
// only after protection succeeded, so a failed protection leaves the old file as it was.
// Every failure goes to the caller.
void save_approval(const std::string& approval_key, std::int64_t expires_at,
                   const std::optional<std::filesystem::path>& path = std::nullopt);

// The record at `path` (CACHE_PATH when not given) while it is valid; nothing for every
// problem (no file, content that cannot be unprotected or read, expired, too far ahead).
std::optional<ApprovalRecord> load_approval(
    const std::optional<std::filesystem::path>& path = std::nullopt);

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
