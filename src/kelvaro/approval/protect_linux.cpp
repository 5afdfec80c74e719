// User-bound protection on Linux: XChaCha20-Poly1305 (libsodium) under a random per-user key.
//
// Format: "KVH1" | 24-byte random nonce | ciphertext | 16-byte tag. The prefix is also the
// associated data, so a blob cannot be passed off under another format version.
//
// The key lives in the Secret Service (the login keyring) when the session has a bus, else in
// a key file of mode 0600 under $XDG_DATA_HOME. A locked keyring answers a lookup with nothing
// and no error, exactly like a keyring that holds no key yet; so a key is minted only when none
// can be found anywhere, and it counts as kept in the Secret Service only once storing it there
// succeeded. A failed store falls back to the key file, which later lookups also consult.
// A key file that cannot be used (another owner, a mode others can read, damaged) does not stop
// the program while the Secret Service can take a fresh key: the key goes there, the file is
// left as it is, and a warning says so once (the next runs find the key in the keyring first).
// Only when neither store can be used does protection fail, naming the file and what it needs.
#if !defined(_WIN32)

#include "kelvaro/approval/protect.hpp"
#include "kelvaro/base/private_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include <libsecret/secret.h>
#include <sodium.h>

#include "kelvaro/base/fd_linux.hpp"
#include "kelvaro/base/log.hpp"

namespace kelvaro::approval {
namespace {

constexpr std::string_view FORMAT_PREFIX = "KVH1";
constexpr std::size_t KEY_BYTES = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t MIN_BLOB_BYTES = FORMAT_PREFIX.size() + NONCE_BYTES + TAG_BYTES;

constexpr const char* SCHEMA_NAME = "org.kelvaro.ApprovalCacheKey";
constexpr const char* DEFAULT_APPLICATION = "kelvaro";
constexpr const char* ITEM_LABEL = "kelvaro approval-key cache";
constexpr const char* KEY_FOLDER = "kelvaro";
constexpr const char* KEY_FILE_NAME = "cache.key";
// The protection layer's own logger: it speaks only about a key file it has to pass over.
constexpr const char* LOGGER_NAME = "kelvaro.protect";

using Key = std::array<unsigned char, KEY_BYTES>;

struct FoundKey {
  Key key;
  KeyStore store;
};

struct KeyState {
  // Guards the fields below; held only to copy them.
  std::mutex mutex;
  ProtectOptions options;
  std::optional<Key> key;
  KeyStore store = KeyStore::none;
  // Held while a key is looked up or made (I/O), so that two first uses at the same time
  // mint one key, not two that overwrite each other. Once a key is held it is not taken.
  std::mutex acquire;
};

KeyState& state() {
  static KeyState s;
  return s;
}

void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw ProtectError("libsodium cannot be initialised");
}

std::string mode_text(mode_t mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

// ---- the Secret Service -------------------------------------------------------------------------

const SecretSchema& schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = SCHEMA_NAME;
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0].name = "application";
    out.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return out;
  }();
  return s;
}

bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

std::optional<Key> key_from_hex(const char* hex) {
  Key key{};
  std::size_t len = 0;
  const std::size_t hex_len = std::strlen(hex);
  if (hex_len != KEY_BYTES * 2) return std::nullopt;
  if (sodium_hex2bin(key.data(), key.size(), hex, hex_len, nullptr, &len, nullptr) != 0 ||
      len != KEY_BYTES) {
    return std::nullopt;
  }
  return key;
}

// The key held in the Secret Service; nothing when there is none, when the keyring is locked,
// or when the service cannot be reached.
std::optional<Key> secret_service_lookup(const std::string& application) {
  GError* error = nullptr;
  gchar* hex = secret_password_lookup_sync(&schema(), nullptr, &error, "application",
                                           application.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  if (hex == nullptr) return std::nullopt;
  auto key = key_from_hex(hex);
  secret_password_free(hex);
  return key;
}

bool secret_service_store(const std::string& application, const Key& key) {
  std::array<char, KEY_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, ITEM_LABEL, hex.data(),
                                 nullptr, &error, "application", application.c_str(), nullptr);
  sodium_memzero(hex.data(), hex.size());
  if (error != nullptr) g_error_free(error);
  return stored != FALSE;
}

// ---- the key file -------------------------------------------------------------------------------

std::filesystem::path default_key_file() {
  // XDG: a relative $XDG_DATA_HOME is to be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / KEY_FOLDER / KEY_FILE_NAME;
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (auto from_account = os::account_home()) {
    home = std::move(*from_account);
  }
  if (home.empty()) throw ProtectError("cannot find the home folder for the cache key file");
  return std::filesystem::path(home) / ".local" / "share" / KEY_FOLDER / KEY_FILE_NAME;
}

