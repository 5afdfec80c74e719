// The program's own JSON text: a one-line writer with fixed spacing and escapes, a reader with
// a nesting limit, and the text rules shared by every module (blank values, trimming, UTF-8).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kelvaro::json_text {

// Deeper JSON than this is refused as a failure of the request, not read as "no JSON": the
// messages and answers this program reads are a few levels deep, and the limit keeps a hostile
// body from costing more than it is worth.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// Raised by parse() when the text nests deeper than JSON_MAX_DEPTH.
class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep() : std::runtime_error("JSON nested deeper than 64 levels") {}
};

// One line: ", " between members and elements, ": " after names, no other white space; the
// quotation mark and reverse solidus escaped; \b \t \n \f \r; other characters below U+0020 as
// \u00xx in lower-case hex; every other character (non-ASCII, U+007F, "/") unchanged.
std::string write(const boost::json::value& v);
void append(std::string& out, const boost::json::value& v);
// A JSON string literal (with its quotation marks) for `text`, by the same escape rules.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// Parses strict UTF-8 JSON text. nullopt when the text is not valid UTF-8, starts with a byte
// order mark, or is not JSON; throws JsonTooDeep when it nests past JSON_MAX_DEPTH.
std::optional<boost::json::value> parse(std::string_view text);

// A member counts as blank when missing, null, false, a number equal to zero, "", [] or {}.
bool is_blank(const boost::json::value* v);
// Text of a member read with a default: blank -> "", a string -> itself, anything else ->
// its JSON text by write().
std::string text_of(const boost::json::object& obj, std::string_view key);

// Removes white space at both ends: ASCII white space, the separators U+001C..U+001F, U+0085,
// U+00A0 and every Unicode space separator (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string trim(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8 and re-encodes them, every maximal ill-formed subsequence becoming
// U+FFFD, so the result is always valid UTF-8.
std::string repair_utf8(std::string_view bytes);
// The first `n` characters (code points) of valid UTF-8 text; never cuts a sequence in half.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace kelvaro::json_text
