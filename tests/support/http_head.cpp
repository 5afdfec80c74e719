#include "support/http_head.hpp"

#include "kelvaro/base/text.hpp"

namespace kelvaro::testing {

HeaderFields parse_header_fields(std::string_view head) {
  HeaderFields fields;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

std::optional<std::string> find_header(const HeaderFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (text::ieq(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace kelvaro::testing
