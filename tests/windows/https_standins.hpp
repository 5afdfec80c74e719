// The Windows tests' side of the HTTPS stand-ins (https_standin.py, started beside the test
// program by with_https_standin.sh): where each server listens, scripting its answer, and the
// requests it read. The control channel is plain HTTP through the client under test; a client
// that cannot do that fails every test loudly, never one quietly.
//
// Threading: any thread; the stand-ins serialise what they are told.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::testing::standins {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Wait this long before answering.
  std::chrono::milliseconds stall{0};
  // Further header lines of the answer.
  Headers headers = {};
  // Close the connection after this many bytes of the body (the head announces all of it).
  std::optional<std::size_t> cut_after = std::nullopt;
};

struct Request {
  std::string method;
  std::string target;
  Headers headers;  // in the order received
  std::string body;
  // Over TLS: whether the client presented a certificate.
  std::optional<bool> client_cert = std::nullopt;

  // The first header of that name (any case).
  std::optional<std::string> header(const std::string& name) const;
};

// The servers, by name: "https" (127.0.0.1, trusted by the system store in the test's
// namespace), "wronghost" (the same certificate on 127.0.0.2), "unknown" (a CA nobody trusts),
// "http" and "other" (plain HTTP), "clientcert" and "clientcert-required" (as "https", asking for
// a client certificate that a client may or must present), "proxy" (an HTTP proxy on 127.0.0.3,
// see proxy_mode), "closed" (nothing listens).
int port(const std::string& server);
// "scheme://host:port" (no trailing "/").
std::string origin(const std::string& server);
// origin(server) + path.
std::string url(const std::string& server, const std::string& path);
// The CA file ("trusted" or "unknown") as a Windows path, for the client's testing options.
std::string ca_file(const std::string& ca);

// Every request to `server` from now on gets this answer.
void reply_with(const std::string& server, const Reply& reply);
// "127.0.0.3:port" of the "proxy" stand-in, for the client's testing options.
std::string proxy_address();
// How the "proxy" stand-in answers from now on (https_standin.py's PROXY_MODES): "pass",
// "sign-in" (407 Negotiate/NTLM without Proxy-Authorization), "once" (407 to the next request
// only), "forever" or "basic" (407 to every request); each answer after `stall`.
void proxy_mode(const std::string& mode, std::chrono::milliseconds stall = {});
// What `server` read so far, oldest first.
std::vector<Request> requests(const std::string& server);

}  // namespace kelvaro::testing::standins
