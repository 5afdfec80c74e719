// A small HTTPS (or plain HTTP) server on loopback that stands in for an outside service: it
// answers every request with a scripted status and body, can stall before answering (time-out
// tests), and records each request it read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvaro::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Wait this long before answering; the wait ends early when the server stops.
  std::chrono::milliseconds stall{0};
  // Further header lines of the answer.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name (any case).
  std::optional<std::string> header(const std::string& name) const;
};

class HttpsTestServer {
 public:
  enum class Scheme { https, http };
  using Script = std::function<ScriptedReply(const RecordedRequest&)>;

  // Listens on host:0. https serves the shared test CA's server certificate, which names
  // 127.0.0.1 and localhost only.
  explicit HttpsTestServer(Scheme scheme = Scheme::https, const std::string& host = "127.0.0.1");
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return _port; }
  // "https://host:port" (no trailing "/").
  std::string origin() const;
  // origin() + path.
  std::string url(const std::string& path) const;

  // Every request from now on gets this answer.
  void reply_with(ScriptedReply reply);
  // Every request from now on gets what the script makes of it.
  void reply_with(Script script);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  // Stops accepting, ends open connections and stalls, and waits for every thread.
  void stop();

 private:
  struct Impl;
  Scheme _scheme;
  std::string _host;
  int _port = 0;
  std::unique_ptr<Impl> _impl;
};

}  // namespace kelvaro::testing
