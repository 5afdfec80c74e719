// The messages that the window's loopback route takes from the page's world: a page can put
// anything into them (the world's script forwards the page's JSON and adds only the token and the
// origin), so every field is checked before a byte of it reaches a request head.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/window/loopback_proxy.hpp"

namespace json = boost::json;
namespace window = kelvaro::window;
using Kind = window::LoopbackMessage::Kind;

namespace {

// The value matters to two refusal cases: "2" stands for an earlier page's token, and the JSON
// number 3 shows that equal digits of the wrong type do not pass as this string.
constexpr const char* TOKEN = "3";

// A well-formed request of the page's bridge, before a case changes it.
json::object good_request() {
  // The id 7 comes back in refusal(), so the two must stay equal. The body is the base64 of
  // {"ticket": "t"}, which the reading test expects decoded. Everything here has to be acceptable
  // as it stands, or a case that changes one member could be refused because of another.
  return json::object{{"id", 7},
                      {"token", TOKEN},
                      {"origin", "https://app.example"},
                      {"method", "POST"},
                      {"target", "/kis/issue?x=1"},
                      {"headers", json::array{json::array{"Content-Type", "application/json"}}},
                      {"body", "eyJ0aWNrZXQiOiAidCJ9"}};
}

// Builds n headers with distinct names, X-N0 up to X-N(n-1), that are well formed, so that their
// number is the one thing a limit test can trip over.
json::array many_headers(std::size_t n) {
  json::array out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(json::array{"X-N" + std::to_string(i), "v"});
  return out;
}

// A JSON string of `s` (which json::value does not take from a std::string by itself).
json::value text_value(const std::string& s) { return json::value(std::string_view(s)); }

// The whole reply text is compared, so this must give the same member order (id, then error) and
// the same spacing as the code under test. Using the shared JSON writer takes care of the spacing.
std::string refusal(const char* why) {
  return kelvaro::json_text::write(json::object{{"id", 7}, {"error", why}});
}

// Two kinds of refusal are told apart. Without a whole-number id there is nothing to address a
// reply to, so the result is invalid with a fixed plain text. Once the id is usable, the refusal
// is a JSON reply that carries the id and the reason.
TEST(LoopbackMessage, RefusesWhatIsNoRequestOfTheBridge) {
  struct Case {
    const char* name;
    const char* field;  // the member of good_request() to change; nullptr: the whole message
    // Since null means removal, this table cannot express a member that is present with the JSON
    // value null.
    json::value value;  // its new value; null with a field: the member removed
    Kind kind;
    // For Kind::invalid this is the plain message, for Kind::reply the complete JSON text from
    // refusal().
    std::string text;
  };
  const std::string bad_message = "bad loopback message";
  // Sizes are chosen to fall just past a limit. The long target is a slash plus the full limit of
  // letters, so one byte over. For the body, a limit of 5 would give (5 + 4 + 2) / 3 * 4 = 12
  // characters, which decode to 9 bytes without padding. "ab==abcd" and "a===" have a length
  // divisible by 4, so it is their padding that is refused. The Cookie case shows that a header
  // which would be dropped anyway still has its value checked.
  const Case cases[] = {
      {"an array", nullptr, json::array{1}, Kind::invalid, bad_message},
      {"a string", nullptr, "hello", Kind::invalid, bad_message},
      {"no id", "id", nullptr, Kind::invalid, bad_message},
      {"a text id", "id", "7", Kind::invalid, bad_message},
      {"a fractional id", "id", 7.5, Kind::invalid, bad_message},
      {"no token", "token", nullptr, Kind::reply,
       refusal("the page that sent this request is gone")},
      {"an earlier page's token", "token", "2", Kind::reply,
       refusal("the page that sent this request is gone")},
      {"a numeric token", "token", 3, Kind::reply,
       refusal("the page that sent this request is gone")},
      {"no method", "method", nullptr, Kind::reply, refusal("bad method")},
      {"a numeric method", "method", 1, Kind::reply, refusal("bad method")},
      {"an empty method", "method", "", Kind::reply, refusal("bad method")},
      {"a blank in the method", "method", "GE T", Kind::reply, refusal("bad method")},
      {"a line break in the method", "method", "GET\r\nX: y", Kind::reply, refusal("bad method")},
      {"a method of 33 characters", "method", text_value(std::string(33, 'M')), Kind::reply,
       refusal("bad method")},
      {"no target", "target", nullptr, Kind::reply, refusal("bad request target")},
      {"an empty target", "target", "", Kind::reply, refusal("bad request target")},
      {"a relative target", "target", "kis/ping", Kind::reply, refusal("bad request target")},
      {"an absolute target", "target", "http://127.0.0.1/", Kind::reply,
       refusal("bad request target")},
      {"a blank in the target", "target", "/a b", Kind::reply, refusal("bad request target")},
      {"a line break in the target", "target", "/a\r\nX-Injected: 1", Kind::reply,
       refusal("bad request target")},
      {"a bare line feed in the target", "target", "/a\nb", Kind::reply,
       refusal("bad request target")},
      {"non-ASCII in the target", "target", "/\xC3\xA9", Kind::reply,
       refusal("bad request target")},
      {"a target past the limit", "target",
       text_value("/" + std::string(window::LOOPBACK_MAX_TARGET_BYTES, 'a')), Kind::reply,
       refusal("bad request target")},
      {"too many headers", "headers", many_headers(window::LOOPBACK_MAX_HEADERS + 1), Kind::reply,
       refusal("too many headers")},
      {"a header without a value", "headers", json::array{json::array{"X-A"}}, Kind::reply,
       refusal("bad header")},
      {"a header of three", "headers", json::array{json::array{"X-A", "v", "w"}}, Kind::reply,
       refusal("bad header")},
      {"a header that is a string", "headers", json::array{"X-A: v"}, Kind::reply,
       refusal("bad header")},
      {"a numeric header name", "headers", json::array{json::array{1, "v"}}, Kind::reply,
       refusal("bad header")},
      {"a numeric header value", "headers", json::array{json::array{"X-A", 1}}, Kind::reply,
       refusal("bad header")},
      {"an empty header name", "headers", json::array{json::array{"", "v"}}, Kind::reply,
       refusal("bad header")},
      {"a blank in a header name", "headers", json::array{json::array{"X A", "v"}}, Kind::reply,
       refusal("bad header")},
      {"a colon in a header name", "headers", json::array{json::array{"X-A:", "v"}}, Kind::reply,
       refusal("bad header")},
      {"a line break in a header value", "headers",
       json::array{json::array{"X-A", "v\r\nX-Injected: 1"}}, Kind::reply, refusal("bad header")},
      {"a bare line feed in a header value", "headers", json::array{json::array{"X-A", "v\nw"}},
       Kind::reply, refusal("bad header")},
      {"non-ASCII in a header value", "headers", json::array{json::array{"X-A", "\xC3\xA9"}},
       Kind::reply, refusal("bad header")},
      {"a forbidden header with a line break", "headers",
       json::array{json::array{"Cookie", "a\r\nb"}}, Kind::reply, refusal("bad header")},
      {"base64 of a wrong length", "body", "abc", Kind::reply, refusal("bad body")},
      {"a character outside base64", "body", "ab!d", Kind::reply, refusal("bad body")},
      {"padding in the middle", "body", "ab==abcd", Kind::reply, refusal("bad body")},
      {"three padding characters", "body", "a===", Kind::reply, refusal("bad body")},
      {"a body past the limit", "body",
       text_value(std::string((window::LOOPBACK_MAX_BODY_BYTES + 4 + 2) / 3 * 4, 'A')), Kind::reply,
       refusal("body too large")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    if (c.field == nullptr) {
      text = kelvaro::json_text::write(c.value);
    } else {
      // A fresh request for each case, so that a change made for one case does not carry over into
      // the next.
      json::object msg = good_request();
      if (c.value.is_null()) {
        msg.erase(c.field);
      } else {
        msg[c.field] = c.value;
      }
      // The message goes through text again because the reader takes the raw text and parses it
      // itself.
      text = kelvaro::json_text::write(msg);
    }
    const auto got = window::read_loopback_message(text, TOKEN);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.text, c.text);
  }
}

// Text that cannot be read as an object gives the same invalid result as an object without an id.
// The text with the byte FF has a good id but no token: if the parser let that byte through, the
// result would be a reply about the token and not Kind::invalid. The 200 nested arrays are
// well-formed JSON, but no object at any depth.
TEST(LoopbackMessage, RefusesTextThatIsNoJsonObject) {
  const std::string texts[] = {"",
                               "not json",
                               "{\"id\": 7",
                               "\xEF\xBB\xBF{}",
                               "{\"id\": 7, \"x\": \"\xFF\"}",
                               std::string(200, '[') + std::string(200, ']')};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto got = window::read_loopback_message(text, TOKEN);
    EXPECT_EQ(got.kind, Kind::invalid);
    EXPECT_EQ(got.text, "bad loopback message");
  }
}

