// The approval-key cache file: what load_approval accepts and refuses, and what save_approval
// writes, over real files and the real protection (key file in a throw-away folder).
#include "kelvaro/approval/cache.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "kelvaro/approval/protect.hpp"
#include "support/approval_env.hpp"
#if !defined(_WIN32)
#include "support/private_files.hpp"
#endif

namespace cache = kelvaro::cache;
namespace fs = std::filesystem;
using kelvaro::testing::ApprovalEnv;
#if !defined(_WIN32)
using kelvaro::testing::mode_of;
#endif

namespace {

constexpr std::int64_t T = 1'700'000'000;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string record(const std::string& key_json, const std::string& expires_json) {
  return R"({"approval_key": )" + key_json + R"(, "expires_at": )" + expires_json + "}";
}

struct Expect {
  std::string key;
  std::int64_t expires_at;
  std::int64_t remaining;
};

struct LoadCase {
  const char* name;
  std::string content;           // the whole file
  std::int64_t first, second;    // the two clock readings
  std::optional<Expect> expect;  // nullopt: no record
};

class CacheLoadTest : public ::testing::Test {
 protected:
  // The clock answers `first` on its first reading and `second` on every later one.
  void clock(std::int64_t first, std::int64_t second) {
    auto calls = std::make_shared<int>(0);
    cache::set_clock_for_testing([=] { return (*calls)++ == 0 ? first : second; });
  }
  ApprovalEnv _env;
};

