// HTTPS (and plain HTTP) POST of a JSON body on libcurl, with the system's certificate checks.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::platform {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A transport failure (no connection, name resolution, TLS, time-out); what() is curl's own
// description of it.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpsClientOptions {
  // An extra CA bundle to trust instead of the system store. Only tests set it, to trust a
  // throw-away CA; certificate and host checks stay on either way.
  std::optional<std::string> ca_file;
  // Shortens every time-out to at most this, so that time-out tests do not sit out the real
  // 20 seconds.
  std::optional<std::chrono::milliseconds> max_timeout;
};

// Options used by every request of this process; the program never changes them.
void set_client_options_for_testing(HttpsClientOptions options);

// POSTs `body` with the given headers; `timeout` (1 ms at least) bounds the whole exchange. Follows
// no redirect (the body may carry credentials) and speaks only http and https. Returns the status
// code and the body text; throws TransportError, whose text never holds the request body.
HttpResponse post(const std::string& url, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::chrono::milliseconds timeout);

}  // namespace kelvaro::platform
