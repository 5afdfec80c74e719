// The claim of the program's place, seen from the second start and from a neighbour: a later
// claim for the same port hands over to the first (once it serves), another port is a place of
// its own, a crashed run's leftovers do not block, a peer that stalls or talks nonsense neither
// blocks nor triggers anything, and only private folders decide. Two claims in one process
// behave as two processes do: flock locks belong to the open file, not the process.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvaro/base/fd_linux.hpp"
#include "kelvaro/shell/single_instance.hpp"
#include "support/private_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvaro::os::Fd;
using kelvaro::shell::claim_instance;
using kelvaro::testing::TempDir;
using namespace std::chrono_literals;

// XDG_RUNTIME_DIR as a test wants it while the object lives; unset by default, so that the
// claims land in the test's own folder.
class RuntimeDir {
 public:
  explicit RuntimeDir(std::optional<fs::path> value = std::nullopt) {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) _saved = v;
    if (value) {
      ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~RuntimeDir() {
    if (_saved) {
      ::setenv("XDG_RUNTIME_DIR", _saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> _saved;
};

Fd connect_to(const fs::path& socket_path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << socket_path;
  return fd;
}

// A first start's guard stays held until the process ends, as the program keeps its own (its
// serving thread runs as long): kept where the leak checker still finds it.
void keep_until_exit(std::unique_ptr<kelvaro::shell::InstanceGuard> guard) {
  static std::vector<std::unique_ptr<kelvaro::shell::InstanceGuard>> kept;
  kept.push_back(std::move(guard));
}

TEST(SingleInstance, ALaterClaimHandsOverToTheFirstOfItsPort) {
  const RuntimeDir none;
  TempDir dir;
  auto first = claim_instance(41001, dir.path());
  ASSERT_TRUE(first.guard);
  EXPECT_FALSE(first.presented);

  // Not serving yet (the first is still opening its window): the later claim waits, then ends
  // without a guard all the same. Its request stays queued and is honoured once the window is
  // there: the user did ask for it.
  auto early = claim_instance(41001, dir.path(), 200ms);
  EXPECT_FALSE(early.guard);
  EXPECT_FALSE(early.presented);

  std::atomic<int> presented{0};
  first.guard->serve([&] { ++presented; }, {});
  for (int i = 1; i <= 2; ++i) {
    auto later = claim_instance(41001, dir.path(), 5s);
    EXPECT_FALSE(later.guard);
    EXPECT_TRUE(later.presented);
    EXPECT_EQ(presented.load(), 1 + i);
  }

  // Another port is another program's place.
  auto other = claim_instance(41002, dir.path());
  EXPECT_TRUE(other.guard);
  EXPECT_EQ(presented.load(), 3);
  keep_until_exit(std::move(first.guard));
}

TEST(SingleInstance, ACrashedRunsLockAndSocketDoNotBlock) {
  const RuntimeDir none;
  TempDir dir;
  {
    // What a killed first run leaves: the lock file (its flock gone with the process) and a
    // socket file nobody listens on.
    auto crashed = claim_instance(41003, dir.path());
    ASSERT_TRUE(crashed.guard);
  }
  ASSERT_TRUE(fs::exists(dir.path() / "instance-41003.lock"));
  ASSERT_TRUE(fs::is_socket(dir.path() / "instance-41003.sock"));

  auto next = claim_instance(41003, dir.path());
  ASSERT_TRUE(next.guard);
  std::atomic<int> presented{0};
  next.guard->serve([&] { ++presented; }, {});
  EXPECT_TRUE(claim_instance(41003, dir.path(), 5s).presented);
  EXPECT_EQ(presented.load(), 1);
  keep_until_exit(std::move(next.guard));
}

TEST(SingleInstance, PeersThatStallOrTalkNonsenseNeitherBlockNorTrigger) {
  const RuntimeDir none;
  TempDir dir;
  auto first = claim_instance(41004, dir.path());
  ASSERT_TRUE(first.guard);
  std::atomic<int> presented{0};
  first.guard->serve([&] { ++presented; }, {});
  const fs::path socket_path = dir.path() / "instance-41004.sock";

  for (const std::string& garbage : {std::string("PRESENT\n"), std::string("present"),
                                     std::string("present\npresent\n"), std::string(4096, 'x')}) {
    const Fd peer = connect_to(socket_path);
    ::send(peer.get(), garbage.data(), garbage.size(), MSG_NOSIGNAL);
    ::shutdown(peer.get(), SHUT_WR);
    char c = 0;
    ::recv(peer.get(), &c, 1, 0);  // the first closes without an answer
  }
  // A peer that connects and says nothing holds the first for a moment only.
  const Fd staller = connect_to(socket_path);
  EXPECT_TRUE(claim_instance(41004, dir.path(), 5s).presented);
  EXPECT_EQ(presented.load(), 1);
  keep_until_exit(std::move(first.guard));
}

TEST(SingleInstance, OnlyAPrivateRuntimeFolderIsUsed) {
  TempDir dir;
  const fs::path app_data = dir.path() / "app";
  struct Case {
    const char* name;
    mode_t mode;
    bool used;
  } cases[] = {
      {"private", 0700, true},
      {"shared like tmp", 01777, false},
      {"readable by others", 0755, false},
  };
  int port = 41010;
  for (const auto& c : cases) {
    const fs::path runtime = dir.path() / c.name;
    fs::create_directory(runtime);
    ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
    const RuntimeDir set(runtime);
    const std::string lock = "instance-" + std::to_string(++port) + ".lock";
    auto claim = claim_instance(port, app_data);
    ASSERT_TRUE(claim.guard) << c.name;
    EXPECT_EQ(fs::exists(runtime / "kelvaro" / lock), c.used) << c.name;
    EXPECT_EQ(fs::exists(app_data / lock), !c.used) << c.name;
    if (c.used) {
      EXPECT_EQ(kelvaro::testing::mode_of(runtime / "kelvaro"), 0700u);
    }
  }
  EXPECT_EQ(kelvaro::testing::mode_of(app_data), 0700u);
}

TEST(SingleInstance, FilesOfAnotherUserOrALinkAreRefused) {
  const RuntimeDir none;
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  std::ofstream(elsewhere) << "";
  fs::create_directory(dir.path() / "linked");
  fs::create_symlink(elsewhere, dir.path() / "linked" / "instance-41020.lock");
  EXPECT_THROW(claim_instance(41020, dir.path() / "linked"), std::runtime_error);

  if (!kelvaro::testing::can_act_as_other_user()) GTEST_SKIP() << "chown needs root";
  fs::create_directory(dir.path() / "theirs");
  const fs::path lock = dir.path() / "theirs" / "instance-41021.lock";
  std::ofstream(lock) << "";
  ASSERT_EQ(::chown(lock.c_str(), kelvaro::testing::OTHER_UID, kelvaro::testing::OTHER_GID), 0);
  EXPECT_THROW(claim_instance(41021, dir.path() / "theirs"), std::runtime_error);
}

}  // namespace