TEST_F(CacheLoadTest, PlainFormTable) {
  const std::string E = std::to_string(T + 100);
  const std::vector<LoadCase> cases = {
      {"valid plain record", "PLAIN:" + record(R"("abc")", E), T, T, Expect{"abc", T + 100, 100}},
      {"plain with nothing after it", "PLAIN:", T, T, std::nullopt},
      {"lower-case prefix is not the plain form", "plain:" + record(R"("abc")", E), T, T,
       std::nullopt},
      {"key trimmed, Unicode blanks too", "PLAIN:" + record(R"(" \t abc\u3000\u00a0")", E), T, T,
       Expect{"abc", T + 100, 100}},
      {"key of white space only", "PLAIN:" + record(R"("  \u2003 ")", E), T, T, std::nullopt},
      {"key missing",
       "PLAIN:"
       R"({"expires_at": )" +
           E + "}",
       T, T, std::nullopt},
      {"key null", "PLAIN:" + record("null", E), T, T, std::nullopt},
      {"key as a number is its text", "PLAIN:" + record("12345", E), T, T,
       Expect{"12345", T + 100, 100}},
      {"non-ASCII key", "PLAIN:" + record(R"("키-abc")", E), T, T, Expect{"키-abc", T + 100, 100}},
      {"expires_at missing",
       "PLAIN:"
       R"({"approval_key": "abc"})",
       T, T, std::nullopt},
      {"expires_at null", "PLAIN:" + record(R"("abc")", "null"), T, T, std::nullopt},
      {"expires_at 0", "PLAIN:" + record(R"("abc")", "0"), T, T, std::nullopt},
      {"expires_at false", "PLAIN:" + record(R"("abc")", "false"), T, T, std::nullopt},
      {"expires_at true", "PLAIN:" + record(R"("abc")", "true"), T, T, std::nullopt},
      {"expires_at an array", "PLAIN:" + record(R"("abc")", "[" + E + "]"), T, T, std::nullopt},
      {"expires_at with a fraction", "PLAIN:" + record(R"("abc")", E + ".9"), T, T,
       Expect{"abc", T + 100, 100}},
      {"expires_at as a string with sign and blanks",
       "PLAIN:" + record(R"("abc")", "\" +" + E + " \""), T, T, Expect{"abc", T + 100, 100}},
      {"expires_at a string without a number", "PLAIN:" + record(R"("abc")", R"("soon")"), T, T,
       std::nullopt},
      {"expires_at a string with a fraction", "PLAIN:" + record(R"("abc")", "\"" + E + ".5\""), T,
       T, std::nullopt},
      {"expires_at beyond 64 bits", "PLAIN:" + record(R"("abc")", "1e30"), T, T, std::nullopt},
      {"expires_at string beyond 64 bits",
       "PLAIN:" + record(R"("abc")", R"("99999999999999999999")"), T, T, std::nullopt},
      {"expiry equal to the first reading", "PLAIN:" + record(R"("abc")", E), T + 100, T + 100,
       std::nullopt},
      {"expiry one second after the first reading, second reading one later",
       "PLAIN:" + record(R"("abc")", E), T + 99, T + 100, Expect{"abc", T + 100, 0}},
      {"second reading past the expiry gives 0, not less", "PLAIN:" + record(R"("abc")", E), T + 99,
       T + 150, Expect{"abc", T + 100, 0}},
      {"exactly TTL + 60 ahead is valid", "PLAIN:" + record(R"("abc")", std::to_string(T + 86460)),
       T, T, Expect{"abc", T + 86460, 86460}},
      {"TTL + 61 ahead is refused", "PLAIN:" + record(R"("abc")", std::to_string(T + 86461)), T, T,
       std::nullopt},
      {"bound uses the second reading", "PLAIN:" + record(R"("abc")", std::to_string(T + 86461)),
       T - 5, T + 1, Expect{"abc", T + 86461, 86460}},
      {"JSON array", "PLAIN:[1, 2]", T, T, std::nullopt},
      {"JSON string", "PLAIN:\"abc\"", T, T, std::nullopt},
      {"JSON number", "PLAIN:42", T, T, std::nullopt},
      {"not JSON", "PLAIN:{approval_key: abc}", T, T, std::nullopt},
      {"byte order mark", "PLAIN:\xEF\xBB\xBF" + record(R"("abc")", E), T, T, std::nullopt},
      {"not UTF-8", "PLAIN:" + record("\"ab\xFF\"", E), T, T, std::nullopt},
      {"nested too deep", "PLAIN:" + std::string(200, '[') + std::string(200, ']'), T, T,
       std::nullopt},
      {"empty file", "", T, T, std::nullopt},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(_env.cache_path(), c.content);
    clock(c.first, c.second);
    const auto got = cache::load_approval();
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (got) {
      EXPECT_EQ(got->approval_key, c.expect->key);
      EXPECT_EQ(got->expires_at, c.expect->expires_at);
      EXPECT_EQ(got->remaining_sec, c.expect->remaining);
    }
  }
}

TEST_F(CacheLoadTest, NoRegularFileIsNoRecord) {
  EXPECT_FALSE(cache::load_approval());  // nothing there yet
  std::filesystem::create_directories(_env.cache_path());
  EXPECT_FALSE(cache::load_approval());  // a folder in its place
  EXPECT_FALSE(cache::load_approval(_env.root() / "no" / "such" / "file"));
}

TEST_F(CacheLoadTest, SaveThenLoadRoundTripsThroughTheProtectedForm) {
  _env.set_clock(T);
  cache::save_approval("키 approval/\"key\"", T + 86400);
  const std::string bytes = read_file(_env.cache_path());
#if !defined(_WIN32)
  EXPECT_EQ(bytes.substr(0, 4), "KVH1");
#endif
  EXPECT_EQ(bytes.find("approval"), std::string::npos) << "record stored in the clear";
  // The record inside is our one-line JSON text, non-ASCII unescaped, "/" unescaped.
  EXPECT_EQ(cache::_dpapi_unprotect(bytes),
            R"({"approval_key": "키 approval/\"key\"", "expires_at": )" +
                std::to_string(T + 86400) + "}");

  const auto got = cache::load_approval();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->approval_key, "키 approval/\"key\"");
  EXPECT_EQ(got->expires_at, T + 86400);
  EXPECT_EQ(got->remaining_sec, 86400);
}

