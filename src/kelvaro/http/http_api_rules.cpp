// The rules of the local HTTP API that need no server: origins, hosts, paths, JSON answers.
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/text.hpp"
#include "kelvaro/http/http_api.hpp"

namespace kelvaro::http_api {
namespace json = boost::json;
namespace urls = boost::urls;

namespace {

using text::ieq;
using text::lower;

// The port of an http(s) URL as a number, the scheme's default when none is written;
// nullopt for a port that is no TCP port. Compares the text, since Boost.URL 1.81's
// port_number() wraps values above 65535.
std::optional<int> effective_port(const urls::url_view& u, std::string_view scheme) {
  const std::string_view text = u.port();
  if (text.empty()) return scheme == "https" ? 443 : 80;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

struct OriginParts {
  std::string scheme;
  std::string host;
  int port = 0;
};

std::optional<OriginParts> http_origin_of(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  // Boost.URL 1.81 keeps the scheme as written; origins compare it case-insensitively.
  std::string scheme = lower(u.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  const auto port = effective_port(u, scheme);
  if (!port) return std::nullopt;
  return OriginParts{std::move(scheme), std::string(u.encoded_host()), *port};
}

}  // namespace

std::string normalise_origin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string out(origin);
  out.push_back('/');
  return out;
}

std::string request_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    // Absolute form ("http://127.0.0.1:17890/kis/ping?x") contributes its path.
    if (auto parsed = urls::parse_absolute_uri(target)) {
      return std::string(parsed->encoded_path());
    }
  }
  const auto cut = target.find_first_of("?#");
  return std::string(target.substr(0, cut));
}

bool same_origin(std::string_view origin_header, std::string_view app_origin) {
  const auto theirs = http_origin_of(origin_header);
  if (!theirs) return false;
  const auto ours = http_origin_of(app_origin);
  if (!ours) return false;
  return theirs->scheme == ours->scheme && ieq(theirs->host, ours->host) &&
         theirs->port == ours->port;
}

bool is_loopback_host(std::string_view host) {
  if (host.empty() || host.front() == '[') return false;
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || ieq(host, "localhost");
}

std::pair<int, std::string> _json_bytes(const json::object& payload, int status) {
  return {status, json_text::write(payload)};
}

}  // namespace kelvaro::http_api
