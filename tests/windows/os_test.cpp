// The small OS services on Windows (os_windows.cpp).
#include "kelvaro/base/os.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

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

}  // namespace
