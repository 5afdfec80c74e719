// The HTTP/1.1 server layer under the local HTTP API: one thread accepts, a few event loops hold
// the connections, requests of one connection run one after another. It parses request heads
// itself (http_request_head.hpp), answers malformed requests and unsupported methods, and hands
// GET, POST and OPTIONS to a RequestHandler made for each connection.
//
// Why this shape: most of what the page asks (a ping, a preflight) is answered from what is in
// memory, and a loop answers those as they come, many connections per wake-up, the way a
// dedicated web server does; a thread per connection cost a thread wake-up and a context switch
// on every request. A request whose handler may wait (a route may wait 12 s for the relay or a
// KIS request, a body may trickle in) is served on a worker thread, so that no other
// connection waits for it, and its code reads top to bottom; the handler says which requests
// need no waiting (RequestHandler::answers_at_once). Workers wait a while for the next such
// request before their threads end, so a page that asks for its status now and then does not
// pay for a thread each time. Sockets are Boost.Asio's, so the layer
// builds for Windows as it does here; what Asio leaves to the system (sockets that child
// processes do not inherit, port reuse, which accept failures are only the peer's, who the peer
// is) sits in server_socket.hpp and peer_user.hpp. Every wait on a connection has a deadline,
// which the loop's one timer keeps; one that runs out closes the connection, and its operation's
// completion ends the wait, so no operation outlives the buffer it reads into.
//
// Threading: the accept loop runs on the thread that calls serve_forever() and uses the
// listening socket alone. Each loop is an Asio context run by one thread, which owns every socket
// of the loop between requests. A worker serving a request reads and writes what the socket
// takes at once itself, and waits for the rest by posting the read or write to the loop and
// waiting for its completion; the loop touches the socket only during such a wait. A
// connection, its socket, its handler and its Exchanges belong to one thread at a time (its
// loop's, or the worker's while one serves it), handed over by posting and the Server's mutex. The
// only state connections share is the Server's: the counts of connections and workers, the body
// budget and the log throttles, all under its mutex. shutdown() may be called from any thread: it
// reaches the accept loop and the loops only by posting to their contexts (Asio's one thread-safe
// way in), where every socket the loop holds is then shut down; a worker's connection comes back to
// its loop and is closed there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvaro/http/http_request_head.hpp"
#include "kelvaro/http/peer_user.hpp"

