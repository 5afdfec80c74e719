// The header fields of an HTTP head as the test peers see them: in the order received, names as
// sent, looked up in any case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaro::testing {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The fields of `head` (a request or status line, then fields, each line ended by CRLF except
// the last), in order. A value loses the blanks before it; a line without a colon is skipped.
HeaderFields parse_header_fields(std::string_view head);

// The value of the first field named `name` (any case); nullopt when absent.
std::optional<std::string> find_header(const HeaderFields& fields, std::string_view name);

}  // namespace kelvaro::testing