TEST_F(CacheLoadTest, SaveNeverWritesThePlainFormAndReplacesIt) {
  _env.set_clock(T);
  write_file(_env.cache_path(), "PLAIN:" + record(R"("old")", std::to_string(T + 50)));
  ASSERT_EQ(cache::load_approval()->approval_key, "old");
  cache::save_approval("new", T + 60);
  const std::string bytes = read_file(_env.cache_path());
  EXPECT_NE(bytes.substr(0, 6), "PLAIN:");
  EXPECT_EQ(bytes.find("new"), std::string::npos);
  EXPECT_EQ(cache::load_approval()->approval_key, "new");
}

// What a bound record holds: a keyed hash of its app key, never the app key, under a secret of
// this installation that is kept protected beside the record.
TEST_F(CacheLoadTest, BoundRecordHoldsAKeyedHashOfItsAppKeyNeverTheKey) {
  _env.set_clock(T);
  const std::string app_key = "PSappKEY-0123456789abcdef";
  cache::save_approval_for(app_key, "abc", T + 100);
  const std::string inside = cache::_dpapi_unprotect(read_file(_env.cache_path()));
  EXPECT_EQ(inside.find(app_key), std::string::npos) << inside;
  const auto got = cache::load_approval();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->app_key_tag.size(), 64u);
  EXPECT_EQ(got->app_key_tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(inside, R"({"approval_key": "abc", "expires_at": )" + std::to_string(T + 100) +
                        R"(, "app_key_tag": ")" + got->app_key_tag + R"("})");
  EXPECT_TRUE(cache::load_approval_for(app_key));

  // The secret is protected like the record, and is this installation's own: the same app key
  // elsewhere gives another hash, so the hash cannot be matched against a list of app keys.
  const fs::path bind_file = cache::binding_file_of(_env.cache_path());
  EXPECT_EQ(bind_file.parent_path(), _env.cache_path().parent_path());
  EXPECT_NO_THROW(kelvaro::approval::unprotect(read_file(bind_file)));
#if !defined(_WIN32)
  EXPECT_EQ(mode_of(bind_file), 0600);
#endif
  const fs::path elsewhere = _env.root() / "elsewhere" / "approval.dat";
  cache::save_approval_for(app_key, "abc", T + 100, elsewhere);
  EXPECT_NE(cache::load_approval(elsewhere)->app_key_tag, got->app_key_tag);

  // The secret stays: a later save binds under the same one.
  const std::string secret_file = read_file(bind_file);
  cache::save_approval_for(app_key, "def", T + 100);
  EXPECT_EQ(read_file(bind_file), secret_file);
  EXPECT_EQ(cache::load_approval()->app_key_tag, got->app_key_tag);
}

TEST_F(CacheLoadTest, ABindingThatIsNotAHashOfTheFormIsNoBinding) {
  _env.set_clock(T);
  cache::save_approval_for("app-key", "abc", T + 100);
  const std::string tag = cache::load_approval()->app_key_tag;
  std::string upper = tag;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string E = std::to_string(T + 100);
  for (const std::string& written :
       {"\"" + upper + "\"", "\"" + tag.substr(1) + "\"", "\"" + tag + "0\"", std::string("null"),
        std::string("42"), "[\"" + tag + "\"]"}) {
    SCOPED_TRACE(written);
    write_file(_env.cache_path(), std::string("PLAIN:") +
                                      R"({"approval_key": "abc", "expires_at": )" + E +
                                      R"(, "app_key_tag": )" + written + "}");
    ASSERT_TRUE(cache::load_approval()) << "the status still reports it";
    EXPECT_EQ(cache::load_approval()->app_key_tag, "");
    EXPECT_FALSE(cache::load_approval_for("app-key"));
  }
  // The same written as the program writes it is bound.
  write_file(_env.cache_path(), std::string("PLAIN:") +
                                    R"({"approval_key": "abc", "expires_at": )" + E +
                                    R"(, "app_key_tag": ")" + tag + "\"}");
  EXPECT_TRUE(cache::load_approval_for("app-key"));
}

