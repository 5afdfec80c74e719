// What a failed start-up shows: a dialog only where a person can see it and nobody asked for
// none, always the line on standard error and the failure in the log; and the words for a port
// that another program holds.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/shell/startup_failure.hpp"
#include "support/log_capture.hpp"

namespace {

using kelvaro::shell::report_failure;
using kelvaro::shell::StartupDialog;

kelvaro::config::EnvLookup env_with(std::optional<std::string> no_dialogs) {
  return [no_dialogs](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "VUMO_HANTU_NO_DIALOGS") return no_dialogs;
    return std::nullopt;
  };
}

TEST(StartupFailure, DialogOnlyWithADisplayAndWithoutTheOptOut) {
  struct Case {
    std::optional<std::string> no_dialogs;
    bool display;
    bool shown;
  } cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"1", true, false},
      {"1", false, false},        {"yes", true, false},         {"0", true, true},
      {"", true, true},
  };
  for (const auto& c : cases) {
    const std::string name = (c.no_dialogs ? "\"" + *c.no_dialogs + "\"" : "unset") +
                             (c.display ? " with display" : " without display");
    kelvaro::testing::LogCapture capture;
    std::vector<std::pair<std::string, std::string>> shown;
    int display_asked = 0;
    const StartupDialog dialog{
        [&] {
          ++display_asked;
          return c.display;
        },
        [&](const std::string& title, const std::string& message, const std::string& page) {
          shown.emplace_back(title, message);
          EXPECT_EQ(page, "") << "an ordinary failure names no page";
        }};
    const bool answer =
        report_failure(std::make_exception_ptr(std::runtime_error("포트 12345: 사용 중")), dialog,
                       env_with(c.no_dialogs));
    EXPECT_EQ(answer, c.shown) << name;
    ASSERT_EQ(shown.size(), c.shown ? 1u : 0u) << name;
    if (c.shown) {
      EXPECT_EQ(shown[0].first, kelvaro::config::WINDOW_TITLE) << name;
      EXPECT_EQ(shown[0].second, "포트 12345: 사용 중") << name;
    }
    // Opting out must not even open the display: there may be none to open.
    if (c.no_dialogs && !c.no_dialogs->empty() && *c.no_dialogs != "0") {
      EXPECT_EQ(display_asked, 0) << name;
    }
    // Logged whatever the dialog did: the log file is what support reads.
    EXPECT_NE(capture.text().find("[ERROR] kelvaro.app: start-up failed\n"
                                  "std::runtime_error: 포트 12345: 사용 중\n"),
              std::string::npos)
        << name << "\n"
        << capture.text();
  }
}

TEST(StartupFailure, PortTakenMessageNamesThePortAndTheSetting) {
  EXPECT_EQ(kelvaro::shell::port_taken_message(17890),
            "포트 17890을(를) 다른 프로그램이 사용하고 있어 시작할 수 없습니다. "
            "VUMO_HANTU_PORT 설정으로 다른 포트를 지정해 주세요.");
}

// A port the system keeps from programs is another matter than a taken one, said in words of
// its own; both name the port and the setting that changes it.
TEST(StartupFailure, ReservedPortMessageIsItsOwnAndNamesThePortAndTheSetting) {
  const std::string reserved = kelvaro::shell::port_reserved_message(80);
  EXPECT_NE(reserved, kelvaro::shell::port_taken_message(80));
  for (const char* part : {"포트 80", "VUMO_HANTU_PORT"}) {
    EXPECT_NE(reserved.find(part), std::string::npos) << part << " in " << reserved;
  }
  EXPECT_TRUE(kelvaro::os::is_port_reserved(std::make_error_code(std::errc::permission_denied)));
  EXPECT_FALSE(kelvaro::os::is_port_reserved(std::make_error_code(std::errc::address_in_use)));
}

}  // namespace
