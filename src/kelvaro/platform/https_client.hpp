// HTTPS (and plain HTTP) POST of a JSON body on libcurl, with the system's certificate checks.
#pragma once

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
};

// Options used by every request of this process; the program never changes them.
void set_client_options_for_testing(HttpsClientOptions options);

// POSTs `body` with the given headers; `timeout_sec` bounds the whole exchange. Returns the
// status code and the body text; throws TransportError.
HttpResponse post(const std::string& url, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  double timeout_sec);

}  // namespace kelvaro::platform
