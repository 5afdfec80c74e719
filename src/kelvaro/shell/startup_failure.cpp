#include "kelvaro/shell/startup_failure.hpp"

#include <cstdio>

#include "kelvaro/base/help_page_error.hpp"
#include "kelvaro/base/log.hpp"

namespace kelvaro::shell {
namespace {

std::string reason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string help_page(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HelpPageError& e) {
    return e.page();
  } catch (...) {
    return {};
  }
}

}  // namespace

bool dialogs_wanted(const config::EnvLookup& env) {
  const auto value = env(NO_DIALOGS_VARIABLE);
  return !value || value->empty() || *value == "0";
}

bool report_failure(const std::exception_ptr& error, const StartupDialog& dialog,
                    const config::EnvLookup& env) {
  const std::string what = reason(error);
  std::fprintf(stderr, "run_kelvaro: start-up failed: %s\n", what.c_str());
  std::fflush(stderr);
  log::error_with_details(*log::get("kelvaro.app"), spdlog::level::err, "start-up failed", error);
  if (!dialogs_wanted(env) || !dialog.display_available()) return false;
  dialog.show(config::WINDOW_TITLE, what, help_page(error));
  return true;
}

std::string port_taken_message(int port) {
  const std::string p = std::to_string(port);
  return "포트 " + p + "을(를) 다른 프로그램이 사용하고 있어 시작할 수 없습니다. " +
         "VUMO_HANTU_PORT 설정으로 다른 포트를 지정해 주세요.";
}

std::string port_reserved_message(int port) {
  const std::string p = std::to_string(port);
#if defined(_WIN32)
  const std::string why = "Windows가 예약해 둔 범위(Hyper-V, WSL, Docker 등)에 있어";
#else
  const std::string why = "시스템이 관리자용으로 남겨 둔 포트여서";
#endif
  return "포트 " + p + "은(는) " + why + " 이 프로그램이 사용할 수 없습니다. " +
         "VUMO_HANTU_PORT 설정으로 다른 포트를 지정해 주세요.";
}

std::string elevated_copy_message(int port) {
  return "포트 " + std::to_string(port) +
         "의 프로그램이 관리자 권한으로 이미 실행 중이어서 그 창을 앞으로 가져올 수 " +
         "없습니다. 실행 중인 창을 사용하거나, 그 프로그램을 닫은 뒤 다시 시작해 주세요.";
}

}  // namespace kelvaro::shell
