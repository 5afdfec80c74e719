// Round trip: whatever the reader accepts, the writer writes as JSON that reads back to the
// same value; repair always yields valid UTF-8, and trimming never grows the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <algorithm>
#include <cmath>

#include <boost/json/parse.hpp>

#include "kelvaro/json_text.hpp"

namespace jt = kelvaro::json_text;
namespace json = boost::json;

namespace {

// Equal values; doubles within an ulp or two, because Boost.JSON 1.81 reads very long digit
// strings with a small rounding error of its own, so the first reading may differ from the
// exact value that our shortest rendering stands for.
bool same(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    if (std::isnan(x)) x = 0.0;  // see the writer: Boost.JSON 1.81 reads "0e400" as NaN
    if (std::isnan(y)) y = 0.0;
    return x == y || std::fabs(x - y) <= 4e-16 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!same(p[i], q[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    auto i = p.begin();
    auto j = q.begin();
    for (; i != p.end(); ++i, ++j) {
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string repaired = jt::repair_utf8(input);
  if (!jt::is_valid_utf8(repaired)) __builtin_trap();
  if (jt::is_valid_utf8(input) && repaired != input) __builtin_trap();
  if (jt::trim(repaired).size() > repaired.size()) __builtin_trap();
  if (jt::first_chars(repaired, 7).size() > repaired.size()) __builtin_trap();
  try {
    const auto value = jt::parse(input);
    if (!value) return 0;
    const std::string written = jt::write(*value);
    const auto again = jt::parse(written);
    if (!again || !same(*again, *value)) __builtin_trap();
    if (value->is_object()) (void)jt::text_of(value->get_object(), "payload");
  } catch (const jt::JsonTooDeep&) {
  }
  return 0;
}
