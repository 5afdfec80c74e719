// The KIS real-time relay client: one background worker keeps a WebSocket connection to the
// KIS real-time endpoint open while the page wants one, hands every incoming message to the
// message callback, and reopens 3 seconds after every end or failure until it is stopped.
#pragma once

#include <memory>
#include <string>

#include "kelvaro/types.hpp"

namespace kelvaro {

class KisWsClient {
 public:
  // Connects to config::settings().KIS_WS_URL. Opens nothing until start().
  KisWsClient();
  // Connects to `url` instead (tests, benchmarks).
  explicit KisWsClient(std::string url);
  ~KisWsClient();
  KisWsClient(const KisWsClient&) = delete;
  KisWsClient& operator=(const KisWsClient&) = delete;

  void set_on_message(OnMessage cb);
  bool is_connected() const;
  void start();
  void stop();
  bool send(const std::string& text);
  bool wait_connected(double timeout = 12.0);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvaro
