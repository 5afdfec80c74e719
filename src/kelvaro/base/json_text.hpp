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

// Memory that parse() may take to build one document: a base plus a share proportional to the
// text, capped. A document costs 16 bytes per value, and as much again on the parse stack while
// it is built, so a body of one-digit numbers ("[0,0,...]") would take over 25 times its size;
// strings cost about twice their length. The base lets any small document through however dense
// it is (the issue body and the redeem and approval answers are a few hundred bytes, so dense
// ones up to some 40 KiB still fit); four bytes per input byte let through, twice over, the
// largest string-heavy document read whole (the window's loopback message, which carries an
// 8 MiB body in base64: about 11 MiB). The cap bounds what one parse can take, whatever its
// input.
inline constexpr std::size_t JSON_MEMORY_BASE_BYTES = 1024 * 1024;
inline constexpr std::size_t JSON_MEMORY_PER_INPUT_BYTE = 4;
inline constexpr std::size_t JSON_MEMORY_MAX_BYTES = 48 * 1024 * 1024;

// The memory budget of parse() for a text of `input_bytes`.
std::size_t memory_budget(std::size_t input_bytes);

// A document past one of the reader's limits: a failure of the request, not "no JSON".
class JsonLimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by parse() when the text nests deeper than JSON_MAX_DEPTH.
class JsonTooDeep : public JsonLimitExceeded {
 public:
  JsonTooDeep() : JsonLimitExceeded("JSON nested deeper than 64 levels") {}
};

// Raised by parse() when building the document would take more than its memory budget.
class JsonTooLarge : public JsonLimitExceeded {
 public:
  JsonTooLarge() : JsonLimitExceeded("JSON document too large to read") {}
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
// order mark, or is not JSON; throws JsonTooDeep when it nests past JSON_MAX_DEPTH and
// JsonTooLarge when the document would take more than memory_budget() of the text. Numbers with
// a fraction or an exponent read as the nearest double; a \u escape of a UTF-16 surrogate that
// is not half of a pair reads as U+FFFD. The budget holds while parsing only: the value returned
// may grow afterwards like any other.
std::optional<boost::json::value> parse(std::string_view text);

// `text` with every \u escape of a UTF-16 surrogate that is not half of a pair replaced by
// \ufffd, as parse() and member_message() read it: Boost.JSON refuses such an escape, and UTF-8
// cannot carry one. Every other character stays where it was. Returns `text` itself when there is
// none, else a view of `copy`.
std::string_view replace_lone_surrogates(std::string_view text, std::string& copy);

// For text that parse() would read as an object with a member `name` (the last one when the
// name repeats): that member as a message. A string gives its own text (escapes resolved, no
// quotation marks); any other value is written by write()'s rules, except that every number
// keeps the characters the text gave it, so no number changes on the way (whole numbers of any
// size included). nullopt for every other text. Reads in one pass without building the
// document, so memory stays near the size of the text and of the result; throws JsonTooDeep.
std::optional<std::string> member_message(std::string_view text, std::string_view name);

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