namespace kelvaro::http {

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
// A persistent connection with no request for this long after its last answer is closed (a new
// connection has HEAD_TIMEOUT for its first request).
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{60'000};
// A head or body that makes no progress for this long ends the connection.
inline constexpr std::chrono::milliseconds STALL_TIMEOUT{20'000};
// A whole request head must arrive within this time of its first byte, however it trickles in:
// the page sends its heads in one piece, and without a total a byte now and then would hold a
// connection (and its thread) for ever. A new connection's first head must arrive within this
// time of its accept.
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
// Connections served at once, at most; more are closed at accept. Each costs a file descriptor,
// its buffer, and a thread while a request of it waits, and the page needs a handful. Fewer when
// the descriptors the process may hold do not fit them (Server::max_connections).
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// Descriptors a connection holds: its socket (the loops' contexts are counted beside).
inline constexpr std::size_t DESCRIPTORS_PER_CONNECTION = 1;
// Descriptors the rest of the process may need beside the server's connections: the window and
// the web engine's pipes and sockets, the loopback proxy's connections, the relay, HTTPS
// requests, the log and the cache files.
inline constexpr std::size_t DESCRIPTORS_BESIDE_CONNECTIONS = 256;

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

  const RequestHead& head() const { return _head; }
  const std::string& client_ip() const { return _client_ip; }

  // Reads exactly `n` body bytes, waiting for them; sends "100 Continue" first when the request
  // asked for it. Throws ConnectionError when the peer stalls, takes too long or goes away,
  // std::length_error above MAX_BODY_BYTES, and BodyBudgetSpent when the body would not fit the
  // budget (before any byte is read or a 100 is sent).
  std::string read_body(std::size_t n);
  std::size_t body_bytes_read() const { return _body_read; }
  // The request said "Expect: 100-continue" and no 100 has gone out: its body may or may not
  // follow, so the connection cannot go on after the answer.
  bool continue_pending() const { return _expects_continue && !_continue_sent; }

  // "HTTP/1.1 <code> <reason>\r\nServer: ...\r\nDate: ...\r\n"; writes the request-log line.
  std::string status_line(int status, std::size_t body_size);
  // Writes one whole answer in one write. Throws ConnectionError when it cannot be written.
  void write(std::string_view bytes);
  // True once any byte of an answer has gone out: no second answer may follow.
  bool answered() const { return _answered; }
  // Ends the connection after this answer.
  void close_after() { _close_after = true; }
  bool closing() const { return _close_after; }

 private:
  Connection& _conn;
  RequestHead _head;
  std::string _client_ip;
  std::size_t _body_read = 0;
  std::size_t _budget_taken = 0;
  bool _expects_continue = false;
  bool _continue_sent = false;
  bool _answered = false;
  bool _close_after = false;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual void do_OPTIONS(Exchange& ex) = 0;
  virtual void do_GET(Exchange& ex) = 0;
  virtual void do_POST(Exchange& ex) = 0;
  // Whether this request is answered without waiting for anything: no body read, no network, no
  // lock that a slow operation holds, no disk beyond the log. Such a request is answered on the
  // connection's loop; any other on a worker thread. The default (false) is always safe.
  virtual bool answers_at_once(const RequestHead& head) const {
    (void)head;
    return false;
  }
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
  // Who is at the far end of an accepted connection, from its two ends (IPv4; a connection whose
  // ends are not is refused without asking); empty: loopback_peer_user. Asked on the accept
  // loop, before the connection takes a slot or a thread. Tests replace it to play another user.
  std::function<PeerUser(const Ipv4End& peer, const Ipv4End& local)> peer_user;
  // Asked before each accept; an error it answers is taken as that accept's failure and no
  // connection is taken. Empty: none. Tests set it to inject failures.
  std::function<std::error_code()> accept_fault;
};

class Server {
 public:
  // Binds and listens on host:port (port 0 picks a free port). Throws std::system_error.
  Server(const std::string& host, int port, HandlerFactory factory, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return _port; }
  // Connections served at once: ServerOptions::max_connections, or fewer where the descriptors
  // the process was granted do not hold them beside DESCRIPTORS_BESIDE_CONNECTIONS.
  std::size_t max_connections() const { return _max_connections; }
  const std::string& host() const { return _host; }

  // The accept loop; returns only after shutdown().
  void serve_forever();
  // Stops accepting, ends every open connection, and waits for the workers and the loops. The
  // program never calls it (the server lives as long as the process); tests and benchmarks do.
  void shutdown();

 private:
  friend class Connection;
  friend class Exchange;
  struct Sockets;
  struct Loop;
  // Takes the next connection into `into`; the error of the attempt otherwise.
  std::error_code accept_one(Connection& into);
  // The peer's address when the connection may be served: its owner is this user. Another
  // user's (or an unknown owner's) is refused here, with the rate-limited warning.
  std::optional<std::string> admit(Connection& connection);
  // Hands an accepted connection to its loop, or refuses it.
  void start_connection(std::shared_ptr<Connection> connection, std::string client_ip);
  void start_loops();
  void connection_ended();
  // Hands a connection to an idle worker, or to a new one; false when there is none to be had.
  bool queue_for_worker(std::shared_ptr<Connection> connection);
  // A worker's thread: serves connections as they are handed over, ends after WORKER_IDLE_TIME
  // without any.
  void worker_main();
  // True at most once a minute for each throttle: floods must not become floods of log lines.
  bool log_due(std::chrono::steady_clock::time_point& last);
  bool take_budget(std::size_t n);
  void give_back_budget(std::size_t n);

  std::string _host;
  int _port = 0;
  std::unique_ptr<Sockets> _sockets;  // the accept loop's context and listening socket
  HandlerFactory _factory;
  ServerOptions _options;
  std::size_t _max_connections = 0;
  std::atomic<bool> _stopping{false};

  std::mutex _mutex;                          // guards the fields below
  std::vector<std::unique_ptr<Loop>> _loops;  // made by serve_forever, ended by shutdown
  std::size_t _connections = 0;
  std::size_t _workers = 0;                          // worker threads
  std::size_t _idle_workers = 0;                     // of them, waiting for a connection
  std::deque<std::shared_ptr<Connection>> _waiting;  // connections waiting for a worker
  std::condition_variable _work;                     // wakes idle workers
  std::size_t _budget_used = 0;
  std::chrono::steady_clock::time_point _last_refusal_log{};
  std::chrono::steady_clock::time_point _last_foreign_log{};
  std::chrono::steady_clock::time_point _last_budget_log{};
  std::chrono::steady_clock::time_point _last_accept_log{};
  std::condition_variable _threads_done;
  bool _serving = false;
};

}  // namespace kelvaro::http
