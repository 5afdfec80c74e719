// The claim of the program's place on Windows, in one process: a named mutex behaves the same
// whichever process opens it a second time, and a message sent to a window of the calling
// thread is delivered at once, so a second claim here walks the very road a second start
// does: the mutex found taken, the first's hidden window found by its port, the request taken.
#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "kelvaro/shell/single_instance.hpp"

namespace {

using kelvaro::shell::claim_instance;
using namespace std::chrono_literals;

TEST(SingleInstanceWindows, ALaterClaimHandsOverToTheFirstOfItsPort) {
  const std::filesystem::path unused;
  auto first = claim_instance(42001, unused);
  ASSERT_TRUE(first.guard);

  // The first has no window yet: the later claim looks for a while, then ends all the same.
  auto early = claim_instance(42001, unused, 200ms);
  EXPECT_FALSE(early.guard);
  EXPECT_FALSE(early.presented);

  int presented = 0;
  first.guard->serve([&] { ++presented; }, {});
  for (int i = 1; i <= 2; ++i) {
    auto later = claim_instance(42001, unused, 5s);
    EXPECT_FALSE(later.guard);
    EXPECT_TRUE(later.presented);
    EXPECT_EQ(presented, i);
  }
  // Another port is another program's place, with a window of its own.
  auto other = claim_instance(42002, unused);
  ASSERT_TRUE(other.guard);
  int other_presented = 0;
  other.guard->serve([&] { ++other_presented; }, {});
  EXPECT_TRUE(claim_instance(42002, unused, 5s).presented);
  EXPECT_EQ(other_presented, 1);
  EXPECT_EQ(presented, 2);
}

TEST(SingleInstanceWindows, TheMutexGoesWithItsHolder) {
  const std::filesystem::path unused;
  {
    auto first = claim_instance(42003, unused);
    ASSERT_TRUE(first.guard);
    first.guard->serve([] {}, {});
  }
  // Released (as a process's handles are when it ends, crashed or not): the next claim is a
  // first again, and the old window is gone with its guard.
  auto next = claim_instance(42003, unused);
  EXPECT_TRUE(next.guard);
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, L"VumoHantu.Instance", L"42003"), nullptr);
}

// A copy started as administrator owns a mutex that an ordinary start may not open at all
// (CreateMutexW fails with access denied): that is a running program, never a failed start.
// Here the running copy's mutex gets a DACL that admits nobody, as an elevated token's default
// one admits nobody but administrators.
void deny_everyone(int port) {
  const std::wstring name = L"Local\\VumoHantu.Instance." + std::to_wstring(port);
  HANDLE mutex = OpenMutexW(WRITE_DAC, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr) << GetLastError();
  PSECURITY_DESCRIPTOR nobody = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", SDDL_REVISION_1, &nobody,
                                                                   nullptr));
  EXPECT_TRUE(SetKernelObjectSecurity(mutex, DACL_SECURITY_INFORMATION, nobody));
  LocalFree(nobody);
  CloseHandle(mutex);
  // What a later start meets: its CreateMutexW asks for full access and is refused.
  ASSERT_EQ(CreateMutexW(nullptr, TRUE, name.c_str()), nullptr);
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(SingleInstanceWindows, AProgramWithRightsThisOneLacksIsStillARunningProgram) {
  const std::filesystem::path unused;
  auto first = claim_instance(42004, unused);
  ASSERT_TRUE(first.guard);
  deny_everyone(42004);

  // Not presenting yet: found running all the same, and said so.
  auto early = claim_instance(42004, unused, 200ms);
  EXPECT_FALSE(early.guard);
  EXPECT_TRUE(early.other_rights);
  EXPECT_FALSE(early.presented);

  int presented = 0;
  first.guard->serve([&] { ++presented; }, [] {});
  auto later = claim_instance(42004, unused, 5s);
  EXPECT_FALSE(later.guard);
  EXPECT_TRUE(later.other_rights);
  EXPECT_TRUE(later.presented);
  EXPECT_EQ(presented, 1);
}

// The installer's road: every instance window found by its class alone (any port), WM_CLOSE
// sent, and the program asked to close its window; the instance window stays until the
// process ends, so that the installer can wait for it to go.
TEST(SingleInstanceWindows, WmCloseToTheInstanceWindowAsksTheProgramToEnd) {
  const std::filesystem::path unused;
  auto first = claim_instance(42004, unused);
  auto second = claim_instance(42005, unused);
  ASSERT_TRUE(first.guard && second.guard);
  int presented = 0;
  int closed = 0;
  first.guard->serve([&] { ++presented; }, [&] { ++closed; });
  second.guard->serve([&] { ++presented; }, [&] { ++closed; });

  int found = 0;
  HWND after = nullptr;
  while ((after = FindWindowExW(HWND_MESSAGE, after, kelvaro::shell::INSTANCE_WINDOW_CLASS,
                                nullptr)) != nullptr) {
    ++found;
    DWORD_PTR answer = 1;
    ASSERT_NE(SendMessageTimeoutW(after, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 2000, &answer), 0);
    EXPECT_EQ(answer, 0u);
  }
  EXPECT_EQ(found, 2);
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(presented, 0);
  EXPECT_NE(FindWindowExW(HWND_MESSAGE, nullptr, kelvaro::shell::INSTANCE_WINDOW_CLASS, L"42004"),
            nullptr);
}

}  // namespace
