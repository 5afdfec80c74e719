#include "kelvaro/window/page_calls.hpp"

#include <stdexcept>
#include <string>

namespace kelvaro::window {
namespace {

bool is_identifier_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         (!first && c >= '0' && c <= '9');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_json_string_literal(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') continue;
    if (++i + 1 >= text.size()) return false;  // an escape needs more than the closing mark
    switch (text[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (i + 5 >= text.size()) return false;
        for (std::size_t k = 1; k <= 4; ++k) {
          if (!is_hex_digit(text[i + k])) return false;
        }
        i += 4;
        break;
      default:
        return false;
    }
  }
  return true;
}

std::optional<PageCallSpan> find_page_call(std::string_view script) {
  constexpr std::string_view head = "try{if(window.";
  constexpr std::string_view middle = "){window.";
  constexpr std::string_view tail = ");}}catch(e){}";
  if (!script.starts_with(head) || !script.ends_with(tail)) return std::nullopt;
  std::string_view rest = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::size_t n = 0;
  while (n < rest.size() && is_identifier_char(rest[n], n == 0)) ++n;
  if (n == 0) return std::nullopt;
  const std::string_view name = rest.substr(0, n);
  rest.remove_prefix(n);
  if (!rest.starts_with(middle)) return std::nullopt;
  rest.remove_prefix(middle.size());
  if (!rest.starts_with(name) || rest.size() <= name.size() || rest[name.size()] != '(') {
    return std::nullopt;
  }
  rest.remove_prefix(name.size() + 1);
  // What is left must be exactly one JSON string literal; in a script it reads the same.
  if (!is_json_string_literal(rest)) return std::nullopt;
  return PageCallSpan{head.size(), n, static_cast<std::size_t>(rest.data() - script.data()),
                      rest.size()};
}

bool is_page_function_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!is_identifier_char(name[i], i == 0)) return false;
  }
  return true;
}

void require_page_function_name(std::string_view name) {
  if (!is_page_function_name(name)) {
    throw std::invalid_argument("not a page function name: " + std::string(name));
  }
}

std::string page_call_script(std::string_view function, std::string_view literal) {
  std::string script;
  script.reserve(2 * function.size() + literal.size() + 40);
  script += "try{if(window.";
  script += function;
  script += "){window.";
  script += function;
  script += "(";
  script += literal;
  script += ");}}catch(e){}";
  return script;
}

std::optional<PageCall> as_page_call(std::string_view script) {
  const std::optional<PageCallSpan> span = find_page_call(script);
  if (!span) return std::nullopt;
  return PageCall{std::string(span->function(script)), std::string(span->literal(script))};
}

void PageCallBatch::reserve(std::size_t calls, std::size_t function_bytes,
                            std::size_t literal_bytes) {
  functions.reserve(functions.size() + function_bytes + 3 * calls + 2);
  texts.reserve(texts.size() + literal_bytes + calls + 2);
}

void PageCallBatch::add(std::string_view function, std::string_view literal) {
  if (texts.empty()) {
    functions += '[';
  } else {
    functions += ',';
  }
  if (!texts.empty() && function == _previous) {
    functions += '0';
  } else {
    functions += '"';
    functions += function;
    functions += '"';
    _previous = function;
  }
  texts += texts.empty() ? '[' : ',';
  texts += literal;
}

void PageCallBatch::close() {
  if (texts.empty()) {
    functions = "[";
    texts = "[";
  }
  functions += ']';
  texts += ']';
}

PageCallBatch page_call_batch(const std::vector<PageCallParts>& calls) {
  std::size_t function_bytes = 0;
  std::size_t literal_bytes = 0;
  for (const auto& [function, literal] : calls) {
    function_bytes += function.size();
    literal_bytes += literal.size();
  }
  PageCallBatch batch;
  batch.reserve(calls.size(), function_bytes, literal_bytes);
  for (const auto& [function, literal] : calls) batch.add(function, literal);
  batch.close();
  return batch;
}

PageCallBatch page_call_batch(const std::vector<const PageCall*>& calls) {
  std::vector<PageCallParts> parts;
  parts.reserve(calls.size());
  for (const PageCall* call : calls) parts.emplace_back(call->function, call->literal);
  return page_call_batch(parts);
}

}  // namespace kelvaro::window
