// Page calls: scripts that do nothing but call a page function with one text, in exactly the
// form
//   try{if(window.NAME){window.NAME("…");}}catch(e){}
// with one JSON string literal as the text (the form of the bridge's push scripts).
//
// Why they are recognised: such a script cannot fail, and it can run without compiling
// anything. The window hands a run of them to one function whose body never changes
// (scripts::PAGE_CALLS_BODY), with two texts as its arguments: a JSON array of the function
// names (0 where a call's name is that of the call before: a stream of messages to the same
// function then carries its name once, not with every message) and a JSON array of the
// literals exactly as written. The engine converts each argument
// once, the page compiles nothing per message, and the texts are decoded in the shell's
// isolated world, never by the page's own JSON. Anything that is not exactly this form (other
// quotes, escapes JSON does not have, code after the call) is an ordinary script.
//
// Threading: plain functions of their arguments; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaro::window {

struct PageCall {
  std::string function;  // NAME: an identifier of ASCII letters, digits, '_' and '$'
  std::string literal;   // the JSON string literal, as written in the script
};

// Where NAME and the literal lie in a page call's script: the queue keeps these rather than
// copies of them, so a message's text is held once while it waits.
struct PageCallSpan {
  std::size_t function_at = 0;
  std::size_t function_size = 0;
  std::size_t literal_at = 0;
  std::size_t literal_size = 0;

  std::string_view function(std::string_view script) const {
    return script.substr(function_at, function_size);
  }
  std::string_view literal(std::string_view script) const {
    return script.substr(literal_at, literal_size);
  }
};

// Whether `text` is one JSON string token and nothing else: quotation marks at both ends, no
// unescaped quotation mark or control character between them, only JSON's escapes. (The text
// must be valid UTF-8 already.)
bool is_json_string_literal(std::string_view text);

// Where the parts of the page call that `script` is lie, or nothing when it is not exactly of
// the form above.
std::optional<PageCallSpan> find_page_call(std::string_view script);

// The page call that `script` is, or nothing when it is not exactly of the form above.
std::optional<PageCall> as_page_call(std::string_view script);

// Whether `name` is a page call's NAME: ASCII letters, digits, '_' and '$', not led by a digit.
bool is_page_function_name(std::string_view name);

// Throws std::invalid_argument unless `name` is a page function name: the name is the program's
// own, and one that is not would make the call a different script.
void require_page_function_name(std::string_view name);

// The script of the form above that calls `function` (a page function name) with `literal`
// (a JSON string literal).
std::string page_call_script(std::string_view function, std::string_view literal);

// The two arguments of PAGE_CALLS_BODY for a run of page calls, in order.
struct PageCallBatch {
  std::string functions;  // f: JSON array of the function names, or 0 for the one before
  std::string texts;      // t: JSON array of the literals

  // Room for `calls` more calls whose names and literals take these many bytes in all.
  void reserve(std::size_t calls, std::size_t function_bytes, std::size_t literal_bytes);
  // Adds one call, as find_page_call found it (NAME is an identifier, so it needs no escapes).
  void add(std::string_view function, std::string_view literal);
  // Closes both arrays; nothing is added after.
  void close();

 private:
  std::string _previous;  // the name of the call added last
};
// A call's name and literal, as find_page_call finds them in its script.
using PageCallParts = std::pair<std::string_view, std::string_view>;
PageCallBatch page_call_batch(const std::vector<PageCallParts>& calls);
PageCallBatch page_call_batch(const std::vector<const PageCall*>& calls);

}  // namespace kelvaro::window
