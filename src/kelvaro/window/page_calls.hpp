// Page calls: scripts that do nothing but call a page function with one text, in exactly the
// form
//   try{if(window.NAME){window.NAME("…");}}catch(e){}
// with one JSON string literal as the text (the form of the bridge's push scripts).
//
// Why they are recognised: such a script cannot fail, and it can run without compiling
// anything. The window hands a run of them to one function whose body never changes
// (scripts::PAGE_CALLS_BODY), with two texts as its arguments: a JSON array of the function
// names and a JSON array of the literals exactly as written. The engine converts each argument
// once, the page compiles nothing per message, and the texts are decoded in the shell's
// isolated world, never by the page's own JSON. Anything that is not exactly this form (other
// quotes, escapes JSON does not have, code after the call) is an ordinary script.
//
// Threading: plain functions of their arguments; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::window {

struct PageCall {
  std::string function;  // NAME: an identifier of ASCII letters, digits, '_' and '$'
  std::string literal;   // the JSON string literal, as written in the script
};

// Whether `text` is one JSON string token and nothing else: quotation marks at both ends, no
// unescaped quotation mark or control character between them, only JSON's escapes. (The text
// must be valid UTF-8 already.)
bool is_json_string_literal(std::string_view text);

// The page call that `script` is, or nothing when it is not exactly of the form above.
std::optional<PageCall> as_page_call(std::string_view script);

// The two arguments of PAGE_CALLS_BODY for a run of page calls, in order.
struct PageCallBatch {
  std::string functions;  // f: JSON array of the function names
  std::string texts;      // t: JSON array of the literals
};
PageCallBatch page_call_batch(const std::vector<const PageCall*>& calls);

}  // namespace kelvaro::window
