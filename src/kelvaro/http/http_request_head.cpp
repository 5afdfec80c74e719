/*
 * Turns the raw bytes at the front of a connection's buffer into a RequestHead, or says why they
 * cannot be one. Both public functions run the same parser, which finds the blank line, splits the
 * lines before it and checks each part before copying it out. One applies the size limits; the
 * other drops them to reread a head already refused as too large. Nothing is kept between calls,
 * so an incomplete head is parsed again from its first byte.
 */
#include "kelvaro/http/http_request_head.hpp"

#include <utility>

#include "kelvaro/base/text.hpp"

namespace kelvaro::http {

// The pointer leads into headers and lasts only while they are unchanged. An absent header gives
// nullptr, one with nothing after its colon an empty string.
const std::string* RequestHead::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::ieq(h.name, name)) return &h.value;
  }
  return nullptr;
}

namespace {

using text::is_tchar;
using text::trim_ows;

ParseResult parse_head(std::string_view buffer, RequestHead& out, bool limits) {
  ParseResult result;
  // Find the end of the head: an empty line (CRLF CRLF, or bare LF LF as lenient peers send).
  std::size_t end = std::string_view::npos;
  std::size_t body_start = 0;
  // For "GET / HTTP/1.1\r\n\r\n" the scan stops at i = 15, giving end = 16 and body_start = 18.
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') {
      end = i + 1, body_start = i + 2;
      break;
    }
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') {
      end = i + 1, body_start = i + 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    if (limits && buffer.size() > MAX_HEAD_BYTES) {
      result.status = ParseStatus::too_large;
      result.error = "request head too large";
    }
    return result;
  }
  // Counts up to body_start only, so body bytes that arrived with the head do not use up its
  // limit.
  if (limits && body_start > MAX_HEAD_BYTES) {
    result.status = ParseStatus::too_large;
    result.error = "request head too large";
    return result;
  }
  auto bad = [&](std::string why) {
    result.status = ParseStatus::bad_request;
    result.error = std::move(why);
    return result;
  };

  std::vector<std::string_view> lines;
  std::string_view head = buffer.substr(0, end);
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return bad("empty request line");
  // The request line is not counted: exactly MAX_HEADER_LINES headers still pass.
  if (limits && lines.size() - 1 > MAX_HEADER_LINES) {
    result.status = ParseStatus::too_large;
    result.error = "too many headers";
    return result;
  }

  // Request line: method SP target SP version, nothing else.
  const std::string_view rl = lines[0];
  for (char c : rl) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return bad("control character in request line");
  }
  const auto sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return bad("bad request line");
  const auto sp2 = rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return bad("bad request line");
  if (rl.find(' ', sp2 + 1) != std::string_view::npos) return bad("bad request line");
  const std::string_view method = rl.substr(0, sp1);
  const std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = rl.substr(sp2 + 1);
  for (char c : method) {
    if (!is_tchar(c)) return bad("bad method");
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return bad("bad request target");
    }
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad("bad HTTP version");

  // From here on a bad header line leaves out partly filled, so it may be used only when the
  // status is complete.
  out.method.assign(method);
  out.target.assign(target);
  out.version.assign(version);
  out.request_line.assign(rl);
  out.headers.clear();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) return bad("empty header line");
    if (line.front() == ' ' || line.front() == '\t') return bad("folded header line");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("bad header line");
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      // A space is no token character, so "Host : a" is refused too.
      if (!is_tchar(c)) return bad("bad header name");
    }
    const std::string_view value = trim_ows(line.substr(colon + 1));
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return bad("control character in header value");
    }
    out.headers.push_back(Header{std::string(name), std::string(value)});
  }
  result.status = ParseStatus::complete;
  result.head_bytes = body_start;
  return result;
}

}  // namespace

ParseResult parse_request_head(std::string_view buffer, RequestHead& out) {
  return parse_head(buffer, out, true);
}

std::optional<RequestHead> salvage_request_head(std::string_view buffer) {
  // Keep the whole lines (a head cut for its size ends inside one) and end the head there.
  const auto last = buffer.rfind('\n');
  if (last == std::string_view::npos) return std::nullopt;
  std::string head(buffer.substr(0, last + 1));
  // After "Host: a\r\n" this adds the blank line the parser looks for; a cut "X-Lo" behind it is
  // already gone.
  head += "\r\n";
  RequestHead out;
  if (parse_head(head, out, false).status != ParseStatus::complete) return std::nullopt;
  return out;
}

}  // namespace kelvaro::http
