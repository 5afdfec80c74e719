#include "kelvaro/base/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Log, PrintableEscapesWhatCouldEndOrForgeALine) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "KIS WS send 실패: closed", "KIS WS send 실패: closed"},
      {"CR LF", "bad\r\n12:00:00 [ERROR] forged", "bad\\r\\n12:00:00 [ERROR] forged"},
      {"tab", "a\tb", "a\\tb"},
      {"other C0 and DEL", std::string("\x00\x1b[31m\x08\x7f", 8), "\\x00\\x1b[31m\\x08\\x7f"},
      {"C1 controls",
       "a\xC2\x85"
       "b\xC2\x9B"
       "c\xC2\x80",
       "a\\u0085b\\u009bc\\u0080"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029"},
      {"neighbours unchanged",
       "\xC2\xA0"
       "\xE2\x80\xA7"
       "\xE2\x80\xAA",
       "\xC2\xA0"
       "\xE2\x80\xA7"
       "\xE2\x80\xAA"},
      {"ill-formed lead before DEL", "\xC2\x7f", "\xEF\xBF\xBD\\x7f"},
      {"invalid UTF-8 repaired",
       "a\xFF"
       "b\xE2\x80",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"backslashes kept", R"(C:\path\n)", R"(C:\path\n)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kelvaro::log::printable(c.in), c.out);
  }
}

}  // namespace
