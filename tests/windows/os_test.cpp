// The small OS services on Windows (os_windows.cpp).
#include "kelvaro/base/os.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "kelvaro/shell/startup_failure.hpp"
#include "support/relay_support.hpp"

namespace os = kelvaro::os;

namespace {

// The web view's loader reads its variables from the process environment of Windows itself,
// not from the C library's copy; the program's own reads go through the C library.
TEST(WindowsOs, EnvironmentVariablesReachBothTheCLibraryAndWindows) {
  os::set_environment("KELVARO_OS_TEST", "--a=1 --b");
  ASSERT_NE(std::getenv("KELVARO_OS_TEST"), nullptr);
  EXPECT_STREQ(std::getenv("KELVARO_OS_TEST"), "--a=1 --b");
  wchar_t value[64] = {};
  ASSERT_EQ(GetEnvironmentVariableW(L"KELVARO_OS_TEST", value, 64), 9u);
  EXPECT_EQ(std::wstring(value), L"--a=1 --b");
}

TEST(WindowsOs, ThreadsCarryTheirNames) {
  std::string seen;
  std::thread([&] {
    os::name_this_thread("kelvaro-named-thread");
    seen = kelvaro::testing::current_thread_name();
  }).join();
  EXPECT_EQ(seen, "kelvaro-named-thread");
}

TEST(WindowsOs, LocalTimeAndDescriptors) {
  const std::tm t = os::local_time(0);
  EXPECT_TRUE(t.tm_year == 69 || t.tm_year == 70) << t.tm_year;  // 1970 in UTC and eastward
  EXPECT_EQ(os::allow_open_descriptors(1000), 1000u);
}

// A bind refused with WSAEACCES (a port in a range Windows reserves for Hyper-V, WSL or Docker)
// is told apart from a taken port, with a message of its own that names the setting.
TEST(WindowsOs, AReservedPortIsNotATakenOne) {
  const auto sys = [](int code) { return std::error_code(code, std::system_category()); };
  struct Case {
    int code;
    bool in_use;
    bool reserved;
  };
  for (const Case c : {Case{WSAEADDRINUSE, true, false}, Case{WSAEACCES, false, true},
                       Case{WSAECONNRESET, false, false}}) {
    EXPECT_EQ(os::is_address_in_use(sys(c.code)), c.in_use) << c.code;
    EXPECT_EQ(os::is_port_reserved(sys(c.code)), c.reserved) << c.code;
  }
  const std::string message = kelvaro::shell::port_reserved_message(50123);
  for (const char* part : {"포트 50123", "Hyper-V, WSL, Docker", "VUMO_HANTU_PORT"}) {
    EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
  }
  EXPECT_NE(message, kelvaro::shell::port_taken_message(50123));
}

}  // namespace
