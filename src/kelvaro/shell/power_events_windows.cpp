#include <windows.h>

#include <memory>
#include <utility>

#include "kelvaro/base/log.hpp"
#include "kelvaro/shell/power_events.hpp"

namespace kelvaro::shell {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("kelvaro.app");
  return l;
}

// DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS of the Windows SDK (powrprof.h), which mingw-w64 lacks:
// RegisterSuspendResumeNotification with DEVICE_NOTIFY_CALLBACK takes one in place of a window,
// and calls the routine on a thread of the system's.
// https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-registersuspendresumenotification
// https://learn.microsoft.com/en-us/windows/win32/api/powrprof/ns-powrprof-device_notify_subscribe_parameters
using NotifyRoutine = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
struct NotifyParameters {
  NotifyRoutine callback;
  PVOID context;
};
constexpr DWORD NOTIFY_CALLBACK = 2;  // DEVICE_NOTIFY_CALLBACK

ULONG CALLBACK on_power(PVOID context, ULONG type, PVOID) {
  // PBT_APMRESUMEAUTOMATIC comes on every wake-up; PBT_APMRESUMESUSPEND only when a user is
  // there as well, after it.
  // https://learn.microsoft.com/en-us/windows/win32/power/pbt-apmresumeautomatic
  if (type == PBT_APMRESUMEAUTOMATIC) {
    logger()->info("the system woke from sleep");
    (*static_cast<std::function<void()>*>(context))();
  }
  return 0;
}

}  // namespace

bool watch_resume(std::function<void()> on_resumed) {
  // Kept for the life of the process, as the registration is.
  auto* callback = new std::function<void()>(std::move(on_resumed));
  auto* parameters = new NotifyParameters{on_power, callback};
  if (::RegisterSuspendResumeNotification(parameters, NOTIFY_CALLBACK) == nullptr) {
    logger()->info(
        "no suspend/resume notification (error {}): waking from sleep is noticed by "
        "the relay alone",
        ::GetLastError());
    return false;
  }
  return true;
}

}  // namespace kelvaro::shell
