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

// Sends one text towards KIS; true when it went (or, on a connection not yet published, was
// queued to go) out.
using SendFn = std::function<bool(const std::string&)>;

}  // namespace kelvaro
