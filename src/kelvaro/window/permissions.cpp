#include "kelvaro/window/permissions.hpp"

#include "kelvaro/base/text.hpp"
#include "kelvaro/http/http_api.hpp"

namespace kelvaro::window {

std::string origin_of_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return "";
  const std::size_t start = colon + 3;
  const std::size_t end = url.find_first_of("/?#\\", start);
  std::string_view netloc =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos) {
    netloc.remove_prefix(at + 1);
  }
  if (netloc.empty()) return "";
  return std::string(url.substr(0, start)) + std::string(netloc);
}

PermissionAnswer answer_permission(bool network, std::string_view requesting_url,
                                   std::string_view app_origin) {
  const std::string origin = origin_of_url(requesting_url);
  if (origin.empty() || app_origin.empty() || !http_api::same_origin(origin, app_origin)) {
    return PermissionAnswer::deny;
  }
  return network ? PermissionAnswer::allow : PermissionAnswer::engine_default;
}

bool download_allowed(std::string_view url, std::string_view app_origin) {
  constexpr std::string_view blob = "blob:";
  if (url.size() > blob.size() && text::ieq(url.substr(0, blob.size()), blob)) {
    url.remove_prefix(blob.size());
  }
  const std::string origin = origin_of_url(url);
  return !origin.empty() && !app_origin.empty() && http_api::same_origin(origin, app_origin);
}

}  // namespace kelvaro::window
