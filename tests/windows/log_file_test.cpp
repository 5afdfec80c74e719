// The Windows log file: a program of the GUI subsystem has no standard error, so its lines must
// reach %APPDATA%\VumoHantu\logs\kelvaro.log, rotate there within their bound, and a file that
// cannot be written must not take the other destination with it; two programs that share the
// folder (two ports) lose none of each other's lines to the rotation.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appdata_files.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/shell/log_setup.hpp"
#include "support/log_lines.hpp"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

using testing::fresh_appdata_folder;
using testing::read_file;

// Standard error (descriptor 2, which spdlog's sink writes through) sent into a file while it
// exists.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file) : _file(file) {
    std::fflush(stderr);
    _saved = _dup(2);
    const int fd = _wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IWRITE);
    EXPECT_GE(fd, 0);
    _dup2(fd, 2);
    _close(fd);
  }
  ~StderrToFile() { restore(); }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  std::string text() {
    restore();
    return read_file(_file);
  }

 private:
  void restore() {
    if (_saved < 0) return;
    std::fflush(stderr);
    _dup2(_saved, 2);
    _close(_saved);
    _saved = -1;
  }
  fs::path _file;
  int _saved = -1;
};

// Runs first (GoogleTest keeps the order of a file): configure() sets up once per process.
TEST(LogFile, LinesGoToTheFileUnderAppDataInTheProgramsFormat) {
  const fs::path dir = fresh_appdata_folder("VumoHantu");
  fs::remove(dir);  // configure() makes it
  shell::configure_logging();
  auto logger = log::get("kelvaro.app");
  logger->info("local HTTP http://127.0.0.1:{}", 17890);
  logger->warn("창 닫힘");
  log::error_with_details(*logger, spdlog::level::err, "start-up failed",
                          std::make_exception_ptr(std::runtime_error("VUMO_HANTU_PORT\r\nforged")));

  const fs::path file = dir / "logs" / "kelvaro.log";
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  // One line per event, "\n" ends (no CR added), details on their own line.
  static const std::regex shape(
      "\\d\\d:\\d\\d:\\d\\d \\[INFO\\] kelvaro\\.app: local HTTP http://127\\.0\\.0\\.1:17890\\n"
      "\\d\\d:\\d\\d:\\d\\d \\[WARNING\\] kelvaro\\.app: 창 닫힘\\n"
      "\\d\\d:\\d\\d:\\d\\d \\[ERROR\\] kelvaro\\.app: start-up failed\\n"
      "std::runtime_error: VUMO_HANTU_PORT\\\\r\\\\nforged\\n");
  const std::string text = read_file(file);
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(LogFile, RotatesAtTheSizeBoundAndKeepsFiveFiles) {
  const fs::path dir = fresh_appdata_folder("rotation");
  log::Destinations to;
  to.standard_error = false;  // 25 MiB of lines would drown the test's output
  to.file = dir / "kelvaro.log";
  log::configure_for_testing(to);
  auto logger = log::get("kelvaro.app");

  const std::string filler(16 * 1024, 'x');
  const std::size_t lines = (log::FILE_MAX_BYTES * log::FILE_COUNT) / filler.size() + 64;
  for (std::size_t i = 0; i < lines; ++i) logger->info("line {} {}", i, filler);

  // The file being written, then the older ones: kelvaro.1.log is the newest of those.
  std::vector<fs::path> files{dir / "kelvaro.log"};
  for (std::size_t n = 1; n < log::FILE_COUNT; ++n) {
    files.push_back(dir / ("kelvaro." + std::to_string(n) + ".log"));
  }
  EXPECT_FALSE(fs::exists(dir / ("kelvaro." + std::to_string(log::FILE_COUNT) + ".log")));
  long previous_first = -1;
  for (std::size_t k = 0; k < files.size(); ++k) {
    ASSERT_TRUE(fs::is_regular_file(files[k])) << files[k];
    const auto size = fs::file_size(files[k]);
    EXPECT_LE(size, log::FILE_MAX_BYTES) << files[k];
    if (k > 0) {
      EXPECT_GT(size, log::FILE_MAX_BYTES - 2 * filler.size()) << files[k];
    }
    // Whole lines only, and each older file ends just before the newer one begins.
    const std::string text = read_file(files[k]);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::smatch first;
    ASSERT_TRUE(std::regex_search(text, first, std::regex("kelvaro\\.app: line (\\d+) ")));
    const long number = std::stol(first[1]);
    if (previous_first >= 0) {
      const std::string next = "line " + std::to_string(previous_first - 1) + " ";
      EXPECT_NE(text.find(next), std::string::npos) << files[k];
    }
    previous_first = number;
  }
  EXPECT_GT(previous_first, 0);  // the first lines are gone
}

// Korean user names are common among the program's users: %APPDATA% then holds characters
// that the ANSI code page may lack, and the file must still open under its wide name.
TEST(LogFile, OpensUnderAFolderNameOutsideTheAnsiCodePage) {
  const fs::path dir = fresh_appdata_folder(L"사용자 홍길동");
  log::Destinations to;
  to.standard_error = false;
  to.file = dir / L"로그" / "kelvaro.log";
  log::configure_for_testing(to);
  log::get("kelvaro.app")->info("wide");
  EXPECT_NE(read_file(to.file).find("[INFO] kelvaro.app: wide\n"), std::string::npos);
}

// A log file that cannot be opened leaves standard error with a warning that says why; the
// lines after it still arrive there.
TEST(LogFile, UnusableFileLeavesStandardError) {
  const fs::path dir = fresh_appdata_folder("unusable");
  std::ofstream(dir / "a file") << "in the way";
  fs::create_directories(dir / "folder" / "kelvaro.log");
  const struct {
    const char* name;
    fs::path file;
  } cases[] = {
      {"its folder is a file", dir / "a file" / "logs" / "kelvaro.log"},
      {"the log file is a folder", dir / "folder" / "kelvaro.log"},
  };
  for (const auto& c : cases) {
    StderrToFile capture(dir / "stderr.txt");
    log::Destinations to;
    to.file = c.file;
    log::configure_for_testing(to);
    log::get("kelvaro.app")->info("still logging");
    const std::string text = capture.text();
    EXPECT_NE(text.find("[WARNING] kelvaro.app: log file "), std::string::npos) << c.name << text;
    EXPECT_NE(text.find("kelvaro.log not used: "), std::string::npos) << c.name << text;
    EXPECT_NE(text.find("[INFO] kelvaro.app: still logging\n"), std::string::npos)
        << c.name << text;
  }
}

// ---- two writer programs -----------------------------------------------------------------

constexpr const wchar_t* WRITER_VARIABLE = L"KELVARO_TEST_LOG_WRITER";
constexpr int WRITER_LINES = 300;
constexpr std::size_t WRITER_FILE_BYTES = 1024;  // a rotation every 20 lines or so
constexpr std::size_t WRITER_FILE_COUNT = 100;   // room for every line of both

// Started again by the test below with WRITER_VARIABLE set to "<name>|<log file>", this program
// writes its numbered lines there and ends before any test runs.
const bool writer_ran = [] {
  const wchar_t* job = _wgetenv(WRITER_VARIABLE);
  if (job == nullptr) return false;
  const std::wstring text = job;
  const std::size_t bar = text.find(L'|');
  const std::string name(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bar));
  log::Destinations to;
  to.standard_error = false;
  to.file = fs::path(text.substr(bar + 1));
  to.file_max_bytes = WRITER_FILE_BYTES;
  to.file_count = WRITER_FILE_COUNT;
  log::configure_for_testing(to);
  auto logger = log::get("kelvaro.app");
  for (int i = 0; i < WRITER_LINES; ++i) logger->info("{} line {}", name, i);
  std::_Exit(0);
}();

TEST(LogFile, TwoProgramsOnOneFolderLoseNoneOfEachOthersLines) {
  const fs::path dir = fresh_appdata_folder("two writers");
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const std::vector<std::string> names = {"first", "second"};
  std::vector<PROCESS_INFORMATION> writers;
  for (const auto& name : names) {
    const std::wstring job =
        std::wstring(name.begin(), name.end()) + L"|" + (dir / "kelvaro.log").wstring();
    SetEnvironmentVariableW(WRITER_VARIABLE, job.c_str());
    std::wstring command = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &info) != 0;
    SetEnvironmentVariableW(WRITER_VARIABLE, nullptr);
    ASSERT_TRUE(started) << GetLastError();
    writers.push_back(info);
  }
  for (const auto& info : writers) {
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
    DWORD status = 1;
    GetExitCodeProcess(info.hProcess, &status);
    EXPECT_EQ(status, 0u);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }

  // Every line of both, once each and whole, in the files kept.
  kelvaro::testing::expect_every_line_kept(
      dir, {names, WRITER_LINES, WRITER_FILE_BYTES, WRITER_FILE_COUNT});
}

}  // namespace
}  // namespace kelvaro
