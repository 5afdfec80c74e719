// KIS approval keys: the status of the cached key, and issuance from an app key and secret.
#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include <boost/json/object.hpp>

namespace kelvaro::approval {

// A failed issue, with a message for the user; the failure behind it (if any) is nested.
class ApprovalError : public std::runtime_error, public std::nested_exception {
 public:
  using std::runtime_error::runtime_error;
};

// Time-out of the KIS approval request.
inline constexpr std::chrono::seconds APPROVAL_TIMEOUT_SEC{20};

// The approval status of the cache: the no-key or the cached-key shape, for the record the
// cache holds whatever app key it was issued for. Never fails.
boost::json::object peek();

// The cached key while one issued for `app_key` is valid (unless `force`), else a fresh key
// from KIS, saved first (bound to `app_key`). Issues of the same keys at the same time ask KIS
// once: the first asks, the others wait and answer with its key ("cached": true) or fail with
// its failure. Fails with a message for the user. May be called from any thread.
boost::json::object issue_from_keys(const std::string& app_key, const std::string& app_secret,
                                    bool force = false);

}  // namespace kelvaro::approval
