// The request handlers of the web application stand-in, the KIS approval stand-in and the
// loopback-only admin port through which tests and the demo script see what happened.
#pragma once

#include <memory>

#include "http_service.hpp"
#include "shared.hpp"

namespace kelvaro::standins {

// Approval keys live as long as the real ones.
inline constexpr std::int64_t APPROVAL_KEY_TTL_SEC = 86400;

Handler web_handler(std::shared_ptr<Shared> shared);
Handler approval_handler(std::shared_ptr<Shared> shared);
Handler admin_handler(std::shared_ptr<Shared> shared);

// One line on standard error: "HH:MM:SS standins/<service>: <text>".
void note(const char* service, const std::string& text);

}  // namespace kelvaro::standins
