// The script-callable object (ScriptObject) on both sides of the window: the page
// script that defines it, and the native answer to one of its calls. How a call travels between
// the two is the backend's part.
//
// Threading: plain functions of their arguments; call_operation runs the operation on the
// calling thread (the GUI thread, in the backends).
#pragma once

#include <string>
#include <string_view>

#include "kelvaro/window/window.hpp"

namespace kelvaro::window {

// scripts::API_SCRIPT for `api`: its name and the names of its operations filled in.
std::string api_script(const ScriptObject& api);

// `text` with every `what` replaced by `with`.
std::string replace_all(std::string text, std::string_view what, std::string_view with);

// The answer to the page's call of `operation`: the operation's value as JSON text, or the
// message that the page's Promise is rejected with (an unknown operation, or one that threw).
struct OperationAnswer {
  bool ok = false;
  std::string text;
};
OperationAnswer call_operation(const ScriptObject& api, std::string_view operation);

}  // namespace kelvaro::window
