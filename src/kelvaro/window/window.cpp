#include "kelvaro/window/window.hpp"

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/window/page_calls.hpp"

namespace kelvaro::window {

std::string page_call_literal(std::string_view text) {
  std::string repaired;
  if (!json_text::is_valid_utf8(text)) {
    repaired = json_text::repair_utf8(text);
    text = repaired;
  }
  std::string literal;
  literal.reserve(text.size() + text.size() / 8 + 2);
  json_text::append_quoted(literal, text);
  return literal;
}

void Window::call_page(std::string_view function, std::string_view text, ScriptFailed on_failed) {
  require_page_function_name(function);
  evaluate(page_call_script(function, page_call_literal(text)), std::move(on_failed));
}

}  // namespace kelvaro::window
