// Protection of small secrets at rest, bound to the current user account. Windows: DPAPI.
// Linux: "KVH1" + 24-byte nonce + XChaCha20-Poly1305 ciphertext and tag, under a random
// 32-byte key of this user kept in the Secret Service, or in a key file readable only by the
// user when no Secret Service is reachable.
// Every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvaro::approval {

// Protection or unprotection failed. Its messages never carry the protected content.
class ProtectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The protected form of `raw`; never begins with "PLAIN:". Throws ProtectError.
std::string protect(std::string_view raw);

// Undoes protect() for the same user; throws ProtectError for content that cannot be undone
// (another user's or another key's content, damaged or short content, no key at all).
std::string unprotect(std::string_view protected_bytes);

// HMAC-SHA256 of `message` under `key`: 32 bytes. Throws ProtectError.
std::string keyed_hash(std::string_view key, std::string_view message);

// `count` bytes from the system's cryptographic random source. Throws ProtectError.
std::string random_bytes(std::size_t count);

// ---- Linux key stores ---------------------------------------------------------------------------

// Where the key that protect() uses came from.
enum class KeyStore { none, secret_service, key_file };

struct ProtectOptions {
  // The key file; empty: $XDG_DATA_HOME/kelvaro/cache.key, or ~/.local/share/kelvaro/cache.key.
  std::filesystem::path key_file;
  // Whether to ask the Secret Service; nullopt: only when the session has a bus
  // (DBUS_SESSION_BUS_ADDRESS), since starting one just for this is not ours to do.
  std::optional<bool> use_secret_service;
  // The "application" attribute of the key's Secret Service item; empty: the program's own.
  std::string secret_service_application;
};

// Options for the rest of the process, and forgets the key held in memory. Tests only; call it
// while no other thread protects or unprotects.
void set_protect_options_for_testing(ProtectOptions options);

// The store of the key held in memory (none before the first key was found or made).
KeyStore current_key_store();

}  // namespace kelvaro::approval
