// A deliberately simple HTTP client over a plain loopback socket, for tests that need to see
// (and send) exact bytes: header order, malformed requests, stalled bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvaro::testing {

struct RawResponse {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name (any case); nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> header_names() const;
};

class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& host = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // Reads one answer (head, then a body of Content-Length bytes). Throws on time-out or close.
  RawResponse read_response(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the peer closes the connection (EOF or reset) within `timeout`, with no further
  // bytes before that.
  bool closed_within(std::chrono::milliseconds timeout);
  // Half-closes the sending side.
  void shutdown_write();

 private:
  // A POSIX descriptor or a Winsock SOCKET; -1 (INVALID_SOCKET) when there is none.
  std::intptr_t _fd = -1;
  std::string _buf;
};

// One request on a fresh connection: method, path and extra header lines; a "Host" naming
// the server is added unless `headers` has one.
RawResponse http_request(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = {});

#if !defined(_WIN32)
// Sends `request` to 127.0.0.1:port from a child process that runs as `uid` (the caller must be
// root), and returns every byte the server sent back before it closed or `timeout` passed;
// nullopt when the child could not connect or become that user.
std::optional<std::string> exchange_as_user(unsigned uid, int port, const std::string& request,
                                            std::chrono::milliseconds timeout);

// A hostile crowd of another user: a child process that runs as `uid` (the caller must be root)
// keeps `count` connections to 127.0.0.1:port, each sending `opening` at once and then one
// byte of `trickle` (round and round) every `interval`; a connection the server closes is
// opened again on the next tick, so the crowd never lets go. Ends the child when destroyed.
class ForeignPeers {
 public:
  ForeignPeers(unsigned uid, int port, int count, std::string opening, std::string trickle = {},
               std::chrono::milliseconds interval = std::chrono::seconds(5));
  ~ForeignPeers();
  ForeignPeers(const ForeignPeers&) = delete;
  ForeignPeers& operator=(const ForeignPeers&) = delete;

  // Whether the child became that user and opened its first round of connections.
  bool started() const { return _started; }

 private:
  int _child = -1;
  bool _started = false;
};
#endif

}  // namespace kelvaro::testing
