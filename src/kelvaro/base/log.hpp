// One logging set-up for the whole process: INFO threshold, lines of the form
// "HH:MM:SS [LEVEL] kelvaro.module: message" on standard error and in a rotating log file
// `logs/kelvaro.log` in the app-data folder: a Windows program of the GUI subsystem has no
// standard error, and a Linux program started from the desktop's menu has one nobody reads, so
// the file is what support asks for.
//
// Threading: configure() and the *_for_testing functions must not race with other threads'
// logging; get() and logging itself may be called from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace kelvaro::log {

// The log file rotates when a line would take it past FILE_MAX_BYTES, and FILE_COUNT files are
// kept, the one being written included (kelvaro.log, kelvaro.1.log ... kelvaro.4.log, oldest
// last): 25 MiB at most, which holds weeks of this program's lines (a few hundred a day, most
// under 200 bytes) while staying small on the user's disk.
//
// Every program of the user writes the same files, whatever its port (a user may run one per
// port, and a second start logs before it hands over to the first): each line is written, and
// each rotation made, under a lock that all of them share (the lock file `kelvaro.log.lock`
// beside the log), and the file is opened for each line, so that no program goes on writing
// into a file that another has rotated away and later deleted. One file per port was the other
// way; support then would have to ask for several files, and the second start of a port would
// still share its first's.
inline constexpr std::size_t FILE_MAX_BYTES = 5 * 1024 * 1024;
inline constexpr std::size_t FILE_COUNT = 5;

// Where the lines go.
struct Destinations {
  bool standard_error = true;
  // The rotating log file; none when empty. Its folder is made when missing and kept private
  // (os::make_private_dir), and every file of the rotation, and the lock file, is one of this
  // user alone (POSIX mode 0600, a symbolic link in its place refused).
  // A file that cannot be opened leaves the other destinations, with one WARNING line there
  // saying why.
  std::filesystem::path file;
  std::size_t file_max_bytes = FILE_MAX_BYTES;
  std::size_t file_count = FILE_COUNT;
};

// Configures logging once; later calls change nothing. The lines go to standard error and to
// `logs/kelvaro.log` in the app-data folder that `app_data_dir` finds (which may throw; it makes
// the folder private if missing). A destination that cannot be used is left out, with a WARNING
// line in the others: it never stops the program. Safe before any logger is used; loggers made
// before it are moved over. The program's own set-up, from the settings, is
// shell::configure_logging (shell/log_setup.hpp).
void configure(const std::function<std::filesystem::path()>& app_data_dir);

// Sends every logger to `destinations` from now on, whatever was configured before (tests of
// the log file use it). Keeps the line format.
void configure_for_testing(const Destinations& destinations);

// The logger of one module ("kelvaro.app", "kelvaro.http_api", "kelvaro.approval",
// "kelvaro.kis_ws"). Loggers share the one sink set up by configure().
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Text from outside (a peer's message, a close reason, a request line) as it may appear in a
// log line: every control character that could end the line or forge another one is shown
// escaped: CR, LF and tab as \r \n \t, the other C0 controls and DEL as \x1b, the C1 controls
// and U+2028, U+2029 as \u0085, \u2028. Other valid UTF-8 stays as it is; ill-formed sequences
// become U+FFFD.
std::string printable(std::string_view text);

// Logs `message` with the details of the exception currently being handled (or of `error`) on
// the following lines, the way a failure is reported in this program. The exception's text is
// logged printable(): it often quotes what a peer sent.
void error_with_details(spdlog::logger& logger, spdlog::level::level_enum level,
                        std::string_view message, const std::exception_ptr& error);

// Routes every logger to another sink (tests capture lines this way). Keeps the line format.
void set_sink_for_testing(std::shared_ptr<spdlog::sinks::sink> sink);

// ---- the platform's part of the log file (log_linux.cpp, log_windows.cpp) -------------------
namespace file {

// An exclusive lock that every process of the user takes on the file at `path` (made a private
// file when missing; a link refused), from lock() to unlock(). Threads of one process are
// ordered by the sink's own mutex first. The constructor throws std::runtime_error.
class ProcessLock {
 public:
  explicit ProcessLock(const std::filesystem::path& path);
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  // A lock the file system cannot give (some network shares) is not waited for: the line is
  // written all the same.
  void lock();
  void unlock();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Appends `bytes` at the end of the file at `path`, a regular file of this user alone (created
// so when missing; a link in its place is refused and never followed). Throws
// std::runtime_error.
void append(const std::filesystem::path& path, std::string_view bytes);

}  // namespace file

}  // namespace kelvaro::log
