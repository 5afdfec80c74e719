// The client options that both HTTPS clients read: one copy per process, set only by tests.
#include <mutex>
#include <utility>

#include "kelvaro/approval/https_client.hpp"

namespace kelvaro::approval {
namespace {

struct ClientState {
  std::mutex mutex;  // guards options; held only to copy them
  HttpsClientOptions options;
};

ClientState& client_state() {
  static ClientState s;
  return s;
}

}  // namespace

void set_client_options_for_testing(HttpsClientOptions options) {
  std::lock_guard lock(client_state().mutex);
  client_state().options = std::move(options);
}

HttpsClientOptions client_options() {
  std::lock_guard lock(client_state().mutex);
  return client_state().options;
}

}  // namespace kelvaro::approval