// The record is rewritten in place; a status read in the middle of an issue's save must still
// find it (this once answered "not issued" while a valid key was cached).
TEST_F(CacheLoadTest, LoadsDuringSavesAlwaysFindTheRecord) {
  _env.set_clock(T);
  cache::save_approval_for("app-key", "key-0", T + 100);
  std::atomic<bool> saving{true};
  std::atomic<int> missed{0}, unbound{0}, loads{0};
  std::thread loader([&] {
    while (saving) {
      if (!cache::load_approval()) ++missed;
      if (!cache::load_approval_for("app-key")) ++unbound;
      ++loads;
    }
  });
  // Saves go on until the loader has had many turns among them. (On Windows a save that meets
  // an open reader fails instead: the writer opens the file for itself alone.)
  int saves = 0;
  std::string failed_save;
  try {
    while (++saves <= 200 || loads < 200) {
      cache::save_approval_for("app-key", "key-" + std::to_string(saves), T + 100);
    }
  } catch (const std::exception& e) {
    failed_save = e.what();
  }
  saving = false;
  loader.join();
  EXPECT_EQ(failed_save, "");
  EXPECT_EQ(missed, 0) << "of " << loads << " loads";
  EXPECT_EQ(unbound, 0) << "of " << loads << " loads";
  EXPECT_EQ(cache::load_approval()->approval_key, "key-" + std::to_string(saves - 1));
}

TEST_F(CacheLoadTest, DamagedOrTruncatedProtectedFilesAreNoRecord) {
  _env.set_clock(T);
  cache::save_approval("abc", T + 100);
  const std::string good = read_file(_env.cache_path());
  ASSERT_TRUE(cache::load_approval());

  // Cut short anywhere: inside the prefix, the nonce, the ciphertext, the tag.
  for (std::size_t keep : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{27},
                           std::size_t{28}, std::size_t{43}, good.size() - 1}) {
    SCOPED_TRACE("kept " + std::to_string(keep) + " bytes");
    write_file(_env.cache_path(), good.substr(0, keep));
    EXPECT_FALSE(cache::load_approval());
  }
#if defined(_WIN32)
  // One bit flipped in each part that every DPAPI checks: the version, the provider, the end of
  // the ciphertext (before a length word and a signature of up to 64 bytes), the signature.
  const std::size_t flips[] = {1, 10, good.size() - 78, good.size() - 2};
#else
  // One bit flipped in each part: the prefix (also the associated data), nonce, ciphertext, tag.
  const std::size_t flips[] = {1, 10, 30, good.size() - 2};
#endif
  for (std::size_t at : flips) {
    SCOPED_TRACE("flipped byte " + std::to_string(at));
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    write_file(_env.cache_path(), bad);
    EXPECT_FALSE(cache::load_approval());
  }
  // Trailing garbage after a good blob is damage too.
  write_file(_env.cache_path(), good + "x");
  EXPECT_FALSE(cache::load_approval());
  write_file(_env.cache_path(), good);
  EXPECT_TRUE(cache::load_approval());
}

// The key file is the Linux protection's; DPAPI's own keys: tests/windows/dpapi_cache_test.cpp.
#if !defined(_WIN32)
TEST_F(CacheLoadTest, FileProtectedUnderAnotherKeyIsNoRecord) {
  _env.set_clock(T);
  cache::save_approval("abc", T + 100);
  _env.use_key_file(_env.root() / "other-user" / "cache.key");
  EXPECT_FALSE(cache::load_approval());
  EXPECT_THROW(cache::_dpapi_unprotect(read_file(_env.cache_path())), std::runtime_error);
  // Saved under the new key, it reads again.
  cache::save_approval("abc", T + 100);
  EXPECT_TRUE(cache::load_approval());
}

