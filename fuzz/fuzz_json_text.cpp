// Round trip: whatever the reader accepts, the writer writes as JSON that reads back to the
// same value; repair always yields valid UTF-8, trimming never grows the text, and log text made
// printable holds no character that could end or forge a log line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "same_json.hpp"

namespace jt = kelvaro::json_text;
namespace json = boost::json;

using kelvaro::fuzzing::same;

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string repaired = jt::repair_utf8(input);
  if (!jt::is_valid_utf8(repaired)) __builtin_trap();
  if (jt::is_valid_utf8(input) && repaired != input) __builtin_trap();
  if (jt::trim(repaired).size() > repaired.size()) __builtin_trap();
  if (jt::first_chars(repaired, 7).size() > repaired.size()) __builtin_trap();
  const std::string shown = kelvaro::log::printable(input);
  if (!jt::is_valid_utf8(shown)) __builtin_trap();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    const auto d = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
    const auto e = i + 2 < shown.size() ? static_cast<unsigned char>(shown[i + 2]) : 0;
    if (c < 0x20 || c == 0x7F) __builtin_trap();
    if (c == 0xC2 && d >= 0x80 && d <= 0x9F) __builtin_trap();
    if (c == 0xE2 && d == 0x80 && (e == 0xA8 || e == 0xA9)) __builtin_trap();
  }
  try {
    const auto value = jt::parse(input);
    if (!value) return 0;
    const std::string written = jt::write(*value);
    const auto again = jt::parse(written);
    if (!again || !same(*again, *value)) __builtin_trap();
    if (value->is_object()) (void)jt::text_of(value->get_object(), "payload");
  } catch (const jt::JsonLimitExceeded&) {
  }
  return 0;
}
