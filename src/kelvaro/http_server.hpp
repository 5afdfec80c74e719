// The HTTP/1.1 server layer under the local HTTP API: one thread accepts, one thread serves
// each connection, requests of one connection run one after another. It parses request heads
// itself, answers malformed requests and unsupported methods, and hands GET, POST and OPTIONS
// to a RequestHandler made for each connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::http {

// A request head larger than this is refused (431) and the connection closed: real heads of
// the page's requests are well under 2 KiB, and the head is buffered whole before parsing.
inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
// More header lines than this are refused (431) the same way.
inline constexpr std::size_t MAX_HEADER_LINES = 100;
// Bodies are read whole into memory; the largest legitimate body is a relayed message, which
// the relay's own message limit bounds at 8 MiB. A larger declared body is refused (413)
// before any of it is read.
inline constexpr std::size_t MAX_BODY_BYTES = 8 * 1024 * 1024;
// A persistent connection with no request for this long is closed.
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{60'000};
// A head or body that makes no progress for this long ends the connection.
inline constexpr std::chrono::milliseconds STALL_TIMEOUT{20'000};
// Connections served at once; more are closed at accept. Each costs a thread, and the page
// needs a handful.
inline constexpr std::size_t MAX_CONNECTIONS = 256;

struct Header {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1", "HTTP/1.0"
  std::vector<Header> headers;
  std::string request_line;

  // The first header of that name, compared without regard to ASCII case.
  const std::string* find(std::string_view name) const;
};

enum class ParseStatus { complete, incomplete, bad_request, too_large };

struct ParseResult {
  ParseStatus status = ParseStatus::incomplete;
  std::size_t head_bytes = 0;  // bytes of the head including its blank line, when complete
  std::string error;           // what was wrong, for bad_request / too_large
};

// Parses the request head at the start of `buffer` (request line, header lines, blank line;
// lines end in CRLF or LF). Absolute-form targets are kept as sent.
ParseResult parse_request_head(std::string_view buffer, RequestHead& out);

// The reason phrase of an HTTP status code (RFC 9110).
std::string_view reason_phrase(int status);

// IMF-fixdate of the current time, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date();

// A failure on the connection itself (peer gone, time-out): the connection ends.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Connection;

// One request on a connection, as the handler sees it.
class Exchange {
 public:
  Exchange(Connection& conn, RequestHead head, std::string client_ip);

  const RequestHead& head() const { return head_; }
  const std::string& client_ip() const { return client_ip_; }

  // Reads exactly `n` body bytes, waiting for them. Throws ConnectionError when the peer
  // stalls or goes away, and std::length_error above MAX_BODY_BYTES.
  std::string read_body(std::size_t n);
  std::size_t body_bytes_read() const { return body_read_; }

  // "HTTP/1.1 <code> <reason>\r\nServer: ...\r\nDate: ...\r\n"; writes the request-log line.
  std::string status_line(int status, std::size_t body_size);
  // Writes one whole answer in one write. Throws ConnectionError when it cannot be written.
  void write(std::string_view bytes);
  // True once any byte of an answer has gone out: no second answer may follow.
  bool answered() const { return answered_; }
  // Ends the connection after this answer.
  void close_after() { close_after_ = true; }
  bool closing() const { return close_after_; }

 private:
  Connection& conn_;
  RequestHead head_;
  std::string client_ip_;
  std::size_t body_read_ = 0;
  bool answered_ = false;
  bool close_after_ = false;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual void do_OPTIONS(Exchange& ex) = 0;
  virtual void do_GET(Exchange& ex) = 0;
  virtual void do_POST(Exchange& ex) = 0;
  // One line of the request log: the layer's text about an answer or a protocol error.
  virtual void log_message(const std::string& client_ip, const std::string& text) = 0;
};

// One handler per connection; it may keep per-request state.
using HandlerFactory = std::function<std::unique_ptr<RequestHandler>()>;

struct ServerOptions {
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  std::chrono::milliseconds stall_timeout = STALL_TIMEOUT;
  std::size_t max_connections = MAX_CONNECTIONS;
};

class Server {
 public:
  // Binds and listens on host:port (port 0 picks a free port). Throws std::system_error.
  Server(const std::string& host, int port, HandlerFactory factory, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }

  // The accept loop; returns only after shutdown().
  void serve_forever();
  // Stops accepting, ends every open connection and waits for their threads. The program never
  // calls it (the server lives as long as the process); tests and benchmarks do.
  void shutdown();

 private:
  friend class Connection;
  void serve_connection(int fd, std::string client_ip);
  void note_refused();

  std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;
  HandlerFactory factory_;
  ServerOptions options_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards the fields below
  std::set<int> open_fds_;
  std::size_t live_threads_ = 0;
  std::chrono::steady_clock::time_point last_refusal_log_{};
  std::condition_variable threads_done_;
  bool serving_ = false;
};

// Names the calling thread (shown by ps, top and debuggers); at most 15 characters.
void name_this_thread(const char* name);

}  // namespace kelvaro::http
