#include "kelvaro/approval/cache.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kelvaro/approval/protect.hpp"
#include "kelvaro/base/config.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/private_files.hpp"

namespace kelvaro::cache {
namespace json = boost::json;

namespace {

constexpr std::string_view PLAIN_PREFIX = "PLAIN:";
// A record is about a hundred bytes (a few hundred protected). Anything much larger is not
// ours, and is refused before it is read whole into memory.
constexpr std::uintmax_t MAX_CACHE_FILE_BYTES = 64 * 1024;
// How far beyond the TTL an expiry may lie: covers a clock that stepped back a little since
// the save, and no more.
constexpr std::int64_t CLOCK_SLACK_SEC = 60;
// The binding secret: as long as an HMAC-SHA256 key needs to be.
constexpr std::size_t BINDING_SECRET_BYTES = 32;
// An HMAC-SHA256 in hex.
constexpr std::size_t TAG_HEX_CHARS = 64;

std::function<std::int64_t()>& clock_override() {
  static std::function<std::int64_t()> clock;
  return clock;
}

std::filesystem::path target_of(const std::optional<std::filesystem::path>& path) {
  return path ? *path : config::settings().CACHE_PATH;
}

// One process-wide turn for writing the record and its binding secret, which no read shares:
// both are rewritten in place, and a read between the truncation and the write would find
// nothing. Reads share their turn, so a page asking for its status from several connections
// does not queue them one after another.
std::shared_mutex& files_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

std::optional<std::string> read_in_turn(const std::filesystem::path& file) {
  const std::shared_lock lock(files_mutex());
  return os::read_private_file(file, MAX_CACHE_FILE_BYTES);
}

void write_in_turn(const std::filesystem::path& file, std::string_view bytes) {
  const std::lock_guard lock(files_mutex());
  os::write_private_file(file, bytes);
}

// The binding secret, when its file holds one that opens for this user.
std::optional<std::string> binding_secret(const std::filesystem::path& target) {
  const auto sealed = read_in_turn(binding_file_of(target));
  if (!sealed) return std::nullopt;
  try {
    std::string secret = approval::unprotect(*sealed);
    if (secret.size() == BINDING_SECRET_BYTES) return secret;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The binding secret, made and kept when there is none that opens: records bound under a lost
// secret then no longer match any app key, which costs one approval request.
std::string binding_secret_for_save(const std::filesystem::path& target) {
  static std::mutex making;  // two first saves of this process make one secret, not two
  const std::lock_guard lock(making);
  if (auto secret = binding_secret(target)) return *secret;
  std::string secret = approval::random_bytes(BINDING_SECRET_BYTES);
  write_in_turn(binding_file_of(target), approval::protect(secret));
  return secret;
}

std::string app_key_tag(std::string_view secret, std::string_view app_key) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::string mac = approval::keyed_hash(secret, app_key);
  std::string text;
  text.reserve(mac.size() * 2);
  for (unsigned char c : mac) {
    text += HEX[c >> 4];
    text += HEX[c & 0x0f];
  }
  return text;
}

// The tag as written, or empty when it is missing or not of the tag's form.
std::string tag_of(const json::value* v) {
  if (v == nullptr || !v->is_string()) return {};
  const json::string& text = v->get_string();
  if (text.size() != TAG_HEX_CHARS) return {};
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(text);
}

// Equal texts of equal length, in a time that does not tell where they first differ.
bool same_tag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

// A whole number in decimal digits with an optional sign and white space around it.
std::optional<std::int64_t> whole_number_text(std::string_view raw) {
  const std::string text = json_text::trim(raw);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that the most negative value still fits.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const auto r =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (r.ec != std::errc() || r.ptr != signed_digits.data() + signed_digits.size()) {
    return std::nullopt;
  }
  return value;
}

// The expiry of a record: blank -> 0, a number's whole part, a string holding a whole number.
std::optional<std::int64_t> expiry_of(const json::value* v) {
  if (json_text::is_blank(v)) return 0;
  switch (v->kind()) {
    case json::kind::int64:
      return v->get_int64();
    case json::kind::uint64: {
      const std::uint64_t u = v->get_uint64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    case json::kind::double_: {
      const double whole = std::trunc(v->get_double());
      // [-2^63, 2^63): both ends are exact in a double.
      if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(whole);
    }
    case json::kind::string:
      return whole_number_text(v->get_string());
    default:
      return std::nullopt;
  }
}

}  // namespace

std::int64_t now_sec() {
  if (const auto& clock = clock_override()) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_clock_for_testing(std::function<std::int64_t()> clock) {
  clock_override() = std::move(clock);
}

std::string _dpapi_protect(std::string_view raw) { return approval::protect(raw); }

std::string _dpapi_unprotect(std::string_view protected_bytes) {
  if (protected_bytes.substr(0, PLAIN_PREFIX.size()) == PLAIN_PREFIX) {
    return std::string(protected_bytes.substr(PLAIN_PREFIX.size()));
  }
#if defined(_WIN32)
  return approval::unprotect(protected_bytes);
#else
  try {
    return approval::unprotect(protected_bytes);
  } catch (const approval::ProtectError&) {
    throw approval::ProtectError("DPAPI credentials require Windows");
  }
#endif
}

std::filesystem::path binding_file_of(const std::filesystem::path& cache_file) {
  std::filesystem::path file = cache_file;
  file += ".bind";
  return file;
}

namespace {

void save_record(const std::string& approval_key, std::int64_t expires_at,
                 std::optional<std::string_view> app_key,
                 const std::optional<std::filesystem::path>& path) {
  const std::filesystem::path target = target_of(path);
  // The folder may have been removed while the program runs; bring it back, private again.
  if (target.has_parent_path()) os::make_private_dir(target.parent_path());

  json::object record{{"approval_key", approval_key}, {"expires_at", expires_at}};
  if (app_key) record["app_key_tag"] = app_key_tag(binding_secret_for_save(target), *app_key);
  const std::string sealed = _dpapi_protect(json_text::write(record));

  // In place and whole; the last writer wins.
  write_in_turn(target, sealed);
}

}  // namespace

void save_approval(const std::string& approval_key, std::int64_t expires_at,
                   const std::optional<std::filesystem::path>& path) {
  save_record(approval_key, expires_at, std::nullopt, path);
}

void save_approval_for(std::string_view app_key, const std::string& approval_key,
                       std::int64_t expires_at, const std::optional<std::filesystem::path>& path) {
  save_record(approval_key, expires_at, app_key, path);
}

std::optional<ApprovalRecord> load_approval(const std::optional<std::filesystem::path>& path) {
  std::filesystem::path target;
  try {
    target = target_of(path);
  } catch (...) {
    return std::nullopt;
  }
  const auto bytes = read_in_turn(target);
  if (!bytes) return std::nullopt;

  std::optional<json::value> parsed;
  try {
    parsed = json_text::parse(_dpapi_unprotect(*bytes));
  } catch (...) {
    return std::nullopt;  // cannot be unprotected, or nests too deep
  }
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& obj = parsed->get_object();

  std::string key = json_text::trim(json_text::text_of(obj, "approval_key"));
  const auto expires_at = expiry_of(obj.if_contains("expires_at"));
  if (!expires_at || key.empty()) return std::nullopt;

  // A record is invalid from the second that "expires_at" names.
  if (*expires_at <= now_sec()) return std::nullopt;
  const std::int64_t now = now_sec();
  std::int64_t remaining = 0;
  if (__builtin_sub_overflow(*expires_at, now, &remaining)) return std::nullopt;  // far ahead
  if (remaining < 0) remaining = 0;
  if (remaining > config::settings().APPROVAL_TTL_SEC + CLOCK_SLACK_SEC) return std::nullopt;
  return ApprovalRecord{std::move(key), *expires_at, remaining,
                        tag_of(obj.if_contains("app_key_tag"))};
}

std::optional<ApprovalRecord> load_approval_for(std::string_view app_key,
                                                const std::optional<std::filesystem::path>& path) {
  auto record = load_approval(path);
  if (!record || record->app_key_tag.empty()) return std::nullopt;
  try {
    const auto secret = binding_secret(target_of(path));
    if (!secret || !same_tag(record->app_key_tag, app_key_tag(*secret, app_key))) {
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;  // no HMAC to be had
  }
  return record;
}

}  // namespace kelvaro::cache
