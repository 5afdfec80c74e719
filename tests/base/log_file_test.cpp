// The log file on Linux, as another local user and a clumsy or hostile neighbour would meet it:
// the lines of every file of the rotation are the user's alone (mode 0600 whatever the umask),
// the folder is 0700, and a symbolic link in the place of the file or the folder does not lead
// the lines elsewhere. Two programs that share the folder (two ports) lose none of each other's
// lines to the rotation.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "kelvaro/base/log.hpp"
#include "support/log_lines.hpp"
#include "support/private_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvaro::testing::can_act_as_other_user;
using kelvaro::testing::mode_of;
using kelvaro::testing::OTHER_GID;
using kelvaro::testing::OTHER_UID;
using kelvaro::testing::TempDir;
using kelvaro::testing::Umask;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends the loggers to a file of `max_bytes` in `folder` while it exists; standard error alone
// afterwards, as the other unit tests expect.
class FileLog {
 public:
  FileLog(const fs::path& file, std::size_t max_bytes = kelvaro::log::FILE_MAX_BYTES) {
    kelvaro::log::Destinations to;
    to.standard_error = false;
    to.file = file;
    to.file_max_bytes = max_bytes;
    to.file_count = 3;
    kelvaro::log::configure_for_testing(to);
  }
  ~FileLog() { kelvaro::log::configure_for_testing({}); }
};

// ---- two writer programs -----------------------------------------------------------------

constexpr const char* WRITER_VARIABLE = "KELVARO_TEST_LOG_WRITER";
constexpr int WRITER_LINES = 600;
constexpr std::size_t WRITER_FILE_BYTES = 1024;  // a rotation every 20 lines or so
constexpr std::size_t WRITER_FILE_COUNT = 200;   // room for every line of both

// Started again by the test below with WRITER_VARIABLE set to "<name>:<log file>", this program
// writes its numbered lines there and ends before any test runs.
const bool writer_ran = [] {
  const char* job = std::getenv(WRITER_VARIABLE);
  if (job == nullptr) return false;
  const std::string text = job;
  const std::size_t colon = text.find(':');
  kelvaro::log::Destinations to;
  to.standard_error = false;
  to.file = text.substr(colon + 1);
  to.file_max_bytes = WRITER_FILE_BYTES;
  to.file_count = WRITER_FILE_COUNT;
  kelvaro::log::configure_for_testing(to);
  auto logger = kelvaro::log::get("kelvaro.app");
  for (int i = 0; i < WRITER_LINES; ++i) logger->info("{} line {}", text.substr(0, colon), i);
  std::_Exit(0);
}();

TEST(LogFileLinux, TwoProgramsOnOneFolderLoseNoneOfEachOthersLines) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const std::vector<std::string> names = {"first", "second"};
  std::vector<pid_t> writers;
  for (const auto& name : names) {
    const std::string job =
        std::string(WRITER_VARIABLE) + "=" + name + ":" + (logs / "kelvaro.log").string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(job.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    writers.push_back(pid);
  }
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Every line of both, once each and whole, in the files kept.
  kelvaro::testing::expect_every_line_kept(
      logs, {names, WRITER_LINES, WRITER_FILE_BYTES, WRITER_FILE_COUNT});
}

TEST(LogFileLinux, EveryFileOfTheRotationIsPrivateUnderAnOpenUmask) {
  TempDir dir;
  const fs::path logs = dir.path() / "VumoHantu" / "logs";
  const Umask open_umask(0);  // what a careless session might start the program with
  {
    FileLog log(logs / "kelvaro.log", 1024);
    auto logger = kelvaro::log::get("kelvaro.app");
    for (int i = 0; i < 60; ++i) logger->info("line {} {}", i, std::string(80, 'x'));
  }
  EXPECT_EQ(mode_of(logs), 0700u);
  for (const char* name : {"kelvaro.log", "kelvaro.1.log", "kelvaro.2.log"}) {
    ASSERT_TRUE(fs::is_regular_file(logs / name)) << name;
    EXPECT_EQ(mode_of(logs / name), 0600u) << name;
  }
  EXPECT_FALSE(fs::exists(logs / "kelvaro.3.log"));
  // The program's line format, one line per event.
  static const std::regex line(R"(\d\d:\d\d:\d\d \[INFO\] kelvaro\.app: line 59 x{80}\n)");
  EXPECT_TRUE(std::regex_search(read_file(logs / "kelvaro.log"), line))
      << read_file(logs / "kelvaro.log");
}

TEST(LogFileLinux, WiderModesLeftByAnEarlierRunAreTightened) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directory(logs);
  fs::permissions(logs, fs::perms(0755));
  std::ofstream(logs / "kelvaro.log") << "an earlier line\n";
  fs::permissions(logs / "kelvaro.log", fs::perms(0644));
  {
    FileLog log(logs / "kelvaro.log");
    kelvaro::log::get("kelvaro.app")->info("after");
  }
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "kelvaro.log"), 0600u);
  const std::string text = read_file(logs / "kelvaro.log");
  EXPECT_TRUE(text.starts_with("an earlier line\n")) << text;  // appended, not replaced
  EXPECT_NE(text.find("kelvaro.app: after"), std::string::npos) << text;
}

TEST(LogFileLinux, APlantedLinkIsNotFollowed) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directory(logs);
  const fs::path target = dir.path() / "someone-elses-file";
  std::ofstream(target) << "theirs\n";
  fs::create_symlink(target, logs / "kelvaro.log");
  {
    FileLog log(logs / "kelvaro.log");
    kelvaro::log::get("kelvaro.app")->info("secret-ish line");
  }
  EXPECT_EQ(read_file(target), "theirs\n");
  EXPECT_TRUE(fs::is_symlink(logs / "kelvaro.log"));
}

TEST(LogFileLinux, AFolderLinkOfAnotherUserIsNotFollowed) {
  if (!can_act_as_other_user()) GTEST_SKIP() << "giving a link to another user needs root";
  TempDir dir;
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  fs::create_directory_symlink(theirs, dir.path() / "logs");
  ASSERT_EQ(::lchown((dir.path() / "logs").c_str(), OTHER_UID, OTHER_GID), 0);
  {
    FileLog log(dir.path() / "logs" / "kelvaro.log");
    kelvaro::log::get("kelvaro.app")->info("line");
  }
  EXPECT_TRUE(fs::is_empty(theirs));
}

}  // namespace
