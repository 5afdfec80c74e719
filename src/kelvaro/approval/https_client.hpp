// HTTPS (and plain HTTP) POST of a JSON body with the system's certificate checks: libcurl on
// Linux (https_client_linux.cpp), WinHTTP with the system's proxy settings on Windows
// (https_client_windows.cpp). Both give the same caps, time-outs and error texts (curl's words).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::approval {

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
  // "host:port" of an HTTP proxy that every request goes through instead of the system's proxy
  // settings, so that tests can put a stand-in proxy in the way. The WinHTTP client honours it;
  // the libcurl client ignores it.
  std::optional<std::string> proxy = std::nullopt;
};

// The answers this program reads (redeemed keys, an approval key) are a few hundred bytes;
// a server that sends more than this is not one of them, and is cut off.
inline constexpr std::size_t HTTPS_MAX_ANSWER_BYTES = 1024 * 1024;

// Options used by every request of this process; the program never changes them. Any thread.
void set_client_options_for_testing(HttpsClientOptions options);
// The options in force now (a copy); any thread.
HttpsClientOptions client_options();

// POSTs `body` with the given headers; `timeout` (1 ms at least) bounds the whole exchange. Follows
// no redirect (the body may carry credentials) and speaks only http and https. Returns the status
// code and the body text; throws TransportError, whose text never holds the request body.
// On Windows, a proxy that asks for sign-in (407) is answered once with the user's Windows
// sign-in (Negotiate or NTLM) and a server that asks for a client certificate is told once that
// there is none, each time sending the whole request again within the same `timeout`; a second
// 407, or a proxy that wants a user name and password, is a TransportError.
HttpResponse post(const std::string& url, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::chrono::milliseconds timeout);

}  // namespace kelvaro::approval
