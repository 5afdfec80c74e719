// Small ASCII text helpers shared by the HTTP code on both sides (the local server, its routes,
// the window's loopback proxy) and the settings. Protocol texts (methods, header names, schemes,
// hosts) are compared in ASCII case only: locale-dependent case mapping would make "TITLE" and
// "title" differ under a Turkish locale, and non-ASCII bytes are never letters there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvaro::text {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Equal ignoring ASCII case.
constexpr bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A character of an HTTP token (RFC 9110 tchar): what method and header names are made of.
constexpr bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A non-empty run of tchars.
constexpr bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Without the optional white space (blanks and tabs) that HTTP allows around a header value.
constexpr std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Paths and UTF-8 text, the program's text everywhere. A path built from a std::string, or its
// string(), goes through the ANSI code page on Windows, which cannot hold every user's folder
// names; through char8_t the conversion is UTF-8 on every platform.
inline std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace kelvaro::text
