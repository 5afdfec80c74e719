// Page calls: which scripts are taken as a plain call of a page function with one text, and
// the batch text that carries a run of them. A script wrongly taken would run something other
// than what its caller wrote; the batch text must reach the page as exactly the texts.
#include "kelvaro/window/page_calls.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/shell/bridge.hpp"
#include "kelvaro/window/window.hpp"

namespace window = kelvaro::window;

namespace {

// The function name of every call of a batch, as the page's side reads them (0: the name of the
// call before).
std::vector<std::string> names_of(const window::PageCallBatch& batch) {
  std::vector<std::string> out;
  const auto functions = kelvaro::json_text::parse(batch.functions);
  if (!functions || !functions->is_array()) return out;
  for (const auto& name : functions->get_array()) {
    if (name == 0 && !out.empty()) {
      out.push_back(out.back());
    } else if (name.is_string()) {
      out.emplace_back(name.get_string());
    } else {
      out.emplace_back("?");  // neither a name nor the first 0
    }
  }
  return out;
}

std::string call_script(std::string_view name, std::string_view literal) {
  return "try{if(window." + std::string(name) + "){window." + std::string(name) + "(" +
         std::string(literal) + ");}}catch(e){}";
}

TEST(PageCall, AcceptsExactlyTheBridgeForm) {
  struct Case {
    const char* name;
    const char* literal;
  } cases[] = {
      {"__VUMO_DESKTOP_ON_KIS__", R"("0|H0STCNT0|001|005930^093015^71500")"},
      {"$", R"("")"},
      {"_a1$", R"("x")"},
      {"f", R"("\"\\\/\b\f\n\r\t\u00e9\uD800\udc00")"},
      {"f", "\"\xed\x95\x9c\xed\x88\xac \xe2\x80\xa8 \xe2\x80\xa9\""},  // 한투, U+2028, U+2029
      {"f", R"("</script><script>alert(1)</script>")"},
      {"f", R"("'`${x}`'")"},
  };
  for (const auto& c : cases) {
    const std::string script = call_script(c.name, c.literal);
    const auto call = window::as_page_call(script);
    ASSERT_TRUE(call) << script;
    EXPECT_EQ(call->function, c.name);
    EXPECT_EQ(call->literal, c.literal);
  }
}

TEST(PageCall, NearMissesAreOrdinaryScripts) {
  const std::string good = call_script("f", R"("x")");
  const char* cases[] = {
      // Other quotes and literals.
      "try{if(window.f){window.f('x');}}catch(e){}",
      "try{if(window.f){window.f(`x`);}}catch(e){}",
      "try{if(window.f){window.f(x);}}catch(e){}",
      "try{if(window.f){window.f();}}catch(e){}",
      "try{if(window.f){window.f(\"a\",\"b\");}}catch(e){}",
      // Escapes JSON does not have, or cut short.
      R"(try{if(window.f){window.f("\x41");}}catch(e){})",
      R"(try{if(window.f){window.f("\'");}}catch(e){})",
      R"(try{if(window.f){window.f("\0");}}catch(e){})",
      R"(try{if(window.f){window.f("\u12");}}catch(e){})",
      R"(try{if(window.f){window.f("\u12G4");}}catch(e){})",
      R"(try{if(window.f){window.f("\u{41}");}}catch(e){})",
      R"(try{if(window.f){window.f("abc\");}}catch(e){})",
      R"(try{if(window.f){window.f("\");}}catch(e){})",
      // A literal that closes early and code after it.
      R"(try{if(window.f){window.f("a");alert("b");}}catch(e){})",
      R"(try{if(window.f){window.f("a"+"b");}}catch(e){})",
      R"(try{if(window.f){window.f("a")+("b");}}catch(e){})",
      // A raw control character inside the literal.
      "try{if(window.f){window.f(\"a\nb\");}}catch(e){}",
      "try{if(window.f){window.f(\"a\tb\");}}catch(e){}",
      // Anything around the form.
      " try{if(window.f){window.f(\"x\");}}catch(e){}",
      "try{if(window.f){window.f(\"x\");}}catch(e){} ",
      "try{if(window.f){window.f(\"x\");}}catch(e){};alert(1)",
      "alert(1);try{if(window.f){window.f(\"x\");}}catch(e){}",
      "try{if(window.f){window.f (\"x\");}}catch(e){}",
      // Identifiers: different, empty, not plain, not ASCII.
      "try{if(window.f){window.g(\"x\");}}catch(e){}",
      "try{if(window.f){window.ff(\"x\");}}catch(e){}",
      "try{if(window.ff){window.f(\"x\");}}catch(e){}",
      "try{if(window.){window.(\"x\");}}catch(e){}",
      "try{if(window.1f){window.1f(\"x\");}}catch(e){}",
      "try{if(window.a.b){window.a.b(\"x\");}}catch(e){}",
      "try{if(window.a[0]){window.a[0](\"x\");}}catch(e){}",
      "try{if(window.\xc3\xa9){window.\xc3\xa9(\"x\");}}catch(e){}",
      "try{if(window.f\\u0041){window.f\\u0041(\"x\");}}catch(e){}",
      // Truncations of the form.
      "try{if(window.f){window.f(\"x\");}}catch(e){",
      "try{if(window.f){window.f(\"x\")}}catch(e){}",
      "",
  };
  ASSERT_TRUE(window::as_page_call(good));
  for (const char* script : cases) EXPECT_FALSE(window::as_page_call(script)) << script;
}

// Decodes a run of JSON string literals (a whole literal, or an array of them) into the UTF-16
// code units that JSON.parse makes of each, as a page would see them. Empty on anything else.
using Utf16 = std::u16string;

// One character of valid UTF-8 (the queue repairs what is not) from the front of `in`, as
// UTF-16.
bool take_utf8(std::string_view& in, Utf16& out) {
  const auto c = static_cast<unsigned char>(in.front());
  std::uint32_t cp = c;
  std::size_t n = 1;
  if (c >= 0xf0) {
    cp = c & 0x07, n = 4;
  } else if (c >= 0xe0) {
    cp = c & 0x0f, n = 3;
  } else if (c >= 0xc0) {
    cp = c & 0x1f, n = 2;
  }
  if (in.size() < n) return false;
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[k]) & 0x3f);
  in.remove_prefix(n);
  if (cp >= 0x10000) {
    out += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
    out += static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
  } else {
    out += static_cast<char16_t>(cp);
  }
  return true;
}

