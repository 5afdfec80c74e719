// A WebSocket server over TLS (Boost.Beast on OpenSSL) on 127.0.0.1, port chosen by the system,
// standing in for a wss:// KIS endpoint. It presents the certificate it is given, greets each
// connection with the text message "hello", and records the text messages it receives. Runs on
// one thread of its own; every method may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelvaro::testing {

class WssTestServer {
 public:
  WssTestServer(const std::string& cert_pem, const std::string& key_pem);
  ~WssTestServer();
  WssTestServer(const WssTestServer&) = delete;
  WssTestServer& operator=(const WssTestServer&) = delete;

  int port() const;
  int opened() const;            // WebSocket upgrades completed over TLS
  int tls_failed() const;        // TLS handshakes that failed (the client refused us, say)
  std::string last_sni() const;  // the server name that the latest client sent ("" when none)
  std::vector<std::string> received() const;
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_tls_failed(int count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace kelvaro::testing
