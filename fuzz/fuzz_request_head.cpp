// Feeds arbitrary bytes to the request-head parser and the path and origin rules behind it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelvaro/http/http_api.hpp"
#include "kelvaro/http/http_request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kelvaro::http::RequestHead head;
  const auto r = kelvaro::http::parse_request_head(input, head);
  if (r.status == kelvaro::http::ParseStatus::too_large) {
    (void)kelvaro::http::salvage_request_head(input);
  }
  if (r.status == kelvaro::http::ParseStatus::complete) {
    if (r.head_bytes == 0 || r.head_bytes > size) __builtin_trap();
    (void)kelvaro::http_api::request_path(head.target);
    if (const std::string* origin = head.find("Origin")) {
      (void)kelvaro::http_api::same_origin(*origin, "https://v4.example.kr/");
    }
    if (const std::string* host = head.find("Host")) {
      (void)kelvaro::http_api::is_loopback_host(*host);
    }
  }
  return 0;
}