bool decode_literal(std::string_view& in, Utf16& out) {
  if (in.empty() || in.front() != '"') return false;
  in.remove_prefix(1);
  while (!in.empty() && in.front() != '"') {
    auto c = static_cast<unsigned char>(in.front());
    if (c == '\\') {
      if (in.size() < 2) return false;
      const char e = in[1];
      in.remove_prefix(2);
      switch (e) {
        case 'b':
          out += u'\b';
          break;
        case 'f':
          out += u'\f';
          break;
        case 'n':
          out += u'\n';
          break;
        case 'r':
          out += u'\r';
          break;
        case 't':
          out += u'\t';
          break;
        case '"':
        case '\\':
        case '/':
          out += static_cast<char16_t>(e);
          break;
        case 'u': {
          if (in.size() < 4) return false;
          out += static_cast<char16_t>(std::stoul(std::string(in.substr(0, 4)), nullptr, 16));
          in.remove_prefix(4);
          break;
        }
        default:
          return false;
      }
      continue;
    }
    if (!take_utf8(in, out)) return false;
  }
  if (in.empty()) return false;
  in.remove_prefix(1);
  return true;
}

std::optional<std::vector<Utf16>> decode_array(std::string_view in) {
  std::vector<Utf16> out;
  if (in.empty() || in.front() != '[') return std::nullopt;
  in.remove_prefix(1);
  while (!in.empty() && in.front() != ']') {
    if (!out.empty()) {
      if (in.front() != ',') return std::nullopt;
      in.remove_prefix(1);
    }
    Utf16 text;
    if (!decode_literal(in, text)) return std::nullopt;
    out.push_back(std::move(text));
  }
  if (in != "]") return std::nullopt;
  return out;
}

Utf16 utf16_of(std::string_view utf8) {
  Utf16 out;
  while (!utf8.empty()) {
    if (!take_utf8(utf8, out)) {
      ADD_FAILURE() << "cut short";
      break;
    }
  }
  return out;
}

