#include "kelvaro/approval/cache.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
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

std::function<std::int64_t()>& clock_override() {
  static std::function<std::int64_t()> clock;
  return clock;
}

std::filesystem::path target_of(const std::optional<std::filesystem::path>& path) {
  return path ? *path : config::settings().CACHE_PATH;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > MAX_CACHE_FILE_BYTES) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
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

void save_approval(const std::string& approval_key, std::int64_t expires_at,
                   const std::optional<std::filesystem::path>& path) {
  const std::filesystem::path target = target_of(path);
  // The folder may have been removed while the program runs; bring it back, private again.
  if (target.has_parent_path()) os::make_private_dir(target.parent_path());

  const json::object record{{"approval_key", approval_key}, {"expires_at", expires_at}};
  const std::string sealed = _dpapi_protect(json_text::write(record));

  // In place and whole; the last writer wins.
  os::write_private_file(target, sealed);
}

std::optional<ApprovalRecord> load_approval(const std::optional<std::filesystem::path>& path) {
  std::filesystem::path target;
  try {
    target = target_of(path);
  } catch (...) {
    return std::nullopt;
  }
  const auto bytes = read_small_file(target);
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
  return ApprovalRecord{std::move(key), *expires_at, remaining};
}

}  // namespace kelvaro::cache
