// Feeds arbitrary bytes to the window's loopback proxy as everything the local server sent, and
// checks the reply that the page's script would receive. The first byte chooses the request's
// method (odd: HEAD, else GET); the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/window/loopback_proxy.hpp"

namespace json = boost::json;

namespace {

bool is_base64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  const std::size_t data = s.find('=');
  const std::string_view padding = data == std::string_view::npos ? "" : s.substr(data);
  if (padding.size() > 2 || padding.find_first_not_of('=') != std::string_view::npos) return false;
  for (char c : s.substr(0, s.size() - padding.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kelvaro::window::LoopbackRequest req;
  req.id = 9;
  req.method = (data[0] & 1) != 0 ? "HEAD" : "GET";
  req.target = "/kis/ping";
  req.origin = "https://app.example";
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string text = kelvaro::window::loopback_reply_for_answer(req, answer);
  const auto parsed = kelvaro::json_text::parse(text);
  check(parsed && parsed->is_object());
  const json::object& reply = parsed->get_object();
  const json::value* id = reply.if_contains("id");
  check(id != nullptr && id->is_int64() && id->get_int64() == 9);
  if (const json::value* error = reply.if_contains("error")) {
    check(error->is_string() && !error->get_string().empty() && reply.size() == 2);
    return 0;
  }
  check(reply.size() == 5);
  const json::value* status = reply.if_contains("status");
  check(status != nullptr && status->is_number());
  const auto code = status->to_number<std::int64_t>();
  check(code >= 0 && code <= 999 && code / 100 != 1);
  const json::value* status_text = reply.if_contains("statusText");
  check(status_text != nullptr && status_text->is_string());
  const json::value* headers = reply.if_contains("headers");
  check(headers != nullptr && headers->is_array());
  for (const auto& h : headers->get_array()) {
    check(h.is_array() && h.get_array().size() == 2 && h.get_array()[0].is_string() &&
          h.get_array()[1].is_string());
  }
  const json::value* body = reply.if_contains("body");
  check(body != nullptr && body->is_string() && is_base64(body->get_string()));
  const std::size_t body_bytes = body->get_string().size() / 4 * 3;
  check(body_bytes <= kelvaro::window::LOOPBACK_MAX_ANSWER_BYTES + 2);
  check(body_bytes <= answer.size() + 2);
  if (req.method == "HEAD") check(body->get_string().empty());
  // An answer only with the page's origin, or any, allowed.
  check(answer.find("https://app.example") != std::string_view::npos ||
        answer.find('*') != std::string_view::npos);
  return 0;
}
