// Numbers on the send route's road: a payload re-written from its envelope reads back as the
// same document, and keeps each number's characters (whole numbers of any size as their
// digits); the reader takes every number as the double that its decimal stands for, checked
// against the C library's correctly rounded strtod. The first byte chooses the input: even, the
// rest is JSON text as it comes; odd, the rest seeds an array of numbers of every shape.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "kelvaro/base/json_text.hpp"
#include "same_json.hpp"

namespace jt = kelvaro::json_text;
namespace json = boost::json;

using kelvaro::fuzzing::same;
using kelvaro::fuzzing::same_double;

namespace {

// The characters of every number of a document, in order, as views of the text read. A number
// that comes in pieces is still one stretch of the text, which the parser reads in one go.
struct NumberTexts {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit NumberTexts(std::vector<std::string_view>& out) : numbers(out) {}

  std::vector<std::string_view>& numbers;
  std::size_t values = 0;       // of every kind, containers included
  const char* first = nullptr;  // where the number that came in pieces began

  bool count() {
    ++values;
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return count(); }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return count(); }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return count(); }
  bool on_number_part(json::string_view s, json::error_code&) {
    if (first == nullptr) first = s.data();
    return true;
  }
  bool end(json::string_view s) {
    const char* begin = first != nullptr ? first : s.data();
    numbers.emplace_back(begin, static_cast<std::size_t>(s.data() + s.size() - begin));
    first = nullptr;
    return count();
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return end(s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return end(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return end(s); }
  bool on_bool(bool, json::error_code&) { return count(); }
  bool on_null(json::error_code&) { return count(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Fills `out` (emptied first; kept between inputs so that its memory is reused) with views of
// `text`, or of `copy` when the text has escapes that the program's reader replaces (each by
// one of the same length, never inside a number); how many values the text holds.
std::size_t number_texts(std::string_view text, std::vector<std::string_view>& out,
                         std::string& copy) {
  out.clear();
  const std::string_view readable = jt::replace_lone_surrogates(text, copy);
  json::parse_options opts;
  opts.max_depth = 1000;
  json::basic_parser<NumberTexts> p(opts, out);
  json::error_code ec;
  p.write_some(false, readable.data(), readable.size(), ec);
  if (ec) __builtin_trap();  // only called on text that parse() read
  return p.handler().values;
}

// The numbers of a document, in order; how many values it holds.
std::size_t numbers_of(const json::value& v, std::vector<const json::value*>& out) {
  std::size_t values = 1;
  if (v.is_number()) {
    out.push_back(&v);
  } else if (const json::array* a = v.if_array()) {
    for (const json::value& e : *a) values += numbers_of(e, out);
  } else if (const json::object* o = v.if_object()) {
    for (const auto& member : *o) values += numbers_of(member.value(), out);
  }
  return values;
}

// The reader takes a number as the double its decimal stands for, checked against the C
// library's correctly rounded strtod, and a whole number within 64 bits as itself.
void check_number(std::string_view text, const json::value& read) {
  if (read.is_double()) {
    static std::string terminated;  // strtod wants a terminated string
    terminated.assign(text);
    if (!same_double(read.get_double(), std::strtod(terminated.c_str(), nullptr))) __builtin_trap();
  } else if (jt::write(read) != text && text != "-0") {
    __builtin_trap();
  }
}

void append_decimal(std::string& out, unsigned long n) {
  char digits[24];
  const auto r = std::to_chars(std::begin(digits), std::end(digits), n);
  out.append(digits, r.ptr);
}

// An array of numbers: up to 40 digits, with or without a fraction and an exponent, written
// into `out`.
void numbers_from(std::string_view seed, std::string& out) {
  out.assign("[");
  for (std::size_t i = 0; i + 1 < seed.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(seed[i]);
    const auto b1 = static_cast<unsigned char>(seed[i + 1]);
    std::minstd_rand random(b0 * 257u + b1 + 1u + unsigned(i));
    if (out.size() > 1) out += ',';
    if (b0 & 1) out += '-';
    const int digits = 1 + b1 % 40;
    const std::size_t mantissa = out.size();
    out += char('1' + random() % 9);
    for (int k = 1; k < digits; ++k) out += char('0' + random() % 10);
    if (b0 & 2) out.replace(mantissa, std::string::npos, "0");
    if (b0 & 4 && out.size() - mantissa > 1) {
      const std::size_t point = 1 + random() % (out.size() - mantissa - 1);
      out.insert(mantissa + point, 1, '.');
    } else if (b0 & 8) {
      out += '.';
      append_decimal(out, random() % 1000);
    }
    if (b0 & 16) {
      out += (b0 & 32) ? 'e' : 'E';
      if (b0 & 64) out += (b0 & 128) ? '-' : '+';
      append_decimal(out, random() % 420);
    }
  }
  out += ']';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The harness's own buffers are kept between inputs so that it does not allocate for each
  // one; what the reader reads has exactly its own size, so that a read past it is caught.
  static std::string numbers;
  static std::vector<std::string_view> in, again_in;
  static std::string copy, again_copy;
  static std::vector<const json::value*> held;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string generated;
  if (data[0] & 1) {
    numbers_from(rest, numbers);
    generated = numbers;
  }
  const std::string_view payload = (data[0] & 1) ? std::string_view(generated) : rest;
  try {
    const auto dom = jt::parse(payload);
    if (!dom) return 0;
    std::string envelope;
    envelope.reserve(payload.size() + 12);
    envelope.append("{\"payload\":").append(payload).append("}");
    const auto message = jt::member_message(envelope, "payload");
    if (!message) __builtin_trap();
    if (dom->is_string()) {  // sent as its own text, not as JSON
      if (*message != dom->get_string()) __builtin_trap();
      return 0;
    }
    const auto again = jt::parse(*message);
    if (!again || !same(*again, *dom)) __builtin_trap();
    const auto written = jt::parse(jt::write(*dom));
    if (!written || !same(*written, *dom)) __builtin_trap();

    const std::size_t values = number_texts(payload, in, copy);
    number_texts(*message, again_in, again_copy);
    if (again_in != in) __builtin_trap();
    // Each number as the document holds it, in the order of the text. A repeated key drops the
    // value it replaces (and may keep its place), and then each number is read on its own.
    held.clear();
    const bool whole = numbers_of(*dom, held) == values;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (whole) {
        check_number(in[i], *held[i]);
        continue;
      }
      const auto one = jt::parse(in[i]);
      if (!one) __builtin_trap();
      check_number(in[i], *one);
    }
  } catch (const jt::JsonLimitExceeded&) {
  }
  return 0;
}
