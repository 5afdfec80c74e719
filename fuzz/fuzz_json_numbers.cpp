// Numbers on the send route's road: a payload re-written from its envelope reads back as the
// same document, and keeps each number's characters (whole numbers of any size as their
// digits); the reader takes every number as the double that its decimal stands for, checked
// against the C library's correctly rounded strtod. The first byte chooses the input: even, the
// rest is JSON text as it comes; odd, the rest seeds an array of numbers of every shape.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "kelvaro/json_text.hpp"
#include "same_json.hpp"

namespace jt = kelvaro::json_text;
namespace json = boost::json;

using kelvaro::fuzzing::same;
using kelvaro::fuzzing::same_double;

namespace {

// The characters of every number of a document, in order.
struct NumberTexts {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<std::string> numbers;
  std::string pending;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view s, json::error_code&) {
    pending.append(s.data(), s.size());
    return true;
  }
  bool end(json::string_view s) {
    pending.append(s.data(), s.size());
    numbers.push_back(std::move(pending));
    pending.clear();
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return end(s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return end(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return end(s); }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

std::vector<std::string> number_texts(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 1000;
  json::basic_parser<NumberTexts> p(opts);
  json::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  if (ec) __builtin_trap();  // only called on text that parse() read
  return std::move(p.handler().numbers);
}

// An array of numbers: up to 40 digits, with or without a fraction and an exponent.
std::string numbers_from(std::string_view seed) {
  std::string out = "[";
  for (std::size_t i = 0; i + 1 < seed.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(seed[i]);
    const auto b1 = static_cast<unsigned char>(seed[i + 1]);
    std::minstd_rand random(b0 * 257u + b1 + 1u + unsigned(i));
    if (out.size() > 1) out += ',';
    if (b0 & 1) out += '-';
    const int digits = 1 + b1 % 40;
    std::string mantissa(1, char('1' + random() % 9));
    for (int k = 1; k < digits; ++k) mantissa += char('0' + random() % 10);
    if (b0 & 2) mantissa = "0";
    if (b0 & 4 && mantissa.size() > 1) {
      const std::size_t point = 1 + random() % (mantissa.size() - 1);
      mantissa.insert(point, ".");
    } else if (b0 & 8) {
      mantissa += "." + std::to_string(random() % 1000);
    }
    out += mantissa;
    if (b0 & 16) {
      out += (b0 & 32) ? "e" : "E";
      if (b0 & 64) out += (b0 & 128) ? "-" : "+";
      out += std::to_string(random() % 420);
    }
  }
  out += "]";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string payload = (data[0] & 1) ? numbers_from(rest) : std::string(rest);
  try {
    const auto dom = jt::parse(payload);
    if (!dom) return 0;
    const auto message = jt::member_message("{\"payload\":" + payload + "}", "payload");
    if (!message) __builtin_trap();
    if (dom->is_string()) {  // sent as its own text, not as JSON
      if (*message != dom->get_string()) __builtin_trap();
      return 0;
    }
    const auto again = jt::parse(*message);
    if (!again || !same(*again, *dom)) __builtin_trap();
    const auto written = jt::parse(jt::write(*dom));
    if (!written || !same(*written, *dom)) __builtin_trap();

    const std::vector<std::string> in = number_texts(payload);
    if (number_texts(*message) != in) __builtin_trap();
    for (const std::string& text : in) {
      const auto one = jt::parse(text);
      if (!one) __builtin_trap();
      if (one->is_double()) {
        if (!same_double(one->get_double(), std::strtod(text.c_str(), nullptr))) __builtin_trap();
      } else if (jt::write(*one) != text && text != "-0") {
        __builtin_trap();  // a whole number within 64 bits is read as itself
      }
    }
  } catch (const jt::JsonLimitExceeded&) {
  }
  return 0;
}
