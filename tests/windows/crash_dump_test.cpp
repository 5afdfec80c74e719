// A crash of the program leaves a minidump that a debugger can open, in the logs folder beside
// the log file that names it, and no more than a few of them. The program is the tests' build
// of run_kelvaro.exe, which crashes the way KELVARO_TEST_CRASH names right after start-up has
// set up logging and the dumps; it is started as a user's PC starts it.
#include <windows.h>

// dbghelp.h needs windows.h first; only its declarations of the dump's layout are used.
#include <dbghelp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appdata_files.hpp"
#include "kelvaro/shell/crash_dump.hpp"
#include "program.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvaro::testing::fresh_appdata_folder;
using kelvaro::testing::Program;
using kelvaro::testing::read_file;

namespace {

std::vector<fs::path> dumps_in(const fs::path& logs) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(logs)) {
    if (entry.path().extension() == ".dmp") found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

template <typename T>
bool read_at(const std::string& file, std::size_t offset, T& out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, file.data() + offset, sizeof(T));
  return true;
}

// Checks the dump's header and stream directory as a debugger reads them, and the exception
// it records:
// https://learn.microsoft.com/en-us/windows/win32/api/minidumpapiset/ns-minidumpapiset-minidump_header
void expect_valid_dump(const std::string& dump, DWORD expected_code) {
  MINIDUMP_HEADER header{};
  ASSERT_TRUE(read_at(dump, 0, header)) << "shorter than a header: " << dump.size() << " bytes";
  EXPECT_EQ(header.Signature, 0x504D444Du);  // "MDMP"
  EXPECT_EQ(header.Version & 0xffff, static_cast<ULONG32>(MINIDUMP_VERSION));
  std::set<ULONG32> types;
  for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
    MINIDUMP_DIRECTORY entry{};
    ASSERT_TRUE(read_at(dump, header.StreamDirectoryRva + i * sizeof entry, entry));
    ASSERT_LE(entry.Location.Rva + std::size_t{entry.Location.DataSize}, dump.size())
        << "stream " << entry.StreamType << " runs past the end";
    types.insert(entry.StreamType);
    if (entry.StreamType == ThreadListStream) {
      ULONG32 threads = 0;
      ASSERT_TRUE(read_at(dump, entry.Location.Rva, threads));
      EXPECT_GE(threads, 2u) << "the crashed thread and the writer at least";
    } else if (entry.StreamType == ModuleListStream) {
      ULONG32 modules = 0;
      ASSERT_TRUE(read_at(dump, entry.Location.Rva, modules));
      EXPECT_GE(modules, 3u) << "the exe, ntdll and kernel32 at least";
    } else if (entry.StreamType == ExceptionStream) {
      MINIDUMP_EXCEPTION_STREAM exception{};
      ASSERT_TRUE(read_at(dump, entry.Location.Rva, exception));
      EXPECT_EQ(exception.ExceptionRecord.ExceptionCode, expected_code);
      EXPECT_NE(exception.ThreadContext.DataSize, 0u) << "no context of the crashed thread";
    }
  }
  for (const ULONG32 wanted : {ThreadListStream, ModuleListStream, ExceptionStream}) {
    EXPECT_EQ(types.count(wanted), 1u) << "no stream of type " << wanted;
  }
}

struct Case {
  const wchar_t* how;
  DWORD code;  // the exception in the dump, and the program's exit status
};

TEST(CrashDump, ACrashLeavesAValidDumpNamedInTheLogAndOnlyTheNewestDumpsStay) {
  const Case cases[] = {
      {L"access", static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)},  // on the main thread
      {L"thread", static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)},  // on a thread of its own
      {L"terminate", static_cast<DWORD>(kelvaro::shell::TERMINATE_EXCEPTION_CODE)},
  };
  for (const Case& c : cases) {
    const std::string name(c.how, c.how + std::wcslen(c.how));
    SCOPED_TRACE(name);
    const fs::path appdata = fresh_appdata_folder("crash-" + name);
    const fs::path logs = appdata / "VumoHantu" / "logs";
    fs::create_directories(logs);
    // Dumps of earlier crashes, older than any new one: the oldest of them must go.
    std::set<fs::path> old;
    for (int i = 0; i < 6; ++i) {
      const fs::path earlier = logs / ("kelvaro-20200101-00000" + std::to_string(i) + "-1.dmp");
      std::FILE* f = _wfopen(earlier.c_str(), L"wb");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
      old.insert(earlier);
    }

    Program program(appdata, {{L"KELVARO_TEST_CRASH", c.how}, {L"VUMO_HANTU_NO_DIALOGS", L"1"}},
                    KELVARO_CRASH_PROBE);
    // Wine's dbghelp takes many seconds for a dump (Windows' well under one).
    const auto status = program.wait_exit(120s);
    ASSERT_TRUE(status) << "still running after the crash";
    EXPECT_EQ(*status, c.code);

    const auto dumps = dumps_in(logs);
    EXPECT_EQ(dumps.size(), kelvaro::shell::CRASH_DUMPS_KEPT);
    std::vector<fs::path> fresh;
    for (const auto& d : dumps) {
      if (old.count(d) == 0) fresh.push_back(d);
    }
    ASSERT_EQ(fresh.size(), 1u) << "one new dump";
    EXPECT_FALSE(fs::exists(logs / "kelvaro-20200101-000000-1.dmp")) << "the oldest stays";
    expect_valid_dump(read_file(fresh[0]), c.code);

    const std::string log = read_file(logs / "kelvaro.log");
    const std::string file_name = fresh[0].filename().string();
    EXPECT_NE(log.find("crash dump written: "), std::string::npos) << log;
    EXPECT_NE(log.find(file_name), std::string::npos) << "the log names " << file_name << ":\n"
                                                      << log;
    if (name == "terminate") {
      EXPECT_NE(log.find("uncaught exception: test crash"), std::string::npos) << log;
    }
  }
}

}  // namespace
