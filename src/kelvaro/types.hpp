// Function types that connect the modules.
#pragma once

#include <functional>
#include <string>

namespace kelvaro {

// Delivers one text to the page callback; never fails towards its caller.
using PushFn = std::function<void(const std::string&)>;

// The relay's message callback: one text at a time, in order of arrival, on the relay's
// delivery thread.
using OnMessage = std::function<void(const std::string&)>;

}  // namespace kelvaro
