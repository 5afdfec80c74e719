// Files in the folder a Windows test gets as its own %APPDATA% (kelvaro_windows_test ...
// APPDATA). The folder outlives runs, so each test clears what it uses first.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace kelvaro::testing {

// `name` inside the test's %APPDATA%, empty: removed and made anew.
inline std::filesystem::path fresh_appdata_folder(const std::filesystem::path& name) {
  const wchar_t* base = _wgetenv(L"APPDATA");
  EXPECT_NE(base, nullptr);
  const auto dir =
      (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kelvaro::testing
