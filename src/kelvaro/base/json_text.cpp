#include "kelvaro/base/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value_stack.hpp>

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
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  const std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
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
    return -1;
  }
  int have = 1;
  for (; have < len; ++have) {
    if (i + have >= s.size()) return -have;
    const auto b = static_cast<unsigned char>(s[i + have]);
    const unsigned char l = have == 1 ? lo : 0x80;
    const unsigned char h = have == 1 ? hi : 0xBF;
    if (b < l || b > h) return -have;
  }
  return len;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decode(std::string_view s, std::size_t i, int len) {
  const auto b = [&](int k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

namespace {

// Eight bytes at a time: every tick's text passes the UTF-8 check and the escaping, and nearly
// all of it is ASCII that needs neither. The tests below are exact about whether any byte of a
// word qualifies (a borrow can only spread upward from a byte that does).
constexpr std::uint64_t EACH_BYTE = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool has_zero_byte(std::uint64_t w) { return ((w - EACH_BYTE) & ~w & HIGH_BITS) != 0; }

// Whether any of the eight bytes is a control character, '"' or '\\' (bytes from 0x80 are not).
bool needs_escaping(std::uint64_t w) {
  return ((w - EACH_BYTE * 0x20) & ~w & HIGH_BITS) != 0 || has_zero_byte(w ^ (EACH_BYTE * '"')) ||
         has_zero_byte(w ^ (EACH_BYTE * '\\'));
}

// The characters of a JSON string literal for `text`, without the quotation marks. Only ASCII
// characters are escaped, so text may come in pieces that split a UTF-8 sequence.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the pending run of characters copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (text.size() - i >= 8 && !needs_escaping(word_at(text.data() + i))) i += 8;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64: {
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
    case json::kind::double_:
      append_double(out, v.get_double());
      break;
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

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape at `at` (the reverse solidus), or -1 when there is none.
long escape_unit_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int d = hex_value(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// Checks that parse() and member_message() share: UTF-8, no byte order mark.
bool acceptable_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  return !(text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF");
}

json::parse_options reader_options() {
  json::parse_options opts;
  opts.max_depth = JSON_MAX_DEPTH;
  return opts;
}

// The double that a JSON number's text stands for, correctly rounded (Boost.JSON 1.81 is off by
// one step for many numbers of 16 or more digits). `approximate` is Boost.JSON's own reading,
// which only decides between infinity and zero when the number is beyond the double range.
double exact_double(std::string_view text, double approximate) {
  double d = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return d;
  const bool negative = !text.empty() && text.front() == '-';
  const bool huge = std::isinf(approximate) || std::fabs(approximate) >= 1.0;
  const double magnitude = huge ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

// What one parse may still allocate. Shared between the parse and the memory resource that
// the value it returns keeps, so the parse can lift the budget once the document is built.
struct Budget {
  std::size_t left;
  bool limited = true;
};

// Allocates from the heap while counting what the document being parsed holds; past the budget
// an allocation fails with JsonTooLarge. Once the budget is lifted the value behaves like any
// other.
class BudgetResource final : public json::memory_resource {
 public:
  explicit BudgetResource(std::shared_ptr<Budget> budget) : _budget(std::move(budget)) {}

 private:
  // Like Boost.JSON's default resource: plain operator new, whose alignment suits every JSON
  // type (Boost.JSON does not always free with the alignment it allocated with).
  void* do_allocate(std::size_t n, std::size_t) override {
    if (_budget->limited) {
      if (n > _budget->left) throw JsonTooLarge();
      _budget->left -= n;
    }
    return ::operator new(n);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t) override {
    ::operator delete(p);
    if (_budget->limited) _budget->left += n;
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::shared_ptr<Budget> _budget;
};

// Builds the document as Boost.JSON's own parser does, but reads numbers with a fraction or an
// exponent from their text. One handler per parser event, as basic_parser requires: their
// near-identical shapes are the parser's interface, not logic to share.
class DomHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit DomHandler(json::storage_ptr sp) : st(sp) { st.reset(std::move(sp)); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    _number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    _number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    _number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    if (_number.empty()) {
      st.push_double(exact_double(std::string_view(s.data(), s.size()), d));
    } else {
      _number.append(s.data(), s.size());
      st.push_double(exact_double(_number, d));
      _number.clear();
    }
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  json::value_stack st;

 private:
  std::string _number;  // the leading pieces of a number that came in several
};

// Writes the member `name` of a top-level object as it goes, by write()'s rules, numbers as
// their text; nothing else of the document is kept.
class MemberHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit MemberHandler(std::string_view name) : _name(name) {}

  // The member's message, once the whole document has been read.
  std::optional<std::string> found;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (_depth == 0) _top_object = true;
    begin_value();
    open('{');
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    close('}');
    end_value();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    begin_value();
    open('[');
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    close(']');
    end_value();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_piece(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_piece(s);
    _in_key = false;
    if (_capturing) {
      _out += "\": ";
    } else if (_depth == 1) {
      _key_matches = _key_matches && _key_length == _name.size();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    string_piece(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    string_piece(s);
    _in_string = false;
    if (_capturing && !_raw_string) _out.push_back('"');
    end_value();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_piece(s);
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return number_end(s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return number_end(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number_end(s); }

  bool on_bool(bool b, json::error_code&) {
    begin_value();
    if (_capturing) _out += b ? "true" : "false";
    end_value();
    return true;
  }
  bool on_null(json::error_code&) {
    begin_value();
    if (_capturing) _out += "null";
    end_value();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // A value starts at the current depth: either the wanted member's value, which starts the
  // capture, or a value inside it, which may need a separator first.
  void begin_value() {
    if (_capturing) {
      if (_array[_depth]) {
        if (_has_items[_depth]) _out += ", ";
        _has_items[_depth] = true;
      }
    } else if (_depth == 1 && _top_object && _key_matches) {
      _capturing = true;
      _capture_depth = _depth;
      found.reset();  // a later member of the same name wins
      _out.clear();
    }
  }
  void end_value() {
    if (_capturing && _depth == _capture_depth) {
      _capturing = false;
      _raw_string = false;
      found = std::move(_out);
      _out = std::string();
    }
  }
  void open(char bracket) {
    ++_depth;
    if (_depth < LEVELS) {
      _array[_depth] = bracket == '[';
      _has_items[_depth] = false;
    }
    if (_capturing) _out.push_back(bracket);
  }
  void close(char bracket) {
    if (_capturing) _out.push_back(bracket);
    --_depth;
  }
  void key_piece(json::string_view s) {
    if (!_in_key) {
      _in_key = true;
      if (_capturing) {
        if (_has_items[_depth]) _out += ", ";
        _has_items[_depth] = true;
        _out.push_back('"');
      } else if (_depth == 1) {
        _key_matches = true;
        _key_length = 0;
      }
    }
    if (_capturing) {
      append_escaped(_out, std::string_view(s.data(), s.size()));
    } else if (_depth == 1 && _key_matches) {
      _key_matches =
          _key_length + s.size() <= _name.size() &&
          _name.compare(_key_length, s.size(), std::string_view(s.data(), s.size())) == 0;
      _key_length += s.size();
    }
  }
  void string_piece(json::string_view s) {
    if (!_in_string) {
      _in_string = true;
      const bool starts_capture = !_capturing;
      begin_value();
      _raw_string = _capturing && starts_capture;  // the member itself is a string
      if (_capturing && !_raw_string) _out.push_back('"');
    }
    if (!_capturing) return;
    if (_raw_string) {
      _out.append(s.data(), s.size());
    } else {
      append_escaped(_out, std::string_view(s.data(), s.size()));
    }
  }
  void number_piece(json::string_view s) {
    if (!_in_number) {
      _in_number = true;
      begin_value();
    }
    if (_capturing) _out.append(s.data(), s.size());
  }
  bool number_end(json::string_view s) {
    number_piece(s);
    _in_number = false;
    end_value();
    return true;
  }

  // The parser refuses documents deeper than JSON_MAX_DEPTH, so the levels fit.
  static constexpr std::size_t LEVELS = JSON_MAX_DEPTH + 2;

  std::string_view _name;
  std::string _out;
  std::size_t _depth = 0;
  bool _top_object = false;
  bool _key_matches = false;  // the last key at depth 1 (so far) equals _name
  std::size_t _key_length = 0;
  bool _capturing = false;
  std::size_t _capture_depth = 0;
  bool _raw_string = false;
  bool _in_key = false;
  bool _in_string = false;
  bool _in_number = false;
  std::array<bool, LEVELS> _array{};
  std::array<bool, LEVELS> _has_items{};
};

}  // namespace

// The replacement has the escape's length, so the text is copied (into `copy`) only when there
// is one. Reverse solidi outside strings make the text no JSON anyway, so every one of them can
// be taken as the start of an escape.
std::string_view replace_lone_surrogates(std::string_view text, std::string& copy) {
  bool copied = false;
  std::size_t at = text.find('\\');
  while (at != std::string_view::npos) {
    std::size_t next = at + 2;  // past a two-character escape such as \\ or \n
    const long unit = escape_unit_at(text, at);
    if (unit >= 0) {
      next = at + 6;
      bool lone = false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = escape_unit_at(text, at + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          next = at + 12;
        } else {
          lone = true;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        lone = true;
      }
      if (lone) {
        if (!copied) copy.assign(text.data(), text.size());
        copied = true;
        copy.replace(at, 6, "\\ufffd");
      }
    }
    if (next >= text.size()) break;
    at = text.find('\\', next);
  }
  return copied ? std::string_view(copy) : text;
}

std::size_t memory_budget(std::size_t input_bytes) {
  const std::size_t share = input_bytes > JSON_MEMORY_MAX_BYTES / JSON_MEMORY_PER_INPUT_BYTE
                                ? JSON_MEMORY_MAX_BYTES
                                : input_bytes * JSON_MEMORY_PER_INPUT_BYTE;
  return std::min(JSON_MEMORY_MAX_BYTES, JSON_MEMORY_BASE_BYTES + share);
}

std::optional<json::value> parse(std::string_view text) {
  if (!acceptable_text(text)) return std::nullopt;
  std::string copy;
  const std::string_view readable = replace_lone_surrogates(text, copy);

  const auto budget = std::make_shared<Budget>(Budget{memory_budget(text.size())});
  json::basic_parser<DomHandler> parser(reader_options(),
                                        json::make_shared_resource<BudgetResource>(budget));
  json::error_code ec;
  const std::size_t used = parser.write_some(false, readable.data(), readable.size(), ec);
  if (ec == json::error::too_deep) throw JsonTooDeep();
  if (ec || used != readable.size()) return std::nullopt;  // not JSON, or more after it
  json::value v = parser.handler().st.release();
  budget->limited = false;
  return v;
}

std::optional<std::string> member_message(std::string_view text, std::string_view name) {
  if (!acceptable_text(text)) return std::nullopt;
  std::string copy;
  const std::string_view readable = replace_lone_surrogates(text, copy);

  json::basic_parser<MemberHandler> parser(reader_options(), name);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, readable.data(), readable.size(), ec);
  if (ec == json::error::too_deep) throw JsonTooDeep();
  if (ec || used != readable.size()) return std::nullopt;  // not JSON, or more after it
  return std::move(parser.handler().found);
}

bool is_blank(const json::value* v) {
  if (v == nullptr) return true;
  switch (v->kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return !v->get_bool();
    case json::kind::int64:
      return v->get_int64() == 0;
    case json::kind::uint64:
      return v->get_uint64() == 0;
    case json::kind::double_:
      return v->get_double() == 0.0 || std::isnan(v->get_double());
    case json::kind::string:
      return v->get_string().empty();
    case json::kind::array:
      return v->get_array().empty();
    case json::kind::object:
      return v->get_object().empty();
  }
  return true;
}

std::string text_of(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(json::string_view(key.data(), key.size()));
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
    const bool white = len > 0 && is_white_space(decode(text, i, len));
    if (!white) {
      if (!seen) begin = i;
      seen = true;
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
    if (bytes.size() - i >= 8 && (word_at(bytes.data() + i) & HIGH_BITS) == 0) {
      i += 8;
      continue;
    }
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
    i += len > 0 ? std::size_t(len) : std::size_t(-len);
  }
  return std::string(text.substr(0, i));
}

}  // namespace kelvaro::json_text
