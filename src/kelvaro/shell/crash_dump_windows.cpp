#include <windows.h>

// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "kelvaro/base/log.hpp"
#include "kelvaro/base/utf16_windows.hpp"
#include "kelvaro/shell/crash_dump.hpp"

namespace kelvaro::shell {
namespace {

// MiniDumpWriteDump, from dbghelp.dll (every Windows has it in System32):
// https://learn.microsoft.com/en-us/windows/win32/api/minidumpapiset/nf-minidumpapiset-minidumpwritedump
// It is called from a thread other than the crashing one, as that page advises, since the
// crashing thread's state (its stack above all) may be unusable.
using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                          PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION,
                                          PMINIDUMP_CALLBACK_INFORMATION);

// Stacks, thread and module lists; no heap, which holds the user's credentials while they are
// in use.
constexpr auto DUMP_TYPE = static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo |
                                                      MiniDumpWithUnloadedModules);
// How long a crashing thread waits for the dump and its log line before the process ends: a
// logger that the crash left locked must not keep a dead program on the screen for ever. A
// dump takes well under a second on Windows; under Wine, whose dbghelp reads its own modules'
// debug information first, up to about 20 s.
constexpr DWORD WRITE_WAIT_MS = 60000;

struct State {
  std::wstring dir;
  MiniDumpWriteDumpFn write = nullptr;
  HANDLE request = nullptr;  // set by the crashing thread
  HANDLE done = nullptr;     // set by the writer
  std::atomic<bool> crashing{false};
  EXCEPTION_POINTERS* pointers = nullptr;
  DWORD thread_id = 0;
  char what[512] = {};  // for the log line: what crashed (no allocation in a crashed process)
};

State& state() {
  static State s;
  return s;
}

std::wstring dump_name() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  wchar_t name[64];
  std::swprintf(name, sizeof name / sizeof name[0], L"kelvaro-%04u%02u%02u-%02u%02u%02u-%lu.dmp",
                t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                static_cast<unsigned long>(GetCurrentProcessId()));
  return name;
}

// Deletes the oldest dumps beyond CRASH_DUMPS_KEPT; their names sort as their times do.
void prune(const std::wstring& dir) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE find = FindFirstFileW((dir + L"\\kelvaro-*.dmp").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      names.emplace_back(found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  if (names.size() <= CRASH_DUMPS_KEPT) return;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + CRASH_DUMPS_KEPT < names.size(); ++i) {
    DeleteFileW((dir + L"\\" + names[i]).c_str());
  }
}

void write_dump() {
  State& s = state();
  const std::wstring path = s.dir + L"\\" + dump_name();
  CreateDirectoryW(s.dir.c_str(), nullptr);  // normally there: the log file is in it
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  bool written = false;
  if (file != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION exception{s.thread_id, s.pointers, FALSE};
    written = s.write(GetCurrentProcess(), GetCurrentProcessId(), file, DUMP_TYPE,
                      s.pointers != nullptr ? &exception : nullptr, nullptr, nullptr) != FALSE;
    CloseHandle(file);
    if (!written) DeleteFileW(path.c_str());
  }
  prune(s.dir);
  // The log may be what crashed; the dump is on disk before it is asked.
  const auto logger = log::get("kelvaro.crash");
  if (written) {
    logger->critical("the program crashed ({}); crash dump written: {}", s.what,
                     log::printable(os::utf8(path)));
  } else {
    logger->critical("the program crashed ({}); no crash dump could be written to {}", s.what,
                     log::printable(os::utf8(s.dir)));
  }
  logger->flush();
}

DWORD WINAPI writer_thread(void*) {
  State& s = state();
  WaitForSingleObject(s.request, INFINITE);
  try {
    write_dump();
  } catch (...) {
    // Nothing more can be done for a crashed process.
  }
  SetEvent(s.done);
  return 0;
}

// Hands the crash to the writer and waits for it. Only the first crash is written; a second
// thread crashing meanwhile waits as well, so that the process does not end under the writer.
void dump_crash(EXCEPTION_POINTERS* pointers, const char* what) {
  State& s = state();
  if (!s.crashing.exchange(true)) {
    s.pointers = pointers;
    s.thread_id = GetCurrentThreadId();
    std::snprintf(s.what, sizeof s.what, "%s", what);
    SetEvent(s.request);
  }
  WaitForSingleObject(s.done, WRITE_WAIT_MS);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
  char what[64];
  std::snprintf(what, sizeof what, "exception 0x%08lx",
                static_cast<unsigned long>(pointers->ExceptionRecord->ExceptionCode));
  dump_crash(pointers, what);
  return EXCEPTION_EXECUTE_HANDLER;  // the process ends with the exception's code
}

// std::terminate: no exception of the system's, so one is made up where terminate was called.
[[noreturn]] void on_terminate() {
  std::string what = "std::terminate";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what += ": uncaught exception: " + log::printable(e.what());
    } catch (...) {
      what += ": uncaught exception";
    }
  }
  CONTEXT context{};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = TERMINATE_EXCEPTION_CODE;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers{&record, &context};
  dump_crash(&pointers, what.c_str());
  TerminateProcess(GetCurrentProcess(), TERMINATE_EXCEPTION_CODE);
  for (;;) Sleep(INFINITE);
}

}  // namespace

void install_crash_dumps(const std::filesystem::path& logs_dir) {
  State& s = state();
  if (s.write != nullptr) return;
  // Loaded now: a crashed process may be unable to load a library.
  const HMODULE dbghelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dbghelp == nullptr) {
    log::get("kelvaro.crash")
        ->warn("crash dumps off: dbghelp.dll not loaded (error {})", GetLastError());
    return;
  }
  const auto write = reinterpret_cast<MiniDumpWriteDumpFn>(
      reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  s.request = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (write == nullptr || s.request == nullptr || s.done == nullptr) {
    log::get("kelvaro.crash")->warn("crash dumps off: MiniDumpWriteDump not available");
    return;
  }
  // The dump needs no symbols: dbghelp is not to load any while writing it (Wine's does
  // unless told, which makes a dump take many seconds there).
  using SymSetOptionsFn = DWORD(WINAPI*)(DWORD);
  if (const auto set_options = reinterpret_cast<SymSetOptionsFn>(
          reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymSetOptions")))) {
    set_options(SYMOPT_DEFERRED_LOADS | SYMOPT_NO_PROMPTS);
  }
  s.dir = logs_dir.wstring();
  // Its own stack, large enough for dbghelp and the logger whatever the crashed thread had.
  const HANDLE thread = CreateThread(nullptr, 256 * 1024, writer_thread, nullptr, 0, nullptr);
  if (thread == nullptr) {
    log::get("kelvaro.crash")
        ->warn("crash dumps off: no thread to write them (error {})", GetLastError());
    return;
  }
  CloseHandle(thread);
  s.write = write;
  SetUnhandledExceptionFilter(on_unhandled_exception);
  std::set_terminate(on_terminate);
}

}  // namespace kelvaro::shell
