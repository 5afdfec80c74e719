/*
 * Checks the rules of the HTTP code that need no socket: splitting a request head, taking the path
 * from a target, comparing origins and hosts, and writing the JSON body and the date. Most tests
 * walk a table of inputs and stream the input or a case name into the failure, so that a broken
 * row can be told from its neighbours. The parser fills a head the caller owns and reports a
 * status; when that is too_large, a second function is given the same raw bytes to recover what
 * came whole. The limits come from the server's own constants, so the tests follow a change to
 * them.
 */
#include <gtest/gtest.h>

#include <regex>

#include "kelvaro/http/http_api.hpp"
#include "kelvaro/http/http_server.hpp"

namespace http = kelvaro::http;
namespace api = kelvaro::http_api;

namespace {

TEST(RequestHead, ParsesRequestLineAndHeaders) {
  http::RequestHead h;
  const std::string text =
      "POST http://127.0.0.1:17890/kis/send?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "content-length:  5 \r\nX-Empty:\r\nOrigin: https://a\r\nORIGIN: https://b\r\n\r\nhello";
  const auto r = http::parse_request_head(text, h);
  ASSERT_EQ(r.status, http::ParseStatus::complete);
  // The head's length includes the blank line, so it is also the offset of the body: here
  // everything but the five bytes of "hello".
  EXPECT_EQ(r.head_bytes, text.size() - 5);
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "http://127.0.0.1:17890/kis/send?x=1");
  EXPECT_EQ(h.version, "HTTP/1.1");
  ASSERT_NE(h.find("Content-Length"), nullptr);
  // Names match whatever their case, and blanks on both sides of the value are dropped: "  5 "
  // gives "5".
  EXPECT_EQ(*h.find("Content-Length"), "5");
  // A header present without a value yields an empty string, which callers can tell from the null
  // of an absent one.
  EXPECT_EQ(*h.find("x-empty"), "");
  EXPECT_EQ(*h.find("origin"), "https://a") << "the first of several counts";
  EXPECT_EQ(h.find("Cookie"), nullptr);
}

TEST(RequestHead, AcceptsBareLineFeeds) {
  http::RequestHead h;
  const auto r = http::parse_request_head("GET / HTTP/1.0\nHost: x\n\n", h);
  ASSERT_EQ(r.status, http::ParseStatus::complete);
  EXPECT_EQ(h.version, "HTTP/1.0");
}

// A head without its closing blank line is incomplete while it is within the size limit, and
// too_large beyond it, so the caller is not told to go on reading. The binary case passes its
// length, 11, because it contains zero bytes that would otherwise end the string early.
TEST(RequestHead, Malformed) {
  struct Case {
    std::string text;
    http::ParseStatus status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", http::ParseStatus::incomplete},
      {"", http::ParseStatus::incomplete},
      {"\r\n\r\n", http::ParseStatus::bad_request},
      {"GET /\r\n\r\n", http::ParseStatus::bad_request},
      {"GET  / HTTP/1.1\r\n\r\n", http::ParseStatus::bad_request},
      {"GET / HTTP/1.1 x\r\n\r\n", http::ParseStatus::bad_request},
      {"GET / HTTP/2.0\r\n\r\n", http::ParseStatus::bad_request},
      {"GET / http/1.1\r\n\r\n", http::ParseStatus::bad_request},
      {"G(T / HTTP/1.1\r\n\r\n", http::ParseStatus::bad_request},
      {"GET /\x01 HTTP/1.1\r\n\r\n", http::ParseStatus::bad_request},
      {"GET /\xC3\xA9 HTTP/1.1\r\n\r\n", http::ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", http::ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\n: empty-name\r\n\r\n", http::ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", http::ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", http::ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", http::ParseStatus::bad_request},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       http::ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nA: " + std::string(http::MAX_HEAD_BYTES, 'a'),
       http::ParseStatus::too_large},
      {"GET / HTTP/1.1\r\nA: " + std::string(http::MAX_HEAD_BYTES, 'a') + "\r\n\r\n",
       http::ParseStatus::too_large},
  };
  for (const auto& c : cases) {
    http::RequestHead h;
    // The message is cut to 60 characters because some inputs are longer than MAX_HEAD_BYTES.
    EXPECT_EQ(http::parse_request_head(c.text, h).status, c.status) << c.text.substr(0, 60);
  }
  std::string flood = "GET / HTTP/1.1\r\n";
  // Counting from zero with <= adds MAX_HEADER_LINES + 1 lines, one more than is allowed.
  for (std::size_t i = 0; i <= http::MAX_HEADER_LINES; ++i) flood += "A: b\r\n";
  http::RequestHead h;
  EXPECT_EQ(http::parse_request_head(flood + "\r\n", h).status, http::ParseStatus::too_large);
}

