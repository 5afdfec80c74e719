// The claim of the program's place, seen from the second start and from a neighbour: a later
// claim for the same port hands over to the first (once it serves), another port is a place of
// its own, a crashed run's leftovers do not block, a peer that stalls or talks nonsense neither
// blocks nor triggers anything, and only private folders decide. Two claims in one process
// behave as two processes do: flock locks belong to the open file, not the process. Two starts
// find each other whatever their environment says, and a first that never accepts cannot hold
// the second beyond its wait.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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
using kelvaro::shell::set_runtime_root_for_testing;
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

// Where the claims look for this user's runtime folder (<root>/<uid>) while the object lives:
// by default a place that does not exist, so that the claims land in the test's own folder and
// never meet a program the user runs.
class RuntimeRoot {
 public:
  explicit RuntimeRoot(const fs::path& root = "/nonexistent/kelvaro-test") {
    set_runtime_root_for_testing(root);
  }
  ~RuntimeRoot() { set_runtime_root_for_testing("/run/user"); }
  RuntimeRoot(const RuntimeRoot&) = delete;
  RuntimeRoot& operator=(const RuntimeRoot&) = delete;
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
  const RuntimeRoot nowhere;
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
  const RuntimeRoot nowhere;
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
  const RuntimeRoot nowhere;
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

TEST(SingleInstance, OnlyAPrivateRuntimeFolderOfThisUsersIdIsUsed) {
  TempDir dir;
  const fs::path app_data = dir.path() / "app";
  const fs::path root = dir.path() / "run-user";
  const fs::path mine = root / std::to_string(::geteuid());
  fs::create_directories(mine);
  const RuntimeRoot at(root);
  const RuntimeDir none;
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
    ASSERT_EQ(::chmod(mine.c_str(), c.mode), 0);
    const std::string lock = "instance-" + std::to_string(++port) + ".lock";
    auto claim = claim_instance(port, app_data);
    ASSERT_TRUE(claim.guard) << c.name;
    EXPECT_EQ(fs::exists(mine / "kelvaro" / lock), c.used) << c.name;
    EXPECT_EQ(fs::exists(app_data / lock), !c.used) << c.name;
    if (c.used) {
      EXPECT_EQ(kelvaro::testing::mode_of(mine / "kelvaro"), 0700u);
    }
  }
  EXPECT_EQ(kelvaro::testing::mode_of(app_data), 0700u);
}

// A start from the desktop has XDG_RUNTIME_DIR, one from a terminal, su or a launcher may not;
// the second must still find the first and hand over, with or without a runtime folder.
TEST(SingleInstance, StartsWithAndWithoutXdgRuntimeDirFindEachOther) {
  TempDir dir;
  const fs::path app_data = dir.path() / "app";
  const fs::path xdg = dir.path() / "xdg";
  fs::create_directory(xdg);
  fs::permissions(xdg, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path root = dir.path() / "run-user";
  const fs::path mine = root / std::to_string(::geteuid());
  fs::create_directories(mine);
  fs::permissions(mine, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    const char* name;
    bool runtime_folder;
    bool first_has_xdg;
  } cases[] = {
      {"no runtime folder, desktop first", false, true},
      {"no runtime folder, terminal first", false, false},
      {"runtime folder, desktop first", true, true},
      {"runtime folder, terminal first", true, false},
  };
  int port = 41030;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++port;
    const RuntimeRoot at(c.runtime_folder ? root : fs::path("/nonexistent/kelvaro-test"));
    std::unique_ptr<kelvaro::shell::InstanceGuard> guard;
    {
      const RuntimeDir env(c.first_has_xdg ? std::optional(xdg) : std::nullopt);
      guard = claim_instance(port, app_data).guard;
    }
    ASSERT_TRUE(guard);
    std::atomic<int> presented{0};
    guard->serve([&] { ++presented; }, {});
    {
      const RuntimeDir env(c.first_has_xdg ? std::nullopt : std::optional(xdg));
      auto second = claim_instance(port, app_data, 5s);
      EXPECT_FALSE(second.guard);
      EXPECT_TRUE(second.presented);
    }
    EXPECT_EQ(presented.load(), 1);
    keep_until_exit(std::move(guard));
  }
}

// A first program that holds the lock but never accepts (hung, or still starting) with its
// backlog full: the second start's connection must not wait for it beyond the hand-over wait.
TEST(SingleInstance, AHandOverToAFirstThatNeverAcceptsEndsWithinItsWait) {
  const RuntimeDir none;
  const RuntimeRoot nowhere;
  TempDir dir;
  auto first = claim_instance(41040, dir.path());
  ASSERT_TRUE(first.guard);  // never serves: nothing accepts
  const fs::path socket_path = dir.path() / "instance-41040.sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
  std::vector<Fd> queued;
  for (int i = 0; i < 1000; ++i) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EAGAIN) << "the backlog should fill, not fail otherwise";
      break;
    }
    queued.push_back(std::move(fd));
  }
  ASSERT_LT(queued.size(), 1000u) << "the backlog never filled";

  auto later =
      std::async(std::launch::async, [&] { return claim_instance(41040, dir.path(), 300ms); });
  const bool ended = later.wait_for(10s) == std::future_status::ready;
  // A blocking connect would wait until the listener goes; let it go so the test can end.
  if (!ended) first.guard.reset();
  ASSERT_TRUE(ended) << "the second start waited on a first that never accepts";
  const auto claim = later.get();
  EXPECT_FALSE(claim.guard);
  EXPECT_FALSE(claim.presented);
  keep_until_exit(std::move(first.guard));
}

TEST(SingleInstance, FilesOfAnotherUserOrALinkAreRefused) {
  const RuntimeDir none;
  const RuntimeRoot nowhere;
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
