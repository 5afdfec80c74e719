// What a crash of the Windows program leaves behind for support: a minidump in the logs folder
// (`kelvaro-<yyyymmdd>-<hhmmss>-<pid>.dmp`, the newest CRASH_DUMPS_KEPT kept) and one log line
// naming it. A crash is an exception nothing handles (an access violation, a stack overflow)
// or std::terminate (an exception that leaves a thread). The dump holds the threads' stacks
// and the module list, no heap: enough for a stack trace with run_kelvaro.debug, the debug
// information the build keeps beside the exe. Linux leaves core dumps to the system.
//
// Threading: install_crash_dumps once, early on the main thread, after logging is configured.
// The dump is written by a thread of its own, started then, so that a crash on a thread whose
// stack is exhausted still gets one.
#pragma once

#include <cstddef>
#include <filesystem>

namespace kelvaro::shell {

inline constexpr std::size_t CRASH_DUMPS_KEPT = 5;

// The exception code that a dump written for std::terminate carries ("KT" in its low bytes);
// the dump's exception context is where std::terminate was called.
inline constexpr unsigned long TERMINATE_EXCEPTION_CODE = 0xE0004B54UL;

// From now on a crash writes a dump into `logs_dir` (created when missing), logs
// "crash dump written: <path>" and ends the process.
void install_crash_dumps(const std::filesystem::path& logs_dir);

}  // namespace kelvaro::shell