TEST(PageCallBatch, CarriesEveryTextExactly) {
  // Texts as the relay hands them over, made into page calls by the bridge's push script.
  const std::string texts[] = {
      "",
      "0|H0STCNT0|001|005930^093015^71500^2^500^0.70",
      R"({"header":{"tr_id":"PINGPONG"}})",
      "\"quotes\" and \\backslashes\\ and \\\" both",
      "</script><script>alert(1)</script><!--",
      "line\nbreaks\r\nand\ttabs\x01\x1f",
      "\xe2\x80\xa8 U+2028 \xe2\x80\xa9 U+2029",
      "\xed\x95\x9c\xed\x88\xac \xf0\x9f\x93\x88",  // 한투 📈
      "${template} `backtick` 'single' ] , [",
  };
  std::vector<window::PageCall> calls;
  std::vector<Utf16> expected;
  for (const std::string& text : texts) {
    const auto call = window::as_page_call(kelvaro::app::push_script(text));
    ASSERT_TRUE(call) << text;
    calls.push_back(*call);
    expected.push_back(utf16_of(text));
  }
  // Literals that no push script writes but a page call may hold: halves of surrogate pairs
  // alone or swapped, escaped separators, an escaped NUL.
  const std::pair<const char*, Utf16> literals[] = {
      {R"("\ud800")", Utf16(1, char16_t(0xd800))},
      {R"("\uDC00\uD800")", Utf16{char16_t(0xdc00), char16_t(0xd800)}},
      {R"("a\u2028b\u2029")", u"a\u2028b\u2029"},
      {R"("\u0000\/\"")", Utf16{u'\0', u'/', u'"'}},
  };
  for (const auto& [literal, units] : literals) {
    const auto call = window::as_page_call(call_script("g", literal));
    ASSERT_TRUE(call) << literal;
    calls.push_back(*call);
    expected.push_back(units);
  }

  std::vector<const window::PageCall*> run;
  for (const auto& call : calls) run.push_back(&call);
  const window::PageCallBatch batch = window::page_call_batch(run);

  const auto got = decode_array(batch.texts);
  ASSERT_TRUE(got) << batch.texts;
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(names_of(batch), [&] {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.function);
    return names;
  }());
}

TEST(PageCallBatch, ANameIsWrittenOnlyWhereItChanges) {
  struct Case {
    std::vector<const char*> names;
    const char* functions;
  };
  const Case cases[] = {
      {{"a"}, R"(["a"])"},
      {{"a", "a", "a"}, R"(["a",0,0])"},
      {{"a", "b", "a", "a"}, R"(["a","b","a",0])"},
      // A name that only starts like the one before is a name of its own.
      {{"on", "onState", "on"}, R"(["on","onState","on"])"},
  };
  for (const Case& c : cases) {
    std::vector<window::PageCall> calls;
    for (const char* name : c.names) calls.push_back({name, "\"x\""});
    std::vector<const window::PageCall*> run;
    for (const auto& call : calls) run.push_back(&call);
    const window::PageCallBatch batch = window::page_call_batch(run);
    EXPECT_EQ(batch.functions, c.functions);
    EXPECT_EQ(names_of(batch), std::vector<std::string>(c.names.begin(), c.names.end()));
  }
}

TEST(PageCallBatch, EmptyRunIsTwoEmptyArrays) {
  const window::PageCallBatch batch =
      window::page_call_batch(std::vector<const window::PageCall*>{});
  EXPECT_EQ(batch.functions, "[]");
  EXPECT_EQ(batch.texts, "[]");
}

}  // namespace

namespace {

// A window that only records what it is asked to evaluate: the default call_page, as the
// engines without a way of their own use it.
class RecordingWindow final : public window::Window {
 public:
  std::vector<std::string> scripts;
  void on_loaded(std::function<void()>) override {}
  void evaluate(std::string script, window::ScriptFailed) override {
    scripts.push_back(std::move(script));
  }
  void present() override {}
  void close() override {}
};

}  // namespace

TEST(PageCalls, CallPageMakesThePageCallOfItsTextAndRefusesWhatIsNoName) {
  RecordingWindow w;
  const struct {
    std::string text;
    std::string literal;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a \"q\" \\ \n", R"("a \"q\" \\ \n")"},
      // Invalid UTF-8 reaches the page repaired, one U+FFFD for each fault.
      {"a\xff"
       "b\xe2\x82",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    w.scripts.clear();
    w.call_page("__f$1", c.text);
    ASSERT_EQ(w.scripts.size(), 1u);
    const auto call = window::as_page_call(w.scripts[0]);
    ASSERT_TRUE(call) << w.scripts[0];
    EXPECT_EQ(call->function, "__f$1");
    EXPECT_EQ(call->literal, c.literal);
  }
  w.scripts.clear();
  for (const char* name : {"", "1a", "a.b", "a)", "window.a", "a b"}) {
    EXPECT_THROW(w.call_page(name, "x"), std::invalid_argument) << name;
  }
  EXPECT_TRUE(w.scripts.empty());
}
