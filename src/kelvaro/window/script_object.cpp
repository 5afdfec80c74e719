#include "kelvaro/window/script_object.hpp"

#include <exception>

#include <boost/json/array.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/window/page_scripts.hpp"

namespace kelvaro::window {

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string api_script(const ScriptObject& api) {
  boost::json::array names;
  for (const auto& [name, op] : api.operations) names.emplace_back(name);
  std::string s =
      replace_all(std::string(scripts::API_SCRIPT), "@OPERATIONS@", json_text::write(names));
  return replace_all(std::move(s), "@NAME@", json_text::quote(api.name));
}

OperationAnswer call_operation(const ScriptObject& api, std::string_view operation) {
  for (const auto& [name, op] : api.operations) {
    if (name != operation) continue;
    try {
      return {true, json_text::write(op())};
    } catch (const std::exception& e) {
      return {false, e.what()};
    }
  }
  return {false, "no such operation"};
}

}  // namespace kelvaro::window
