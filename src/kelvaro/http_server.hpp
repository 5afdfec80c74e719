// The HTTP/1.1 server layer under the local HTTP API: one thread accepts, one thread serves
// each connection, requests of one connection run one after another. It parses request heads
// itself, answers malformed requests and unsupported methods, and hands GET, POST and OPTIONS
// to a RequestHandler made for each connection.
//
// Threading: the accept loop runs on the thread that calls serve_forever(); each connection, its
// handler and its Exchanges live on that connection's own thread. The only state connections
// share is the Server's: the set of open sockets, the body budget and the log throttles, all
// under its mutex. shutdown() may be called from any thread.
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

#include "kelvaro/platform/peer_user.hpp"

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
// Bodies being read or handled at once hold at most this many bytes between them: each body is
// read whole, then copied and parsed, which multiplies its size (eight concurrent largest bodies
// once took gigabytes). Two largest bodies fit. A body that does not fit is refused with 503 at
// once rather than made to wait: waiting would hold its connection, its thread and the bytes it
// keeps sending, and no request of the page comes near this size (see SMALL_BODY_BYTES), so
// only bulk senders meet the refusal, and they can try again.
inline constexpr std::size_t BODY_BUDGET_BYTES = 2 * MAX_BODY_BYTES;
// Bodies up to this size take nothing from the budget: the page's own requests are far smaller,
// so a peer that spends the budget on large bodies cannot shut the page out, and all
// MAX_CONNECTIONS of them together stay under 16 MiB.
inline constexpr std::size_t SMALL_BODY_BYTES = 64 * 1024;
// A persistent connection with no request for this long is closed.
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{60'000};
// A head or body that makes no progress for this long ends the connection.
inline constexpr std::chrono::milliseconds STALL_TIMEOUT{20'000};
// A whole request head must arrive within this time of its first byte, however it trickles in:
// the page sends its heads in one piece, and without a total a byte now and then would hold a
// connection (and its thread) for ever.
inline constexpr std::chrono::milliseconds HEAD_TIMEOUT{10'000};
// A body must arrive within max(BODY_TIMEOUT_FLOOR, size / BODY_MIN_RATE) of the first read.
// Loopback peers send far faster; a peer below 256 KiB/s is trickling, not sending (the largest
// body then has 32 s).
inline constexpr std::chrono::milliseconds BODY_TIMEOUT_FLOOR{10'000};
inline constexpr std::size_t BODY_MIN_RATE = 256 * 1024;  // bytes per second
// After a connection's last answer the server stops sending and reads what the peer still sends
// for at most this long before closing, so that an early answer (413, a refusal) is not lost to
// the reset that closing with unread bytes causes.
inline constexpr std::chrono::milliseconds LINGER_TIME{500};
// An accept that fails for a reason other than the peer's is retried after this pause (a full
// file table does not clear in a busy loop).
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};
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

// What can be read of a head that parse_request_head refused as too large: its request line and
// the whole header lines before the cut, read without the size limits. nullopt when not even
// that parses. Lets the layer answer the refusal in a form the page can read.
std::optional<RequestHead> salvage_request_head(std::string_view buffer);

// The reason phrase of an HTTP status code (RFC 9110).
std::string_view reason_phrase(int status);

// IMF-fixdate of the current time, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date();

// A failure on the connection itself (peer gone, time-out): the connection ends.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The body budget (BODY_BUDGET_BYTES) is spent: the layer answers 503. Handlers that catch
// failures must let it pass.
class BodyBudgetSpent : public std::runtime_error {
 public:
  BodyBudgetSpent() : std::runtime_error("too many request bodies in flight") {}
};

class Connection;

// One request on a connection, as the handler sees it.
class Exchange {
 public:
  Exchange(Connection& conn, RequestHead head, std::string client_ip);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const RequestHead& head() const { return head_; }
  const std::string& client_ip() const { return client_ip_; }
  // Whether the process at the far end runs as this process's user (looked up once, when the
  // connection was accepted; false when its owner could not be found).
  bool peer_is_this_user() const;

  // Reads exactly `n` body bytes, waiting for them; sends "100 Continue" first when the request
  // asked for it. Throws ConnectionError when the peer stalls, takes too long or goes away,
  // std::length_error above MAX_BODY_BYTES, and BodyBudgetSpent when the body would not fit the
  // budget (before any byte is read or a 100 is sent).
  std::string read_body(std::size_t n);
  std::size_t body_bytes_read() const { return body_read_; }
  // The request said "Expect: 100-continue" and no 100 has gone out: its body may or may not
  // follow, so the connection cannot go on after the answer.
  bool continue_pending() const { return expects_continue_ && !continue_sent_; }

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
  std::size_t budget_taken_ = 0;
  bool expects_continue_ = false;
  bool continue_sent_ = false;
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
  // The layer's own refusal of a request whose head it could read (400 for conflicting framing,
  // 413, 431, 501, 503); `code` names the fault in a word ("too_large"). The default writes a
  // short plain-text answer without CORS headers; a handler may answer in its own form, so that
  // a page it serves can read the refusal.
  virtual void send_layer_error(Exchange& ex, int status, std::string_view code);
};

// One handler per connection; it may keep per-request state.
using HandlerFactory = std::function<std::unique_ptr<RequestHandler>()>;

struct ServerOptions {
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  std::chrono::milliseconds stall_timeout = STALL_TIMEOUT;
  std::chrono::milliseconds head_timeout = HEAD_TIMEOUT;
  std::chrono::milliseconds body_timeout_floor = BODY_TIMEOUT_FLOOR;
  std::size_t body_min_rate = BODY_MIN_RATE;
  std::size_t body_budget = BODY_BUDGET_BYTES;
  std::size_t max_connections = MAX_CONNECTIONS;
  // Who is at the far end of an accepted socket; empty: platform::loopback_peer_user. Tests
  // replace it to play another user.
  std::function<platform::PeerUser(int fd)> peer_user;
  // accept(2) on the listening socket, returning the new socket or -1 with errno set; empty:
  // accept4 with SOCK_CLOEXEC. Tests replace it to inject failures.
  std::function<int(int listen_fd)> accept;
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
  friend class Exchange;
  void serve_connection(int fd);
  // True at most once a minute for each throttle: floods must not become floods of log lines.
  bool log_due(std::chrono::steady_clock::time_point& last);
  bool take_budget(std::size_t n);
  void give_back_budget(std::size_t n);

  std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;
  HandlerFactory factory_;
  ServerOptions options_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards the fields below
  std::set<int> open_fds_;
  std::size_t live_threads_ = 0;
  std::size_t budget_used_ = 0;
  std::chrono::steady_clock::time_point last_refusal_log_{};
  std::chrono::steady_clock::time_point last_foreign_log_{};
  std::chrono::steady_clock::time_point last_budget_log_{};
  std::chrono::steady_clock::time_point last_accept_log_{};
  std::condition_variable threads_done_;
  bool serving_ = false;
};

}  // namespace kelvaro::http