struct NoKeyFile {};
struct BadKeyFile {
  std::string reason;
};
using KeyFileState = std::variant<NoKeyFile, BadKeyFile, Key>;

// The key in the key file; a file that cannot be used comes back with the reason, worded for
// the message that the user reads.
KeyFileState read_key_file(const std::filesystem::path& path) {
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return NoKeyFile{};
    if (errno == ELOOP) return BadKeyFile{"심볼릭 링크입니다"};
    return BadKeyFile{os::errno_text(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return BadKeyFile{os::errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return BadKeyFile{"일반 파일이 아닙니다"};
  if (st.st_uid != ::geteuid()) {
    return BadKeyFile{"다른 사용자(uid " + std::to_string(st.st_uid) + ")의 파일입니다"};
  }
  // A key others could read protects nothing; better no cache than a false sense of one.
  if ((st.st_mode & 077) != 0) {
    return BadKeyFile{"다른 사용자도 접근할 수 있는 권한(" + mode_text(st.st_mode) + ")입니다"};
  }
  if (st.st_size != static_cast<off_t>(KEY_BYTES)) {
    return BadKeyFile{"손상되었습니다 (" + std::to_string(st.st_size) + "바이트, " +
                      std::to_string(KEY_BYTES) + "바이트여야 합니다)"};
  }
  Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return BadKeyFile{n < 0 ? os::errno_text(errno) : "손상되었습니다 (짧게 읽힘)"};
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// The key file cannot be made or written.
[[noreturn]] void key_file_failure(const std::filesystem::path& path, const std::string& why) {
  throw ProtectError("승인키 캐시 키 파일 " + path.string() + "을(를) 만들 수 없습니다: " + why);
}

// A key file is there but cannot be used, and no other store took a key: tell the user what
// the file must be, or that removing it lets a fresh key be made.
[[noreturn]] void unusable_key_file(const std::filesystem::path& path, const std::string& why) {
  throw ProtectError("승인키 캐시 키 파일 " + path.string() + "을(를) 쓸 수 없습니다: " + why +
                     ". 이 파일은 현재 사용자(uid " + std::to_string(::geteuid()) +
                     ") 소유의 일반 파일이고 권한이 0600(chmod 600)이어야 합니다. 파일을 고치거나 "
                     "지우면(새 키가 만들어집니다) 다시 발급할 수 있습니다.");
}

// Writes a fresh key to `path` atomically: the whole key goes to a new file made with O_EXCL
// and mode 0600, which is then linked under its final name. link() never replaces, so of two
// processes that race here one wins and the other reads the winner's key; and a crash leaves
// either no key file or a complete one, never a short one.
Key create_key_file(const std::filesystem::path& path, const Key& fresh) {
  const std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    key_file_failure(dir, os::errno_text(errno));

  std::array<unsigned char, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::array<char, 17> tag_hex{};
  sodium_bin2hex(tag_hex.data(), tag_hex.size(), tag.data(), tag.size());
  const std::filesystem::path temp =
      dir / (std::string(".") + KEY_FILE_NAME + "." + tag_hex.data() + ".new");

  {
    os::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) key_file_failure(path, os::errno_text(errno));
    if (!os::write_all(fd.get(), fresh.data(), fresh.size())) {
      const int err = errno;
      ::unlink(temp.c_str());
      key_file_failure(path, os::errno_text(err));
    }
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      key_file_failure(path, os::errno_text(err));
    }
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_err = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return fresh;
  if (link_err != EEXIST) key_file_failure(path, os::errno_text(link_err));
  // Another process made the key first: use its key.
  auto existing = read_key_file(path);
  if (auto* key = std::get_if<Key>(&existing)) return *key;
  if (auto* bad = std::get_if<BadKeyFile>(&existing)) unusable_key_file(path, bad->reason);
  key_file_failure(path, "vanished while it was made");
}

// ---- choosing the key ---------------------------------------------------------------------------

std::optional<FoundKey> find_or_make_key(const ProtectOptions& options, bool create) {
  const bool use_ss = options.use_secret_service.value_or(session_bus_present());
  const std::string application = options.secret_service_application.empty()
                                      ? std::string(DEFAULT_APPLICATION)
                                      : options.secret_service_application;
  if (use_ss) {
    if (auto key = secret_service_lookup(application)) {
      return FoundKey{*key, KeyStore::secret_service};
    }
  }
  // A key file made earlier (no bus then, or a locked keyring) still opens what it protected,
  // so it is preferred to minting a new key.
  const std::filesystem::path path =
      options.key_file.empty() ? default_key_file() : options.key_file;
  KeyFileState file = read_key_file(path);
  if (auto* key = std::get_if<Key>(&file)) return FoundKey{*key, KeyStore::key_file};
  if (!create) return std::nullopt;

  Key fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  const auto* bad = std::get_if<BadKeyFile>(&file);
  if (use_ss && secret_service_store(application, fresh)) {
    if (bad != nullptr) {
      // Once: from now on the keyring answers first and the file is not read again.
      log::get(LOGGER_NAME)
          ->warn(
              "cache key file {} is not used ({}); a new key is kept in the Secret Service "
              "and the file is left as it is",
              path.string(), bad->reason);
    }
    return FoundKey{fresh, KeyStore::secret_service};
  }
  if (bad != nullptr) {
    sodium_memzero(fresh.data(), fresh.size());
    unusable_key_file(path, bad->reason);
  }
  const Key kept = create_key_file(path, fresh);
  sodium_memzero(fresh.data(), fresh.size());
  return FoundKey{kept, KeyStore::key_file};
}

// The key held in memory, else one found (or, when `create`, made) and then held.
std::optional<Key> obtain_key(bool create) {
  KeyState& s = state();
  ProtectOptions options;
  {
    std::lock_guard lock(s.mutex);
    if (s.key) return s.key;
  }
  std::lock_guard acquiring(s.acquire);
  {
    std::lock_guard lock(s.mutex);
    if (s.key) return s.key;
    options = s.options;
  }
  auto found = find_or_make_key(options, create);
  if (!found) return std::nullopt;
  std::lock_guard lock(s.mutex);
  s.key = found->key;
  s.store = found->store;
  return found->key;
}

}  // namespace

std::string protect(std::string_view raw) {
  ensure_sodium();
  std::optional<Key> key = obtain_key(true);
  if (!key) throw ProtectError("no key to protect the cache with");

  std::string out(FORMAT_PREFIX.size() + NONCE_BYTES + raw.size() + TAG_BYTES, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(bytes, FORMAT_PREFIX.data(), FORMAT_PREFIX.size());
  unsigned char* nonce = bytes + FORMAT_PREFIX.size();
  randombytes_buf(nonce, NONCE_BYTES);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + NONCE_BYTES, &sealed_len, reinterpret_cast<const unsigned char*>(raw.data()),
      raw.size(), reinterpret_cast<const unsigned char*>(FORMAT_PREFIX.data()),
      FORMAT_PREFIX.size(), nullptr, nonce, key->data());
  sodium_memzero(key->data(), key->size());
  out.resize(FORMAT_PREFIX.size() + NONCE_BYTES + sealed_len);
  return out;
}

std::string unprotect(std::string_view blob) {
  ensure_sodium();
  if (blob.size() < MIN_BLOB_BYTES || blob.substr(0, FORMAT_PREFIX.size()) != FORMAT_PREFIX) {
    throw ProtectError("not protected content of this program");
  }
  std::optional<Key> key = obtain_key(false);
  if (!key) throw ProtectError("no key to unprotect the cache with");

  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = bytes + FORMAT_PREFIX.size();
  const unsigned char* sealed = nonce + NONCE_BYTES;
  const std::size_t sealed_len = blob.size() - FORMAT_PREFIX.size() - NONCE_BYTES;
  std::string out(sealed_len - TAG_BYTES, '\0');
  unsigned long long opened_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(out.data()), &opened_len, nullptr, sealed, sealed_len,
      reinterpret_cast<const unsigned char*>(FORMAT_PREFIX.data()), FORMAT_PREFIX.size(), nonce,
      key->data());
  sodium_memzero(key->data(), key->size());
  if (rc != 0) throw ProtectError("the content does not open under this user's key");
  out.resize(opened_len);
  return out;
}

std::string keyed_hash(std::string_view key, std::string_view message) {
  ensure_sodium();
  std::string out(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(out.data()));
  sodium_memzero(&state, sizeof state);
  return out;
}

std::string random_bytes(std::size_t count) {
  ensure_sodium();
  std::string out(count, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

void set_protect_options_for_testing(ProtectOptions options) {
  KeyState& s = state();
  std::lock_guard acquiring(s.acquire);
  std::lock_guard lock(s.mutex);
  if (s.key) sodium_memzero(s.key->data(), s.key->size());
  s.key.reset();
  s.store = KeyStore::none;
  s.options = std::move(options);
}

KeyStore current_key_store() {
  KeyState& s = state();
  std::lock_guard lock(s.mutex);
  return s.store;
}

}  // namespace kelvaro::approval

#endif  // !_WIN32
