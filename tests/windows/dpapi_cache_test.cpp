// The approval-key cache on Windows: DPAPI through protect_windows.cpp (the system's own
// CryptProtectData, Wine's under the tests) and the file under %APPDATA%\VumoHantu. What the
// cache reads and refuses whatever the platform (the "PLAIN:" form, damaged files) is in
// tests/approval/cache_load_test.cpp, which runs here too.
#include "kelvaro/approval/protect.hpp"
#include "kelvaro/base/private_files.hpp"

#include <windows.h>

#include <dpapi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "kelvaro/approval/cache.hpp"
#include "kelvaro/base/config.hpp"
#include "kelvaro/base/os.hpp"
#include "support/temp_dir.hpp"

namespace cache = kelvaro::cache;
namespace cfg = kelvaro::config;
namespace fs = std::filesystem;
namespace approval = kelvaro::approval;
namespace os = kelvaro::os;

namespace {

constexpr std::int64_t T = 1'700'000'000;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string record(const std::string& key, std::int64_t expires_at) {
  return R"({"approval_key": ")" + key + R"(", "expires_at": )" + std::to_string(expires_at) + "}";
}

// DPAPI with secret material of its own (optional entropy) that protect() never supplies: the
// nearest thing to another account's blob that one Wine user can make. Wine runs every program
// as the same user, so a blob of a real second account cannot be made here.
std::string protect_with_entropy(const std::string& raw, const std::string& entropy) {
  std::string copy = raw;
  std::string salt = entropy;
  DATA_BLOB in{static_cast<DWORD>(copy.size()), reinterpret_cast<BYTE*>(copy.data())};
  DATA_BLOB extra{static_cast<DWORD>(salt.size()), reinterpret_cast<BYTE*>(salt.data())};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, 0, &out)) return {};
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

TEST(DpapiProtect, AnyBytesRoundTripAndNeverShowInTheClear) {
  const std::string cases[] = {
      "",
      record("키 approval/\"key\"", T),
      std::string("\0\xff\x01PLAIN:", 10),
      std::string(1 << 20, 'k'),
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw.size());
    const std::string blob = approval::protect(raw);
    EXPECT_FALSE(blob.starts_with("PLAIN:"));
    if (raw.size() > 8) {
      EXPECT_EQ(blob.find(raw.substr(0, 8)), std::string::npos);
    }
    EXPECT_EQ(approval::unprotect(blob), raw);
  }
}

TEST(DpapiProtect, DamagedBlobsAreRefusedNeverMisread) {
  const std::string raw = record("abc", T);
  const std::string good = approval::protect(raw);
  ASSERT_GT(good.size(), raw.size());
  // Cut short anywhere.
  for (std::size_t keep = 0; keep < good.size(); ++keep) {
    EXPECT_THROW(approval::unprotect(good.substr(0, keep)), approval::ProtectError) << keep;
  }
  // One bit flipped anywhere: refused, or (a bit no check covers) the very same bytes, never
  // other content.
  std::size_t refused = 0;
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    try {
      EXPECT_EQ(approval::unprotect(bad), raw) << "flipped byte " << at;
    } catch (const approval::ProtectError&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, good.size() / 2);
  EXPECT_THROW(approval::unprotect(good + "x"), approval::ProtectError);
  EXPECT_THROW(approval::unprotect("KVH1" + std::string(60, '\0')), approval::ProtectError);
}

TEST(DpapiProtect, ABlobBoundToOtherSecretsIsRefused) {
  const std::string foreign = protect_with_entropy(record("abc", T), "another account");
  ASSERT_FALSE(foreign.empty());
  EXPECT_THROW(approval::unprotect(foreign), approval::ProtectError);
}

// The program's own way: APPDATA from the process environment, then the file inside it.
class DpapiCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _before = cfg::process_env("APPDATA");
    os::set_environment("APPDATA", _appdata.path().string());
    cfg::install(cfg::compute_settings());
    cache::set_clock_for_testing([] { return T; });
  }
  void TearDown() override {
    cache::set_clock_for_testing({});
    os::set_environment("APPDATA", _before.value_or(""));
  }
  fs::path file() const { return _appdata.path() / "VumoHantu" / "approval.dat"; }

  kelvaro::testing::TempDir _appdata;
  std::optional<std::string> _before;
};

TEST_F(DpapiCacheTest, TheFileUnderAppDataHoldsTheWholeBlobOfTheLastSave) {
  EXPECT_EQ(cfg::settings().CACHE_PATH, file());
  cache::save_approval(std::string(300, 'L'), T + 100);
  const std::size_t long_size = fs::file_size(file());
  cache::save_approval("short", T + 200);
  const std::string bytes = read_file(file());
  EXPECT_LT(bytes.size(), long_size) << "nothing of the longer blob is left behind";
  EXPECT_EQ(approval::unprotect(bytes), record("short", T + 200));
  const auto got = cache::load_approval();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->approval_key, "short");
  EXPECT_EQ(got->remaining_sec, 200);
}

TEST_F(DpapiCacheTest, ContentThatIsNoBlobOfOursIsNoRecord) {
  const std::string cases[] = {
      protect_with_entropy(record("abc", T + 100), "another account"),
      approval::protect(record("abc", T + 100)).substr(0, 40),
      std::string(512, '\xff'),
      "KVH1" + std::string(60, 'x'),
  };
  for (const std::string& content : cases) {
    write_file(file(), content);
    EXPECT_FALSE(cache::load_approval());
  }
  // A good blob reads again.
  write_file(file(), approval::protect(record("abc", T + 100)));
  EXPECT_EQ(cache::load_approval()->approval_key, "abc");
}

TEST(DpapiPlatform, FoldersAreMadeAndFilesWrittenWhole) {
  kelvaro::testing::TempDir base;
  const fs::path dir = base.path() / "a" / "b";
  os::make_private_dir(dir);
  os::make_private_dir(dir);  // already there
  EXPECT_TRUE(fs::is_directory(dir));
  write_file(base.path() / "file", "x");
  EXPECT_THROW(os::make_private_dir(base.path() / "file"), std::runtime_error);

  os::write_private_file(dir / "f", std::string(1000, 'a'));
  os::write_private_file(dir / "f", std::string("b\0c", 3));
  EXPECT_EQ(read_file(dir / "f"), std::string("b\0c", 3));
  EXPECT_THROW(os::write_private_file(dir, "x"), std::runtime_error) << "a folder";
  EXPECT_THROW(os::write_private_file(base.path() / "none" / "f", "x"), std::runtime_error);
}

// What is no plain file takes nothing: a device swallows the key, a pipe hands it to whoever
// serves the pipe. (Links in the file's place: tests/approval/cache_load_test.cpp, where the system
// lets the test make one.)
TEST(DpapiPlatform, DevicesAndPipesAreNoFilesToWrite) {
  EXPECT_THROW(os::write_private_file("NUL", "secret"), std::runtime_error);
  const std::wstring name = L"\\\\.\\pipe\\kelvaro-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 4096,
                                       4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  EXPECT_THROW(os::write_private_file(fs::path(name), "secret"), std::runtime_error);
  char got[16];
  DWORD n = 0;
  DWORD available = 0;
  PeekNamedPipe(pipe, got, sizeof got, &n, &available, nullptr);
  EXPECT_EQ(available, 0u) << "the pipe received the secret";
  CloseHandle(pipe);
}

}  // namespace