TEST_F(CacheLoadTest, SaveRecreatesARemovedFolder) {
  _env.set_clock(T);
  std::filesystem::remove_all(_env.cache_path().parent_path());
  cache::save_approval("abc", T + 100);
  EXPECT_TRUE(std::filesystem::is_regular_file(_env.cache_path()));
  EXPECT_EQ(cache::load_approval()->approval_key, "abc");

  const auto elsewhere = _env.root() / "a" / "b" / "approval.dat";
  cache::save_approval("def", T + 100, elsewhere);
  EXPECT_EQ(cache::load_approval(elsewhere)->approval_key, "def");
}

TEST_F(CacheLoadTest, FailedProtectionLeavesTheOldFileUntouched) {
  _env.set_clock(T);
  const std::string old = "PLAIN:" + record(R"("old")", std::to_string(T + 100));
  write_file(_env.cache_path(), old);
  // The key file's folder cannot be made: a plain file stands where it should be.
  write_file(_env.root() / "blocker", "x");
  _env.use_key_file(_env.root() / "blocker" / "keys" / "cache.key");
  EXPECT_THROW(cache::save_approval("new", T + 200), std::runtime_error);
  EXPECT_EQ(read_file(_env.cache_path()), old);
  EXPECT_EQ(cache::load_approval()->approval_key, "old");
}

#endif

TEST_F(CacheLoadTest, SaveFailsWhenTheFolderCannotBeMade) {
  write_file(_env.root() / "blocker", "x");
  EXPECT_THROW(cache::save_approval("abc", T, _env.root() / "blocker" / "approval.dat"),
               std::exception);
}

// ---- the file is the user's alone ---------------------------------------------------------------

#if !defined(_WIN32)
TEST_F(CacheLoadTest, SaveUnderUmask022MakesAFileOnlyTheUserCanRead) {
  const kelvaro::testing::Umask umask(022);
  _env.set_clock(T);
  const fs::path folder = _env.cache_path().parent_path();
  fs::permissions(_env.root(), fs::perms(0755));
  fs::remove_all(folder);
  cache::save_approval("abc", T + 100);
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(_env.cache_path()), 0600);
  EXPECT_EQ(kelvaro::testing::other_user_can_open(_env.cache_path()).value_or(false), false);
  EXPECT_EQ(cache::load_approval()->approval_key, "abc");
}

