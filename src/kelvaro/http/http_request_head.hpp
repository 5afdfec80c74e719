// The request head of the local server, read by hand: the layer must answer heads that a library
// parser would refuse outright (a non-numeric Content-Length is the route's to report), and it
// must stop reading at limits of its own. Kept apart from the sockets so that it can be fuzzed
// alone.
//
// Threading: the functions keep no state and may be called from any thread at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::http {

// A request head larger than this is refused (431) and the connection closed: real heads of
// the page's requests are well under 2 KiB, and the head is buffered whole before parsing.
inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
// More header lines than this are refused (431) the same way.
inline constexpr std::size_t MAX_HEADER_LINES = 100;

struct Header {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1", "HTTP/1.0"
  std::vector<Header> headers;
  std::string request_line;

  // The first header of that name, compared without regard to ASCII case.
  const std::string* find(std::string_view name) const;
};

enum class ParseStatus { complete, incomplete, bad_request, too_large };

struct ParseResult {
  ParseStatus status = ParseStatus::incomplete;
  std::size_t head_bytes = 0;  // bytes of the head including its blank line, when complete
  std::string error;           // what was wrong, for bad_request / too_large
};

// Parses the request head at the start of `buffer` (request line, header lines, blank line;
// lines end in CRLF or LF). Absolute-form targets are kept as sent.
ParseResult parse_request_head(std::string_view buffer, RequestHead& out);

// What can be read of a head that parse_request_head refused as too large: its request line and
// the whole header lines before the cut, read without the size limits. nullopt when not even
// that parses. Lets the layer answer the refusal in a form the page can read.
std::optional<RequestHead> salvage_request_head(std::string_view buffer);

}  // namespace kelvaro::http
