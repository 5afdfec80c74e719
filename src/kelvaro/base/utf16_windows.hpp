// UTF-8, the program's text everywhere, to and from UTF-16, the text of Windows' own (W)
// functions. Windows files only. The narrow (A) functions and the C library's getenv/putenv
// would go through the ANSI code page instead, which cannot hold every user's folder names
// (a Korean user name on a system set to another language, for one).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvaro::os {

// `text` as UTF-16; nothing when it is not well-formed UTF-8.
inline std::optional<std::wstring> utf16_strict(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

// `text` as UTF-16; ill-formed sequences become U+FFFD.
inline std::wstring utf16(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

// `text` as UTF-8; unpaired surrogates become U+FFFD.
inline std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  }
  return out;
}

}  // namespace kelvaro::os
