#include "support/log_lines.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace kelvaro::testing {

void expect_every_line_kept(const std::filesystem::path& folder, const LogWriters& writers) {
  std::map<std::string, std::set<int>> seen;
  std::size_t files = 0;
  static const std::regex line(R"(\d\d:\d\d:\d\d \[INFO\] kelvaro\.app: (\w+) line (\d+))");
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == "kelvaro.log.lock") continue;
    ++files;
    EXPECT_LE(entry.file_size(), writers.file_bytes) << name;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, line)) << name << ": " << text;
      EXPECT_TRUE(seen[m[1]].insert(std::stoi(m[2])).second) << "twice: " << text;
    }
  }
  EXPECT_GT(files, 2u) << "the files never rotated";
  EXPECT_LT(files, writers.file_count) << "lines may have aged out; the test needs more room";
  for (const auto& name : writers.names) {
    EXPECT_EQ(seen[name].size(), static_cast<std::size_t>(writers.lines)) << name;
  }
}

}  // namespace kelvaro::testing
