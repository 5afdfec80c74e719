#include "support/temp_dir.hpp"

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelvaro::testing {

#if defined(_WIN32)
// No mkdtemp here: a random name, taken only when creating the folder succeeds (it fails when
// the name is taken, so two tests never share one).
TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = base / ("kelvaro-test-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      _path = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}
#else
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvaro-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  _path = tmpl;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(_path, ec);
}

}  // namespace kelvaro::testing
