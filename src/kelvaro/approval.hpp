// KIS approval keys: the status of the cached key, and issuance from an app key and secret.
#pragma once

#include <string>

#include <boost/json/object.hpp>

namespace kelvaro::approval {

// The approval status of the cache: the no-key or the cached-key shape. Never fails.
boost::json::object peek();

// The cached key while one is valid (unless `force`), else a fresh key from KIS, saved first.
// Fails with a message for the user.
boost::json::object issue_from_keys(const std::string& app_key, const std::string& app_secret,
                                    bool force = false);

}  // namespace kelvaro::approval
