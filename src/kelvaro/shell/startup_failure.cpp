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

}  // namespace kelvaro::shell
