// The few process and thread services the core needs from the operating system that the C++
// library does not offer portably: names for threads, local clock time, setting an environment
// variable, and room for the descriptors the local server uses (folders and files of this user
// alone are in private_files.hpp).
// One file per platform (os_linux.cpp, os_windows.cpp), so that portable code never calls the
// system directly.
//
// Threading: every function may be called from any thread; set_environment must not race with
// another thread reading the environment (the C library's rule).
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

namespace kelvaro::os {

// Names the calling thread, shown by ps, top, debuggers and crash reports, so that a busy or
// stuck thread tells what it is for. Linux keeps at most 15 characters of it. Never fails: a
// name that cannot be set leaves the thread unnamed.
void name_this_thread(const char* name);

// `t` as the local calendar time of this machine's time zone; all zeros when it cannot be
// converted.
std::tm local_time(std::time_t t);

// The value of the environment variable `name` of this process as UTF-8 text; nothing when it
// is not set. (On Windows the C library's getenv answers in the ANSI code page, which cannot
// hold every folder name a user profile may have.)
std::optional<std::string> get_environment(const char* name);

// Sets the environment variable `name` of this process to `value` (UTF-8). Throws
// std::runtime_error naming the variable when the system refuses.
void set_environment(const char* name, const std::string& value);

// Makes sure this process may hold at least `count` open descriptors at once, raising its own
// limit as far as the system allows (never lowering it). Answers the limit now in force.
// Windows sets no such small limit on sockets: there it answers `count`.
std::size_t allow_open_descriptors(std::size_t count);

// Whether `error` (from binding a listening socket) says that another socket already has the
// address: EADDRINUSE (WSAEADDRINUSE).
bool is_address_in_use(const std::error_code& error);

// Whether `error` (from binding a listening socket) says that the system keeps the port from
// this program: EACCES (Linux: a port below the unprivileged range) or WSAEACCES (Windows: a
// port in a range reserved for Hyper-V, WSL, Docker and the like; http::bind_listener turns
// the WSAEACCES of a port that another program holds for its exclusive use into WSAEADDRINUSE).
bool is_port_reserved(const std::error_code& error);

}  // namespace kelvaro::os
