// The window's answers to pages asking for permissions: only the app origin reaches this
// computer and the local network; other pages get nothing, however their addresses are dressed.
#include "kelvaro/window/permissions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvaro::window {
namespace {

constexpr const char* APP = "https://app.example";

TEST(Permissions, OnlyTheAppOriginReachesThisComputerAndNothingElseIsGrantedAnyone) {
  struct Case {
    bool network;
    std::string url;
    PermissionAnswer answer;
  };
  using enum PermissionAnswer;
  const Case cases[] = {
      {true, "https://app.example/index_main_v4.php?x=1#y", allow},
      {true, "https://app.example", allow},
      {true, "https://APP.Example:443/", allow},  // case and the default port do not matter
      {true, "https://user:pw@app.example/", allow},
      {false, "https://app.example/", engine_default},  // camera, clipboard: the engine's own
      {true, "http://app.example/", deny},              // another scheme
      {true, "https://app.example:8443/", deny},        // another port
      {true, "https://app.example.evil.example/", deny},
      {true, "https://evil.example/app.example", deny},
      {true, "https://app.example@evil.example/", deny},  // user information is not the host
      {true, "https://evil.example\\@app.example/", deny},
      {false, "https://evil.example/", deny},
      {true, "about:blank", deny},
      {true, "", deny},
      {true, "data:text/html,https://app.example", deny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(answer_permission(c.network, c.url, APP), c.answer);
  }
  // Without an app origin nobody is the app.
  EXPECT_EQ(answer_permission(true, "https://app.example/", ""), PermissionAnswer::deny);
}

}  // namespace
}  // namespace kelvaro::window
