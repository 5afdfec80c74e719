// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <filesystem>

namespace kelvaro::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

}  // namespace kelvaro::testing
