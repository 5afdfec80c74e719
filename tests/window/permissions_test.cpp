// The window's answers to pages asking for permissions: only the app origin reaches this
// computer and the local network, and only its downloads are saved; other pages get nothing,
// however their addresses are dressed.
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

TEST(Permissions, OnlyTheAppOriginsDownloadsAreSaved) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.example/export/orders.csv", true},
      {"https://APP.example:443/x?y#z", true},
      {"blob:https://app.example/5b1f0c8e-2d1a-4c39-9d55-0f1e7a3c2b11", true},  // the page made it
      {"https://evil.example/invoice.pdf", false},
      {"http://app.example/orders.csv", false},
      {"https://app.example:8443/orders.csv", false},
      {"https://app.example.evil.example/orders.csv", false},
      {"https://app.example@evil.example/orders.csv", false},
      {"blob:https://evil.example/5b1f0c8e", false},
      {"blob:null/5b1f0c8e", false},
      {"data:application/octet-stream,https://app.example", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(download_allowed(c.url, APP), c.allowed);
  }
  EXPECT_FALSE(download_allowed("https://app.example/orders.csv", ""));
}

}  // namespace
}  // namespace kelvaro::window
