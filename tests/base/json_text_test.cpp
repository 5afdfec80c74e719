#include "kelvaro/base/json_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <random>
#include <string>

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

// Long ASCII texts are checked and escaped a word at a time: every byte that needs attention is
// found wherever it sits in a word, next to other such bytes or at the end.
TEST(JsonText, EveryByteIsSeenWhereverItSitsInALongText) {
  const std::string filler = "0|H0STCNT0|001|005930^093015^71500";  // 34 bytes, plain ASCII
  const struct {
    std::string bytes;
    std::string escaped;
  } specials[] = {{"\"", "\\\""},
                  {"\\", "\\\\"},
                  {"\n", "\\n"},
                  {std::string(1, '\0'), "\\u0000"},
                  {"\x1f", "\\u001f"},
                  {"\x7f", "\x7f"},
                  {"\xea\xb0\x80", "\xea\xb0\x80"}};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      for (int twice = 0; twice < 2; ++twice) {
        std::string text = filler;
        text.insert(at, special.bytes);
        std::string expected = "\"" + filler.substr(0, at) + special.escaped;
        if (twice == 1) {
          text.insert(at + special.bytes.size(), special.bytes);
          expected += special.escaped;
        }
        expected += filler.substr(at) + "\"";
        EXPECT_EQ(jt::quote(text), expected) << "at " << at;
      }
    }
  }
  for (std::size_t at = 0; at < filler.size(); ++at) {
    for (const std::string bad : {"\xff", "\xc0\xaf", "\xe2\x82", "\xed\xa0\x80"}) {
      std::string text = filler;
      text.insert(at, bad);
      EXPECT_FALSE(jt::is_valid_utf8(text)) << "at " << at;
    }
    std::string good = filler;
    good.insert(at, "\xf0\x9f\x98\x80");
    EXPECT_TRUE(jt::is_valid_utf8(good)) << "at " << at;
  }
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
  const std::string ok =
      std::string(jt::JSON_MAX_DEPTH, '[') + std::string(jt::JSON_MAX_DEPTH, ']');
  EXPECT_TRUE(jt::parse(ok).has_value());
  const std::string deep =
      std::string(jt::JSON_MAX_DEPTH + 1, '[') + std::string(jt::JSON_MAX_DEPTH + 1, ']');
  EXPECT_THROW(jt::parse(deep), jt::JsonTooDeep);
}

// The double a decimal text stands for, correctly rounded.
double exact(const std::string& text) {
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

TEST(JsonText, ParseReadsEveryDecimalAsTheNearestDouble) {
  // Numbers that Boost.JSON's own reading rounds one step wrong, then a seeded sample of 16- and
  // 17-digit decimals of every magnitude (about a quarter of the 17-digit ones went wrong).
  std::vector<std::string> numbers = {"0.9796457047149425",
                                      "-0.9796457047149425",
                                      "2.2250738585072011e-308",
                                      "1e400",
                                      "-1e400",
                                      "1e-400",
                                      "4.9e-324",
                                      "0e400",
                                      "-0.0",
                                      "123456789012345678901234567890"};
  std::mt19937_64 random(20240917);
  for (int i = 0; i < 4000; ++i) {
    const int digits = 16 + i % 2;
    std::string mantissa = std::to_string(1 + random() % 9);
    for (int k = 1; k < digits; ++k) mantissa += char('0' + random() % 10);
    const int exponent = int(random() % 600) - 300;
    numbers.push_back(mantissa.substr(0, 1) + "." + mantissa.substr(1) + "e" +
                      std::to_string(exponent));
  }
  std::string doc = "[";
  for (const auto& n : numbers) doc += (doc.size() > 1 ? "," : "") + n;
  doc += "]";
  const auto parsed = jt::parse(doc);
  ASSERT_TRUE(parsed && parsed->is_array());
  const json::array& got = parsed->get_array();
  ASSERT_EQ(got.size(), numbers.size());
  int wrong = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const double want = numbers[i] == "1e400"    ? HUGE_VAL
                        : numbers[i] == "-1e400" ? -HUGE_VAL
                        : numbers[i] == "1e-400" ? 0.0
                                                 : exact(numbers[i]);
    ASSERT_TRUE(got[i].is_double()) << numbers[i];
    if (got[i].get_double() != want || std::signbit(got[i].get_double()) != std::signbit(want)) {
      if (++wrong <= 5) ADD_FAILURE() << numbers[i] << " read as " << got[i].get_double();
    }
  }
  EXPECT_EQ(wrong, 0);
  // Whole numbers within 64 bits stay integers.
  const auto ints = jt::parse("[-9223372036854775808, 18446744073709551615, 7]");
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints->get_array()[0].get_int64(), INT64_MIN);
  EXPECT_EQ(ints->get_array()[1].get_uint64(), UINT64_MAX);
  EXPECT_EQ(ints->get_array()[2].get_int64(), 7);
}

