/*
 * Writes Boost.JSON values as one-line text, reads JSON text back, and scans UTF-8 for validation,
 * repair, trimming and cutting. Writing runs through append(), which calls itself for nested
 * arrays and objects and passes strings to append_quoted() and doubles to append_double(). The
 * scanning functions share sequence_at(): a positive result is a good sequence, a negative one a
 * bad stretch, and stepping by the magnitude moves them forward either way. Nothing here keeps
 * state between calls; the append functions add to the caller's string.
 */
#include "kelvaro/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/error.hpp>

namespace kelvaro::json_text {
namespace json = boost::json;

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    // JSON has no NaN; Boost.JSON 1.81 reads a zero with a huge exponent ("0e400") as NaN,
    // and zero is what such a number is.
    out += "0.0";
    return;
  }
  if (std::isinf(d)) {
    // Reads back as the same infinity in any IEEE reader.
    out += d > 0 ? "1e999" : "-1e999";
    return;
  }
  std::array<char, 32> buf{};
  // Without a precision, to_chars gives the shortest text that reads back as the same double, at
  // most 24 characters, so the buffer cannot run out.
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  const std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  // 5.0 arrives here as "5" and gets ".0" added below; 1e23 arrives as "1e+23" and stays as it is.
  out += text;
  // A whole double keeps a fraction mark, so it reads back as a double, not as an integer.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Length of the well-formed UTF-8 sequence at `i`, or the length of its maximal ill-formed
// subpart negated (at least 1) when it is not well formed.
int sequence_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int len = 0;
  // lo and hi bound the second byte only; later bytes run from 80 to BF. The narrower bounds set
  // below keep out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    len = 3;
  } else if (b0 == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    // 80..C1 and F5..FF begin no sequence, so the bad part is this one byte.
    return -1;
  }
  int have = 1;
  for (; have < len; ++have) {
    if (i + have >= s.size()) return -have;
    const auto b = static_cast<unsigned char>(s[i + have]);
    const unsigned char l = have == 1 ? lo : 0x80;
    const unsigned char h = have == 1 ? hi : 0xBF;
    // The offending byte is not counted, because it may begin a character itself: E2 82 41 gives
    // -2, and the caller goes on at 41.
    if (b < l || b > h) return -have;
  }
  return len;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and does not count as white.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Needs the positive length that sequence_at() gave for the same position; it checks nothing
// itself. E3 80 80 gives 3 << 12, which is U+3000.
char32_t decode(std::string_view s, std::size_t i, int len) {
  const auto b = [&](int k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of characters copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of multi-byte characters are 80 or above, so they stay in the run and are copied as
    // they stand, well formed or not.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

// Adds to `out` without clearing it, which lets the recursion build nested values in one string.
// The call depth follows the nesting of the value.
void append(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: {
      // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot fail
      // here.
      std::array<char, 24> buf{};
      const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v.get_int64());
      out.append(buf.data(), r.ptr);
      break;
    }
    case json::kind::uint64: {
      std::array<char, 24> buf{};
      const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v.get_uint64());
      out.append(buf.data(), r.ptr);
      break;
    }
    case json::kind::double_: append_double(out, v.get_double()); break;
    case json::kind::string: {
      const auto& s = v.get_string();
      append_quoted(out, std::string_view(s.data(), s.size()));
      break;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        append(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, std::string_view(m.key().data(), m.key().size()));
        out += ": ";
        append(out, m.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string write(const json::value& v) {
  std::string out;
  append(out, v);
  return out;
}

std::optional<json::value> parse(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // A byte order mark is valid UTF-8 and passes the check above, so it needs a test of its own.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  json::parse_options opts;
  opts.max_depth = JSON_MAX_DEPTH;
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec,
                              json::storage_ptr(), opts);
  // Must come before the general test, which would turn text that is too deep into a plain
  // nullopt.
  if (ec == json::error::too_deep) throw JsonTooDeep();
  if (ec) return std::nullopt;
  return v;
}

// Takes a pointer so that the result of if_contains() can be passed straight in, null meaning a
// missing member.
bool is_blank(const json::value* v) {
  if (v == nullptr) return true;
  switch (v->kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return !v->get_bool();
    case json::kind::int64: return v->get_int64() == 0;
    case json::kind::uint64: return v->get_uint64() == 0;
    // Negative zero compares equal to 0.0. NaN counts as zero here just as it does in
    // append_double().
    case json::kind::double_: return v->get_double() == 0.0 || std::isnan(v->get_double());
    case json::kind::string: return v->get_string().empty();
    case json::kind::array: return v->get_array().empty();
    case json::kind::object: return v->get_object().empty();
  }
  return true;
}

std::string text_of(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(json::string_view(key.data(), key.size()));
  // Also catches the null pointer of a missing member, so `v` may be dereferenced below. A member
  // holding false or 0 ends here as "", while true goes on to become "true".
  if (is_blank(v)) return {};
  if (v->is_string()) return std::string(v->get_string());
  return write(*v);
}

std::string trim(std::string_view text) {
  // Walk forward over leading white space, then find the end of the last non-white character.
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-white character
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const int len = sequence_at(text, i);
    const std::size_t step = len > 0 ? std::size_t(len) : std::size_t(-len);
    // decode() runs only on a good sequence; ill-formed bytes count as text and are kept.
    const bool white = len > 0 && is_white_space(decode(text, i, len));
    if (!white) {
      if (!seen) begin = i;
      seen = true;
      // Moves on with each non-white character, so inner white space survives: for " a b " begin
      // is 1, end goes to 2 and then 4, and the result is "a b".
      end = i + step;
    }
    i += step;
  }
  if (!seen) return {};
  return std::string(text.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII fast path: most traffic is ASCII.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const int len = sequence_at(bytes, i);
    if (len < 0) return false;
    i += std::size_t(len);
  }
  return true;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Start of the good bytes not yet copied; they are copied in one piece when a bad part or the
  // end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const int len = sequence_at(bytes, i);
    if (len > 0) {
      i += std::size_t(len);
      continue;
    }
    out.append(bytes.data() + run, i - run);
    out += "\xEF\xBF\xBD";
    // One mark stands for the whole bad part: a text ending in the cut-off sequence E2 82 gets a
    // single U+FFFD, not two.
    i += std::size_t(-len);
    run = i;
  }
  out.append(bytes.data() + run, bytes.size() - run);
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    const int len = sequence_at(text, i);
    // An ill-formed part counts as one character. For C3 A9 61 and n = 1, i stops at 2, after the
    // whole first character; a text shorter than `n` is returned whole.
    i += len > 0 ? std::size_t(len) : std::size_t(-len);
  }
  return std::string(text.substr(0, i));
}

}  // namespace kelvaro::json_text