TEST_F(CacheLoadTest, AWiderFileOrFolderLeftBeforeIsTightenedBySave) {
  _env.set_clock(T);
  const fs::path folder = _env.cache_path().parent_path();
  write_file(_env.cache_path(), "PLAIN:" + record(R"("old")", std::to_string(T + 50)));
  ASSERT_EQ(::chmod(_env.cache_path().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  cache::save_approval("new", T + 60);
  EXPECT_EQ(mode_of(_env.cache_path()), 0600);
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(cache::load_approval()->approval_key, "new");
}

#endif

// Whatever stands in the file's place is neither followed nor waited on: the save fails and
// leaves it, and what it points to, as they were.
TEST_F(CacheLoadTest, SaveRefusesWhatIsNotAPlainFileOfTheUser) {
  _env.set_clock(T);
  const fs::path target = _env.cache_path();
  const fs::path other = _env.root() / "other-file";
  const fs::path nowhere = _env.root() / "not-there";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
    {"a link to another file", [&] { fs::create_symlink(other, target); }},
    {"a link to nowhere", [&] { fs::create_symlink(nowhere, target); }},
#if !defined(_WIN32)
    // Opening a FIFO for writing would wait for a reader forever.
    {"a FIFO", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }},
#endif
    {"a folder", [&] { fs::create_directory(target); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(other, "another file of the user");
    fs::remove_all(target);
#if defined(_WIN32)
    // Symbolic links on Windows take a privilege or developer mode, and Wine only pretends to
    // make them: a case whose link did not appear cannot be tried.
    try {
      c.make();
    } catch (const fs::filesystem_error&) {
    }
    if (!fs::exists(fs::symlink_status(target))) {
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot be made on this system\n";
      continue;
    }
#else
    c.make();
#endif
    const auto before = fs::symlink_status(target).type();
    EXPECT_THROW(cache::save_approval("abc", T + 100), std::runtime_error);
    EXPECT_EQ(fs::symlink_status(target).type(), before);
    EXPECT_EQ(read_file(other), "another file of the user");
    EXPECT_FALSE(fs::exists(nowhere));
  }
  fs::remove_all(target);
  cache::save_approval("abc", T + 100);
  EXPECT_TRUE(cache::load_approval());
}

// What a save refuses to write to, a load does not read either: a link would let whoever
// planted it choose the record an issue hands out, and a FIFO would hold the status route.
TEST_F(CacheLoadTest, LoadReadsOnlyAPlainFileOfTheUser) {
  _env.set_clock(T);
  const fs::path target = _env.cache_path();
  const fs::path planted = _env.root() / "planted.dat";
  const std::string valid = "PLAIN:" + record(R"("planted")", std::to_string(T + 100));
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> make;  // why it cannot be made here, if so
  } cases[] = {
    {"a link to a valid record",
     [&]() -> std::optional<std::string> {
       write_file(planted, valid);
       std::error_code ec;
       fs::create_symlink(planted, target, ec);
       // Wine only pretends to make links (and Windows wants a privilege for them).
       if (ec || !fs::is_symlink(fs::symlink_status(target))) return "no symbolic links here";
       return std::nullopt;
     }},
#if !defined(_WIN32)
    {"a FIFO",
     [&]() -> std::optional<std::string> {
       if (::mkfifo(target.c_str(), 0600) != 0) return "mkfifo failed";
       return std::nullopt;
     }},
    {"a valid record of another user",
     [&]() -> std::optional<std::string> {
       if (!kelvaro::testing::can_act_as_other_user()) return "needs root to give a file away";
       write_file(target, valid);
       if (::chown(target.c_str(), kelvaro::testing::OTHER_UID, kelvaro::testing::OTHER_GID) != 0) {
         return "chown failed";
       }
       return std::nullopt;
     }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    if (const auto why = c.make()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << *why << "\n";
      continue;
    }
    auto load = std::async(std::launch::async, [] {
      return cache::load_approval().has_value() || cache::load_approval_for("app-key").has_value();
    });
    if (load.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ADD_FAILURE() << "the load waited on what stands in the file's place";
#if !defined(_WIN32)
      // A writer lets a held reader go, so that the test ends and reports it.
      while (load.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
        ::close(::open(target.c_str(), O_WRONLY | O_NONBLOCK));
      }
#endif
    }
    EXPECT_FALSE(load.get());
  }
  fs::remove_all(target);
  write_file(target, valid);
  EXPECT_EQ(cache::load_approval()->approval_key, "planted");
}

#if !defined(_WIN32)
TEST_F(CacheLoadTest, SaveRefusesAFileOfAnotherUser) {
  if (!kelvaro::testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to chown";
  _env.set_clock(T);
  const std::string old = "PLAIN:" + record(R"("old")", std::to_string(T + 50));
  write_file(_env.cache_path(), old);
  ASSERT_EQ(
      ::chown(_env.cache_path().c_str(), kelvaro::testing::OTHER_UID, kelvaro::testing::OTHER_GID),
      0);
  ASSERT_EQ(::chmod(_env.cache_path().c_str(), 0666), 0);
  EXPECT_THROW(cache::save_approval("new", T + 60), std::runtime_error);
  EXPECT_EQ(read_file(_env.cache_path()), old);
}

#endif

}  // namespace
