// TEST-ONLY STAND-IN for the Windows HTTPS client while src/kelvaro/platform/
// https_client_windows.cpp has no body yet: the routes and the approval code call
// platform::post, so the test programs need the symbol to link. Every request fails as a
// transport failure would (an unreachable endpoint), which is what the tests built with it
// expect of the approval URLs they use. tests/windows/CMakeLists.txt leaves this file out as
// soon as the real client defines post().
#include "kelvaro/platform/https_client.hpp"

namespace kelvaro::platform {

void set_client_options_for_testing(HttpsClientOptions) {}

HttpResponse post(const std::string&, const std::string&,
                  const std::vector<std::pair<std::string, std::string>>&,
                  std::chrono::milliseconds) {
  throw TransportError("no HTTPS client in this test build (test-only stand-in)");
}

}  // namespace kelvaro::platform