TEST(JsonText, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    const char* name;
    const char* json_string;  // the inside of a JSON string literal
    const char* text;         // what it reads as
  } cases[] = {
      {"pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"pair in capitals", R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
      {"lone high", R"(\ud800)", "\xEF\xBF\xBD"},
      {"lone low", R"(\udc00)", "\xEF\xBF\xBD"},
      {"high then a letter", R"(\ud800x)", "\xEF\xBF\xBDx"},
      {"high then another escape", R"(\ud800\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {"high then a newline escape", R"(\ud800\n)", "\xEF\xBF\xBD\n"},
      {"high then a pair", R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"low then high", R"(\udc00\ud800)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"escaped reverse solidus is no escape", R"(\\ud800)", R"(\ud800)"},
      {"escaped reverse solidus then a lone high", R"(\\\ud800)", "\\\xEF\xBF\xBD"},
      {"at the end", R"(a\ud800)", "a\xEF\xBF\xBD"},
      {"after Korean", R"(한\udfff)", "한\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = std::string(R"({"ticket":"abc","note":")") + c.json_string + R"(",")" +
                            c.json_string + R"(":1})";
    const auto parsed = jt::parse(doc);
    ASSERT_TRUE(parsed && parsed->is_object()) << doc;
    const json::object& o = parsed->get_object();
    EXPECT_EQ(jt::text_of(o, "ticket"), "abc");
    EXPECT_EQ(jt::text_of(o, "note"), c.text);
    EXPECT_TRUE(o.contains(c.text)) << "the same in a member name";
    const auto payload =
        jt::member_message(std::string(R"({"payload":")") + c.json_string + "\"}", "payload");
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, c.text);
  }
  // Escapes that are wrong for other reasons stay wrong.
  EXPECT_FALSE(jt::parse(R"(["\ud80"])"));
  EXPECT_FALSE(jt::parse(R"(["\ud800\u12"])"));
  EXPECT_FALSE(jt::parse(R"(["\ud800\"])"));
  EXPECT_FALSE(jt::parse(R"(\ud800)"));
}

TEST(JsonText, MemberMessageKeepsEveryNumberAsWritten) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> message;
  } cases[] = {
      {"numbers keep their characters",
       R"({"payload":[0.9796457047149425,18446744073709551616,-0,1E5,1.50,-12,1e400,0e400]})",
       "[0.9796457047149425, 18446744073709551616, -0, 1E5, 1.50, -12, 1e400, 0e400]"},
      {"huge whole number alone", R"({"payload":123456789012345678901234567890})",
       "123456789012345678901234567890"},
      {"object re-written", R"({"payload":{"a":1,"b":[true,null]}})",
       R"({"a": 1, "b": [true, null]})"},
      {"nested order kept", R"( { "x" : 0 , "payload" : { "z":1,"a":{"y":2,"b":[[],{}]}} } )",
       R"({"z": 1, "a": {"y": 2, "b": [[], {}]}})"},
      {"string unquoted", R"({"payload":"a\"b\\c\n\u00e9\/"})", "a\"b\\c\n\xC3\xA9/"},
      {"strings inside re-escaped", R"({"payload":{"k\u0001\/":"\u0001\b\"\\\u007f\u2028"}})",
       "{\"k\\u0001/\": \"\\u0001\\b\\\"\\\\\x7f\xE2\x80\xA8\"}"},
      {"Korean stays UTF-8", R"({"payload":{"종목":"\uD55C"}})", R"({"종목": "한"})"},
      {"empty string", R"({"payload":""})", ""},
      {"null", R"({"payload":null})", "null"},
      {"false", R"({"payload":false})", "false"},
      {"the last of a repeated name", R"({"payload":1,"payload":[2]})", "[2]"},
      {"an escaped name", R"({"pay\u006coad":"x"})", "x"},
      {"names that only start alike", R"({"pay":1,"payloads":2,"payloa":3})", std::nullopt},
      {"a deeper member", R"({"a":{"payload":1}})", std::nullopt},
      {"an array", R"([{"payload":1}])", std::nullopt},
      {"a string", R"("payload")", std::nullopt},
      {"cut short", R"({"payload":1,)", std::nullopt},
      {"more after the document", R"({"payload":1} {})", std::nullopt},
      {"not JSON", R"({"payload": oops)", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"payload\":1}", std::nullopt},
      {"invalid UTF-8", "{\"payload\":\"\xFF\"}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jt::member_message(c.text, "payload"), c.message);
  }
}

