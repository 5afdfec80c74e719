#include "kelvaro/json_text.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace jt = kelvaro::json_text;
namespace json = boost::json;

namespace {

struct WriteCase {
  const char* name;
  const char* json_in;  // parsed with Boost.JSON, then written by our writer
  const char* expected;
};

class JsonWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(JsonWrite, WritesOneLineWithFixedSpacing) {
  const auto& c = GetParam();
  EXPECT_EQ(jt::write(json::parse(c.json_in)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonWrite,
    ::testing::Values(
        WriteCase{"ping", R"({"ok":true,"desktop":true})", R"({"ok": true, "desktop": true})"},
        WriteCase{"order_kept", R"({"b":1,"a":2})", R"({"b": 1, "a": 2})"},
        WriteCase{"nested", R"({"a":1,"b":[true,null]})", R"({"a": 1, "b": [true, null]})"},
        WriteCase{"empty_containers", R"({"a":{},"b":[]})", R"({"a": {}, "b": []})"},
        WriteCase{"negative", R"([-5,0,18446744073709551615])", "[-5, 0, 18446744073709551615]"},
        WriteCase{"fraction", "[1.5,-0.25,1e300,-1.5e3,2.0]", "[1.5, -0.25, 1e+300, -1500.0, 2.0]"},
        WriteCase{"zero_huge_exponent", "[0e400,-0e999]", "[0.0, 0.0]"},
        WriteCase{"solidus_and_del", R"(["a/b\u007f"])", "[\"a/b\x7f\"]"},
        WriteCase{"korean", R"(["한투 \ud55c"])", "[\"한투 한\"]"},
        WriteCase{"escapes", R"(["\"\\\b\t\n\f\r"])", R"(["\"\\\b\t\n\f\r"])"},
        WriteCase{"control_hex", R"(["\u0000\u001f\u000b"])", R"(["\u0000\u001f\u000b"])"},
        WriteCase{"line_separators", R"(["\u2028\u2029"])", "[\"\xE2\x80\xA8\xE2\x80\xA9\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonText, QuoteEscapesOnlyWhatItMust) {
  EXPECT_EQ(jt::quote(""), "\"\"");
  EXPECT_EQ(jt::quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(jt::quote(std::string("\x01\x7f/", 3)), "\"\\u0001\x7f/\"");
  EXPECT_EQ(jt::quote("가\n나"), "\"가\\n나\"");
}

TEST(JsonText, WriterOutputReadsBackToTheSameValue) {
  const char* docs[] = {R"({"a":[1,2.5,"x\u0001y",{"k":null}],"b":"한"})", "[]", "\"\\\\\""};
  for (const char* d : docs) {
    const json::value v = json::parse(d);
    EXPECT_EQ(json::parse(jt::write(v)), v) << d;
  }
}

TEST(JsonText, ParseRefusesWhatIsNotStrictJsonText) {
  EXPECT_TRUE(jt::parse(R"({"a": 1})").has_value());
  EXPECT_FALSE(jt::parse("").has_value());
  EXPECT_FALSE(jt::parse("{").has_value());
  EXPECT_FALSE(jt::parse("\xEF\xBB\xBF{}").has_value()) << "a byte order mark is not JSON";
  EXPECT_FALSE(jt::parse("{\"a\": \"\xFF\"}").has_value()) << "invalid UTF-8";
  EXPECT_FALSE(jt::parse("{\"a\": \"\xC0\xAF\"}").has_value()) << "overlong form";
}

TEST(JsonText, ParseThrowsPastTheDepthLimit) {
  const std::string ok = std::string(jt::JSON_MAX_DEPTH, '[') + std::string(jt::JSON_MAX_DEPTH, ']');
  EXPECT_TRUE(jt::parse(ok).has_value());
  const std::string deep =
      std::string(jt::JSON_MAX_DEPTH + 1, '[') + std::string(jt::JSON_MAX_DEPTH + 1, ']');
  EXPECT_THROW(jt::parse(deep), jt::JsonTooDeep);
}

TEST(JsonText, BlankValues) {
  const json::object o = json::parse(R"({
    "null": null, "false": false, "zero": 0, "zerof": 0.0, "empty": "", "arr": [], "obj": {},
    "true": true, "one": 1, "neg": -1, "text": "false", "sp": " ", "arr1": [0], "obj1": {"a": 0}
  })").as_object();
  for (const char* k : {"missing", "null", "false", "zero", "zerof", "empty", "arr", "obj"}) {
    EXPECT_TRUE(jt::is_blank(o.if_contains(k))) << k;
    EXPECT_EQ(jt::text_of(o, k), "") << k;
  }
  for (const char* k : {"true", "one", "neg", "text", "sp", "arr1", "obj1"}) {
    EXPECT_FALSE(jt::is_blank(o.if_contains(k))) << k;
  }
  EXPECT_EQ(jt::text_of(o, "text"), "false");
  EXPECT_EQ(jt::text_of(o, "one"), "1");
  EXPECT_EQ(jt::text_of(o, "true"), "true");
  EXPECT_EQ(jt::text_of(o, "obj1"), R"({"a": 0})");
}

TEST(JsonText, TrimRemovesUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  abc \t\r\n", "abc"},
      {"\xE3\x80\x80" "키" "\xC2\xA0", "키"},                    // U+3000, U+00A0
      {"\xE2\x80\x83" "a b" "\xE2\x80\xA8", "a b"},               // U+2003, U+2028
      {"\x1c" "x" "\x1f", "x"},
      {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},                    // U+FEFF is no white space
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                    // nor U+200B
      {" \xE3\x80\x80 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jt::trim(c.in), c.out) << c.in;
}

TEST(JsonText, RepairReplacesEachIllFormedSequence) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"A\xFF" "B", "A\xEF\xBF\xBD" "B"},
      {"plain", "plain"},
      {"한국", "한국"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xF4\x90\x80\x80", std::string(4 * 3, '\0')},            // beyond U+10FFFF (filled below)
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  cases[7].out.clear();
  for (int i = 0; i < 4; ++i) cases[7].out += "\xEF\xBF\xBD";
  for (const auto& c : cases) {
    const std::string fixed = jt::repair_utf8(c.in);
    EXPECT_EQ(fixed, c.out);
    EXPECT_TRUE(jt::is_valid_utf8(fixed));
    EXPECT_EQ(jt::is_valid_utf8(c.in), fixed == c.in);
  }
}

TEST(JsonText, FirstCharsCountsCharactersNotBytes) {
  EXPECT_EQ(jt::first_chars("가나다라", 2), "가나");
  EXPECT_EQ(jt::first_chars("ab", 5), "ab");
  EXPECT_EQ(jt::first_chars("a😀b", 2), "a😀");
  EXPECT_EQ(jt::first_chars("", 3), "");
}

}  // namespace
