// The Linux protection of the cache and its two key stores: a key file of mode 0600, and the
// Secret Service. The Secret Service cases run only in the private D-Bus session with an
// unlocked (or a locked) keyring that tests/approval.cmake sets up; elsewhere they skip, so
// that a developer's own keyring is never touched.
#include "kelvaro/approval/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include <libsecret/secret.h>

#include "support/approval_env.hpp"
#include "support/log_capture.hpp"
#include "support/private_files.hpp"
#include "support/temp_dir.hpp"

namespace approval = kelvaro::approval;
using kelvaro::testing::TempDir;

namespace {

using kelvaro::testing::mode_of;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Key files that cannot be used, as a clumsy hand or another user leaves them. `make` puts one
// at the given path; each case is skipped where the test cannot make it (another owner needs
// root).
struct BadKeyFile {
  const char* name;
  std::function<bool(const std::filesystem::path&)> make;
};

void write_key(const std::filesystem::path& path, std::size_t bytes, mode_t mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'k');
  ::chmod(path.c_str(), mode);
}

// Protection refused because of the key file at `key_file`, with a message that names the file
// and what it must be.
void expect_refusal_naming_the_key_file(const std::filesystem::path& key_file) {
  try {
    approval::protect("y");
    ADD_FAILURE() << "protected although no key store can be used";
  } catch (const approval::ProtectError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(key_file.string()), std::string::npos) << message;
    EXPECT_NE(message.find("0600"), std::string::npos) << message;
    EXPECT_NE(message.find("uid " + std::to_string(::geteuid())), std::string::npos) << message;
    EXPECT_NE(message.find("키 파일"), std::string::npos) << message;
  }
}

std::vector<BadKeyFile> bad_key_files() {
  return {
      {"readable by others", [](const auto& p) { return write_key(p, 32, 0644), true; }},
      {"group-writable", [](const auto& p) { return write_key(p, 32, 0620), true; }},
      {"damaged", [](const auto& p) { return write_key(p, 5, 0600), true; }},
      {"of another user",
       [](const auto& p) {
         write_key(p, 32, 0600);
         return kelvaro::testing::can_act_as_other_user() &&
                ::chown(p.c_str(), kelvaro::testing::OTHER_UID, kelvaro::testing::OTHER_GID) == 0;
       }},
  };
}

class KeyFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { use(_key_file); }
  void use(const std::filesystem::path& key_file) {
    approval::set_protect_options_for_testing(approval::ProtectOptions{key_file, false, {}});
  }
  // Forgets the key held in memory, as a restart of the program would.
  void restart() { use(_key_file); }

  TempDir _dir;
  std::filesystem::path _key_file = _dir.path() / "data" / "kelvaro" / "cache.key";
};