TEST(RequestHead, TooLargeHeadsGiveUpWhatTheyCan) {
  const std::string start = "GET /kis/ping HTTP/1.1\r\nOrigin: https://a\r\n";
  std::string many = start;
  for (std::size_t i = 0; i <= http::MAX_HEADER_LINES; ++i) many += "X-Flood: 1\r\n";
  struct Case {
    const char* name;
    std::string buffer;
    // Recovery depends on a whole, valid request line; without one there is no method or target to
    // give back.
    bool salvaged;
  } cases[] = {
      // Cut inside a line: the whole lines before it count, the cut one does not.
      {"cut_inside_a_line", start + "Cookie: " + std::string(2 * http::MAX_HEAD_BYTES, 'c'), true},
      {"too_many_lines", many + "\r\n", true},
      {"cut_inside_the_request_line", "GET /" + std::string(2 * http::MAX_HEAD_BYTES, 'a'), false},
      {"not_http", std::string(http::MAX_HEAD_BYTES, 'x') + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    http::RequestHead h;
    ASSERT_EQ(http::parse_request_head(c.buffer, h).status, http::ParseStatus::too_large) << c.name;
    // Works from the raw buffer, not from h, so it does not rely on what the failed parse left
    // there.
    const auto salvaged = http::salvage_request_head(c.buffer);
    ASSERT_EQ(salvaged.has_value(), c.salvaged) << c.name;
    // The rows that expect nothing stop here, since the checks below dereference the result.
    if (!salvaged) continue;
    EXPECT_EQ(salvaged->method, "GET") << c.name;
    EXPECT_EQ(salvaged->target, "/kis/ping") << c.name;
    ASSERT_NE(salvaged->find("Origin"), nullptr) << c.name;
    EXPECT_EQ(*salvaged->find("Origin"), "https://a") << c.name;
    // The cut Cookie line must be absent altogether, or a shortened value would pass for the real
    // one.
    EXPECT_EQ(salvaged->find("Cookie"), nullptr) << c.name;
  }
}

// The path ends at the first ? or #, whichever comes first, and an absolute target also loses its
// scheme and authority. Case, percent escapes and a final slash stay as sent, so "/kis/p%69ng"
// does not become "/kis/ping".
TEST(RequestPath, DropsQueryAndFragmentKeepsTheRest) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/kis/ping", "/kis/ping"},
      {"/kis/ping?x=1#f", "/kis/ping"},
      {"/kis/ping#f?x", "/kis/ping"},
      {"/kis/ping/", "/kis/ping/"},
      {"/KIS/PING", "/KIS/PING"},
      {"/kis/p%69ng", "/kis/p%69ng"},
      {"http://127.0.0.1:17890/kis/status?q", "/kis/status"},
      {"HTTP://localhost/ping", "/ping"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::request_path(c.target), c.path) << c.target;
}

// Scheme and host compare without regard to case, and a missing port counts as the scheme's
// default, so https with :443 equals https without a port, while :8443 differs. Text that is no
// http or https origin matches nothing here, on either side.
TEST(Origins, RfcComparison) {
  struct Case {
    const char* origin;
    const char* app;
    bool same;
  } cases[] = {
      {"https://v4.example.kr", "https://v4.example.kr/", true},
      {"https://V4.Example.KR", "https://v4.example.kr/", true},
      {"HTTPS://v4.example.kr", "https://v4.example.kr/", true},
      {"https://v4.example.kr:443", "https://v4.example.kr/", true},
      {"https://v4.example.kr", "https://v4.example.kr:443/", true},
      {"http://v4.example.kr:80", "http://v4.example.kr/", true},
      {"http://127.0.0.1:8000", "HTTP://127.0.0.1:8000/", true},
      {"https://v4.example.kr:8443", "https://v4.example.kr/", false},
      {"http://v4.example.kr", "https://v4.example.kr/", false},
      {"https://evil.example.kr", "https://v4.example.kr/", false},
      {"https://v4.example.kr.evil.com", "https://v4.example.kr/", false},
      {"null", "https://v4.example.kr/", false},
      {"not a url", "https://v4.example.kr/", false},
      {"file://v4.example.kr", "https://v4.example.kr/", false},
      {"https://", "https://v4.example.kr/", false},
      // Boost.URL 1.81 wraps port numbers above 65535; 65979 would wrap to 443.
      {"https://v4.example.kr:65979", "https://v4.example.kr/", false},
      {"https://v4.example.kr:99999999999", "https://v4.example.kr/", false},
      {"https://v4.example.kr", "file:///C:/app/", false},
      {"https://v4.example.kr", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::same_origin(c.origin, c.app), c.same) << c.origin << " vs " << c.app;
  }
}

// With no, one or two slashes at the end, the same address comes out in one form.
TEST(Origins, NormalisedToOneTrailingSlash) {
  EXPECT_EQ(api::normalise_origin("https://a.kr"), "https://a.kr/");
  EXPECT_EQ(api::normalise_origin("https://a.kr/"), "https://a.kr/");
  EXPECT_EQ(api::normalise_origin("https://a.kr//"), "https://a.kr/");
  EXPECT_EQ(api::normalise_origin(""), "/");
}

TEST(Origins, LoopbackHostNames) {
  for (const char* ok : {"127.0.0.1", "127.0.0.1:17890", "localhost", "LocalHost:80"}) {
    EXPECT_TRUE(api::is_loopback_host(ok)) << ok;
  }
  for (const char* bad : {"", "evil.com", "evil.com:17890", "127.0.0.1.evil.com", "[::1]:17890",
                          "localhost.", "127.0.0.2", "localhost:80x", "127.0.0.1:17890@x"}) {
    EXPECT_FALSE(api::is_loopback_host(bad)) << bad;
  }
}

TEST(JsonBytes, PairsStatusWithTheOneLineText) {
  const auto [status, body] =
      api::_json_bytes(boost::json::object{{"ok", true}, {"desktop", true}});
  EXPECT_EQ(status, 200);
  // The text has a space after each colon and comma, which Boost.JSON's own serializer does not
  // write, and keeps the members in the order they were given.
  EXPECT_EQ(body, R"({"ok": true, "desktop": true})");
  EXPECT_EQ(body.size(), 29u);
  EXPECT_EQ(api::_json_bytes(boost::json::object{}, 404).first, 404);
}

TEST(HttpDate, IsImfFixdate) {
  // Only the shape is checked, so the weekday need not fit the date. The call in the failure
  // message is a second one and may show a later second than the text that was matched.
  EXPECT_TRUE(std::regex_match(
      http::http_date(),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << http::http_date();
}

}  // namespace