// The greeting has neither id nor token, which would make an ordinary request invalid, so it has
// to be recognised before those are demanded. The answer repeats the token given as the second
// argument.
TEST(LoopbackMessage, HelloAnswersTheTokenOfThePageNowShowing) {
  const auto got = window::read_loopback_message(R"({"hello": true})", "42");
  EXPECT_EQ(got.kind, Kind::reply);
  EXPECT_EQ(got.text, R"({"token": "42"})");
}

TEST(LoopbackMessage, ReadsARequestAndDropsTheHeadersTheEngineSetsItself) {
  json::object msg = good_request();
  // These three must survive: an ordinary header, a value with a tab inside, and an empty value.
  // The tab is the one control character these tests show being accepted in a value.
  json::array headers{json::array{"Content-Type", "application/json"}, json::array{"X-Tab", "a\tb"},
                      json::array{"X-Empty", ""}};
  // The names are in mixed case on purpose ("HOST", "origin"): dropping has to ignore case, as
  // HTTP header names do. They are left out silently; the request itself still goes through.
  for (const char* name :
       {"Cookie", "HOST", "origin", "Content-Length", "Transfer-Encoding", "Connection", "Referer",
        "User-Agent", "Sec-Fetch-Mode", "Proxy-Authorization", "Accept-Encoding", "Expect", "TE"}) {
    headers.push_back(json::array{name, "page's"});
  }
  // The list holds 3 + 13 = 16 headers. If the limit fell below that, the message would be refused
  // for their number and the test would say nothing about dropping.
  ASSERT_LE(headers.size(), window::LOOPBACK_MAX_HEADERS);
  msg["headers"] = headers;
  const auto got = window::read_loopback_message(kelvaro::json_text::write(msg), TOKEN);
  ASSERT_EQ(got.kind, Kind::request) << got.text;
  const auto& req = got.request;
  EXPECT_EQ(req.id, 7);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/kis/issue?x=1");
  EXPECT_EQ(req.origin, "https://app.example");
  EXPECT_EQ(req.body, R"({"ticket": "t"})");
  // Comparing whole vectors also checks that the kept headers stay in the page's order.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"Content-Type", "application/json"}, {"X-Tab", "a\tb"}, {"X-Empty", ""}};
  EXPECT_EQ(req.headers, kept);
}