TEST_F(KeyFileStoreTest, FirstProtectMakesAPrivateKeyFileThatLaterRunsReuse) {
  ASSERT_FALSE(std::filesystem::exists(_key_file));
  const std::string blob = approval::protect("secret record");
  EXPECT_EQ(approval::current_key_store(), approval::KeyStore::key_file);
  ASSERT_TRUE(std::filesystem::is_regular_file(_key_file));
  EXPECT_EQ(std::filesystem::file_size(_key_file), 32u);
  EXPECT_EQ(mode_of(_key_file), 0600);
  EXPECT_EQ(mode_of(_key_file.parent_path()), 0700);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(_key_file.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  restart();
  EXPECT_EQ(approval::unprotect(blob), "secret record");
}

TEST_F(KeyFileStoreTest, FormatIsPrefixNonceCiphertextTag) {
  const std::string a = approval::protect("same bytes");
  const std::string b = approval::protect("same bytes");
  EXPECT_EQ(a.substr(0, 4), "KVH1");
  EXPECT_EQ(a.size(), 4u + 24u + std::string("same bytes").size() + 16u);
  EXPECT_NE(a, b) << "the nonce must be fresh for every protection";
  EXPECT_EQ(approval::unprotect(a), "same bytes");
  EXPECT_EQ(approval::unprotect(b), "same bytes");
  EXPECT_EQ(approval::unprotect(approval::protect("")), "");
}

TEST_F(KeyFileStoreTest, NoKeyMeansNothingCanBeUnprotectedAndNoKeyIsMade) {
  const std::string blob = approval::protect("x");
  std::filesystem::remove(_key_file);
  restart();
  EXPECT_THROW(approval::unprotect(blob), approval::ProtectError);
  EXPECT_FALSE(std::filesystem::exists(_key_file)) << "unprotect must not mint a key";
}

TEST_F(KeyFileStoreTest, KeyFileOthersCanReadOrOfTheWrongSizeIsRefused) {
  const std::string blob = approval::protect("x");
  ::chmod(_key_file.c_str(), 0644);
  restart();
  EXPECT_THROW(approval::unprotect(blob), approval::ProtectError);
  EXPECT_THROW(approval::protect("y"), approval::ProtectError);

  std::filesystem::remove(_key_file);
  std::ofstream(_key_file, std::ios::binary) << "short";
  ::chmod(_key_file.c_str(), 0600);
  restart();
  EXPECT_THROW(approval::protect("y"), approval::ProtectError);

  std::filesystem::remove(_key_file);
  std::filesystem::create_symlink(_dir.path() / "elsewhere.key", _key_file);
  restart();
  EXPECT_THROW(approval::protect("y"), approval::ProtectError);
  EXPECT_FALSE(std::filesystem::exists(_dir.path() / "elsewhere.key"));
}

// With no other store, an unusable key file stops protection with a message that names the
// file and what it must be; the file stays as it was.
TEST_F(KeyFileStoreTest, AnUnusableKeyFileSaysWhatToFix) {
  for (const auto& c : bad_key_files()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(_key_file);
    if (!c.make(_key_file)) continue;
    const std::string content = read_file(_key_file);
    const mode_t mode = mode_of(_key_file);
    restart();
    expect_refusal_naming_the_key_file(_key_file);
    EXPECT_EQ(read_file(_key_file), content);
    EXPECT_EQ(mode_of(_key_file), mode);
  }
}

TEST_F(KeyFileStoreTest, DefaultKeyFileLivesUnderXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("XDG_DATA_HOME", (_dir.path() / "xdg").c_str(), 1);
  approval::set_protect_options_for_testing(approval::ProtectOptions{{}, false, {}});
  const std::string blob = approval::protect("x");
  if (saved != nullptr) {
    ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  const auto expected = _dir.path() / "xdg" / "kelvaro" / "cache.key";
  EXPECT_TRUE(std::filesystem::is_regular_file(expected));
  EXPECT_EQ(mode_of(expected), 0600);
}

TEST_F(KeyFileStoreTest, SimultaneousFirstUsesShareOneKey) {
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back([&blobs, i] { blobs[i] = approval::protect("r" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  restart();
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(approval::unprotect(blobs[i]), "r" + std::to_string(i));
  }
}

TEST_F(KeyFileStoreTest, ForeignContentIsRefused) {
  for (const std::string& content :
       {std::string(), std::string("KVH1"), std::string("PLAIN:{}"), std::string(200, '\x01'),
        std::string("KVH2") + std::string(60, 'a')}) {
    EXPECT_THROW(approval::unprotect(content), approval::ProtectError);
  }
}

// ---- the Secret Service -------------------------------------------------------------------------

bool in_private_keyring_session() {
  const char* flag = std::getenv("KELVARO_PRIVATE_KEYRING");
  return flag != nullptr && std::string(flag) == "1";
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_keyring_session()) {
      GTEST_SKIP() << "runs only in the private keyring session of tests/approval.cmake";
    }
    restart();
  }
  void restart() {
    approval::set_protect_options_for_testing(
        approval::ProtectOptions{_key_file, true, _application});
  }

  TempDir _dir;
  std::filesystem::path _key_file = _dir.path() / "kelvaro" / "cache.key";
  std::string _application =
      "kelvaro-test-" +
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

using SecretServiceKeyStore = SecretServiceTest;
using SecretServiceLockedKeyring = SecretServiceTest;

TEST_F(SecretServiceKeyStore, KeyIsKeptInTheKeyringAndNoKeyFileIsMade) {
  const std::string blob = approval::protect("secret record");
  EXPECT_EQ(approval::current_key_store(), approval::KeyStore::secret_service);
  EXPECT_FALSE(std::filesystem::exists(_key_file));

  restart();
  EXPECT_EQ(approval::unprotect(blob), "secret record");
  EXPECT_EQ(approval::current_key_store(), approval::KeyStore::secret_service);
}

TEST_F(SecretServiceKeyStore, AnotherItemsKeyCannotOpenTheBlob) {
  const std::string blob = approval::protect("secret record");
  _application += "-other";
  restart();
  EXPECT_THROW(approval::unprotect(blob), approval::ProtectError);
}

// A key file that cannot be used does not stop the cache while the keyring can take a key: the
// new key goes there, the file is left alone, and one warning says so.
TEST_F(SecretServiceKeyStore, AnUnusableKeyFileGivesWayToTheKeyring) {
  const auto base = _application;
  for (const auto& c : bad_key_files()) {
    SCOPED_TRACE(c.name);
    _application = base + "-" + c.name;  // a keyring without a key yet
    std::filesystem::remove_all(_key_file);
    if (!c.make(_key_file)) continue;
    const std::string content = read_file(_key_file);
    const mode_t mode = mode_of(_key_file);
    kelvaro::testing::LogCapture log(spdlog::level::trace);
    restart();
    const std::string blob = approval::protect("secret record");
    EXPECT_EQ(approval::current_key_store(), approval::KeyStore::secret_service);
    EXPECT_EQ(read_file(_key_file), content);
    EXPECT_EQ(mode_of(_key_file), mode);

    restart();  // the next run
    EXPECT_EQ(approval::unprotect(blob), "secret record");
    approval::protect("again");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("[WARNING] kelvaro.protect: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(_key_file.string()), std::string::npos) << lines[0];
  }
}

TEST_F(SecretServiceKeyStore, AnEarlierKeyFileIsPreferredToMintingAKey) {
  // A key file from a time without a keyring still opens what it protected.
  approval::set_protect_options_for_testing(approval::ProtectOptions{_key_file, false, {}});
  const std::string blob = approval::protect("from the key-file days");
  restart();
  EXPECT_EQ(approval::unprotect(blob), "from the key-file days");
  EXPECT_EQ(approval::current_key_store(), approval::KeyStore::key_file);
}

// Locks the default collection (already locked is fine). It cannot be unlocked again without a
// prompt, so these tests run in a session of their own (tests/approval.cmake).
void lock_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(locked, 1) << (error ? error->message : "");
}

TEST_F(SecretServiceLockedKeyring, FallsBackToTheKeyFile) {
  const std::string before_lock = approval::protect("kept in the keyring");
  ASSERT_EQ(approval::current_key_store(), approval::KeyStore::secret_service);
  ASSERT_NO_FATAL_FAILURE(lock_keyring());

  // Locked, the keyring answers the lookup with nothing: the key is out of reach...
  restart();
  EXPECT_THROW(approval::unprotect(before_lock), approval::ProtectError);
  // ...and the key minted now cannot be stored there, so it goes to the key file.
  const std::string while_locked = approval::protect("kept in the key file");
  EXPECT_EQ(approval::current_key_store(), approval::KeyStore::key_file);
  ASSERT_TRUE(std::filesystem::is_regular_file(_key_file));
  EXPECT_EQ(mode_of(_key_file), 0600);

  restart();
  EXPECT_EQ(approval::unprotect(while_locked), "kept in the key file");
}

// Neither store can be used: protection fails and says which file to fix.
TEST_F(SecretServiceLockedKeyring, AnUnusableKeyFileWithALockedKeyringSaysWhatToFix) {
  ASSERT_NO_FATAL_FAILURE(lock_keyring());
  write_key(_key_file, 32, 0644);
  restart();
  expect_refusal_naming_the_key_file(_key_file);
  EXPECT_EQ(mode_of(_key_file), 0644);
}

}  // namespace
