// The check that log writers in several processes lost nothing: every numbered line each of
// them wrote ("<name> line <n>" through the logger kelvaro.app) stands once and whole in the
// log files kept in a folder, and the files rotated within their bounds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvaro::testing {

struct LogWriters {
  std::vector<std::string> names;  // one per writer process
  int lines = 0;                   // each wrote lines 0 .. lines-1
  std::size_t file_bytes = 0;      // the rotation size they were given
  std::size_t file_count = 0;      // and how many files they keep
};

// Test failures (gtest) for every line missing, repeated or cut, and for files that never
// rotated or may have aged lines out.
void expect_every_line_kept(const std::filesystem::path& folder, const LogWriters& writers);

}  // namespace kelvaro::testing