// All the limits are reached in one message. The cases one step past them are in the refusal table
// above, so the two tests together fix where each boundary lies.
TEST(LoopbackMessage, LimitsAreInclusive) {
  json::object msg = good_request();
  msg["method"] = std::string(window::LOOPBACK_MAX_METHOD_BYTES, 'M');
  // The slash counts towards the limit: 1 + (limit - 1) bytes.
  msg["target"] = "/" + std::string(window::LOOPBACK_MAX_TARGET_BYTES - 1, 'a');
  msg["headers"] = many_headers(window::LOOPBACK_MAX_HEADERS);
  // base64 of a body of exactly the limit.
  static_assert(window::LOOPBACK_MAX_BODY_BYTES % 3 == 2);
  // The limit leaves a remainder of 2 when divided by 3, so whole groups of "AAAA" cover all but
  // two bytes and "AAA=" gives those two. With a limit of 5 this would be "AAAA" + "AAA=", that is
  // 3 + 2 bytes.
  msg["body"] = std::string(window::LOOPBACK_MAX_BODY_BYTES / 3 * 4, 'A') + "AAA=";
  const auto got = window::read_loopback_message(kelvaro::json_text::write(msg), TOKEN);
  ASSERT_EQ(got.kind, Kind::request) << got.text;
  EXPECT_EQ(got.request.body.size(), window::LOOPBACK_MAX_BODY_BYTES);
  EXPECT_EQ(got.request.headers.size(), window::LOOPBACK_MAX_HEADERS);
}

// An unusable origin does not refuse the request. It is replaced as a whole, so the part after a
// line break cannot end up as a header line of its own in the request head.
TEST(LoopbackMessage, OriginTheEngineCannotSendIsTheOpaqueOne) {
  struct Case {
    const char* name;
    json::value origin;  // null: absent
  } cases[] = {
      {"absent", nullptr},
      {"empty", ""},
      {"numeric", 1},
      {"with a line break", "https://app.example\r\nX-Injected: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object msg = good_request();
    if (c.origin.is_null()) {
      msg.erase("origin");
    } else {
      msg["origin"] = c.origin;
    }
    const auto got = window::read_loopback_message(kelvaro::json_text::write(msg), TOKEN);
    ASSERT_EQ(got.kind, Kind::request) << got.text;
    // This is the four-letter text "null", the form in which HTTP writes an opaque origin, and not
    // a JSON null.
    EXPECT_EQ(got.request.origin, "null");
  }
}

// A member of the wrong type as a whole counts as absent, while a wrong entry inside a headers
// array or a body string that is no base64 refuses the request, as the refusal table shows.
TEST(LoopbackMessage, MembersOfTheWrongTypeThatAreOptionalAreLeftOut) {
  json::object msg = good_request();
  msg["headers"] = "Content-Type: text/plain";
  msg["body"] = 12;
  const auto got = window::read_loopback_message(kelvaro::json_text::write(msg), TOKEN);
  ASSERT_EQ(got.kind, Kind::request) << got.text;
  EXPECT_TRUE(got.request.headers.empty());
  EXPECT_TRUE(got.request.body.empty());
}

}  // namespace