TEST(JsonText, MemberMessageWritesWhatWriteWouldForTheSameDocument) {
  const char* docs[] = {
      R"({"payload":{"header":{"tr_type":"1","custtype":"P"},"body":{"input":{"tr_id":"H0STCNT0","tr_key":"005930"}}}})",
      R"({"payload":[1,-2,"x",[{"a":[]}],{"":""},true,false,null,18446744073709551615]})",
      R"({"payload":{"\u0000":"\u001f\t\r","/":"한\ud83d\ude00"}})",
  };
  for (const char* d : docs) {
    const auto parsed = jt::parse(d);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(jt::member_message(d, "payload"), jt::write(parsed->get_object().at("payload"))) << d;
  }
}

TEST(JsonText, MemberMessageThrowsPastTheDepthLimit) {
  const auto nested = [](std::size_t levels) {
    return R"({"payload":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(jt::member_message(nested(jt::JSON_MAX_DEPTH), "payload"),
            std::string(jt::JSON_MAX_DEPTH - 1, '[') + std::string(jt::JSON_MAX_DEPTH - 1, ']'));
  EXPECT_THROW(jt::member_message(nested(jt::JSON_MAX_DEPTH + 1), "payload"), jt::JsonTooDeep);
}

TEST(JsonText, ParseKeepsWithinItsMemoryBudget) {
  // A body of zeros would take some 25 times its size as a document.
  std::string zeros = "[";
  while (zeros.size() < (8u << 20)) zeros += "0,";
  zeros += "0]";
  EXPECT_THROW(jt::parse(zeros), jt::JsonTooLarge);
  EXPECT_THROW(jt::parse(R"({"ticket":"abc","x":)" + zeros + "}"), jt::JsonLimitExceeded);
  // The same text as one string is read: it costs about its own size.
  const std::string big_string = "{\"body\":\"" + std::string(11u << 20, 'A') + "\"}";
  const auto read = jt::parse(big_string);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->get_object().at("body").get_string().size(), 11u << 20);
  // Small documents fit however dense they are, and the value can grow once read.
  std::string dense = "[";
  while (dense.size() < 20000) dense += "0,";
  dense += "0]";
  auto small = jt::parse(dense);
  ASSERT_TRUE(small);
  for (int i = 0; i < 200000; ++i) small->get_array().emplace_back(i);
  EXPECT_GT(small->get_array().size(), 200000u);
  // The payload of the send route is not held to the budget: it builds no document.
  const auto message = jt::member_message(R"({"payload":)" + zeros + "}", "payload");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->size(), zeros.size() + (zeros.size() - 2) / 2);
  EXPECT_LE(jt::memory_budget(1), jt::JSON_MEMORY_BASE_BYTES + 4);
  EXPECT_EQ(jt::memory_budget(std::size_t(1) << 40), jt::JSON_MEMORY_MAX_BYTES);
}

TEST(JsonText, BlankValues) {
  const json::object o = json::parse(R"({
    "null": null, "false": false, "zero": 0, "zerof": 0.0, "empty": "", "arr": [], "obj": {},
    "true": true, "one": 1, "neg": -1, "text": "false", "sp": " ", "arr1": [0], "obj1": {"a": 0}
  })")
                             .as_object();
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
      {"\xE3\x80\x80"
       "키"
       "\xC2\xA0",
       "키"},  // U+3000, U+00A0
      {"\xE2\x80\x83"
       "a b"
       "\xE2\x80\xA8",
       "a b"},  // U+2003, U+2028
      {"\x1c"
       "x"
       "\x1f",
       "x"},
      {"\xEF\xBB\xBF"
       "x",
       "\xEF\xBB\xBF"
       "x"},  // U+FEFF is no white space
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // nor U+200B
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
      {"A\xFF"
       "B",
       "A\xEF\xBF\xBD"
       "B"},
      {"plain", "plain"},
      {"한국", "한국"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xF4\x90\x80\x80", std::string(4 * 3, '\0')},  // beyond U+10FFFF (filled below)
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
