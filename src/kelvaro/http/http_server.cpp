#include "kelvaro/http/http_server.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "kelvaro/base/log.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/base/text.hpp"
#include "kelvaro/http/server_socket.hpp"

namespace kelvaro::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* SERVER_NAME = "VumoHantu/1.0";

using text::ieq;
using text::trim_ows;

// Does a comma-separated header value hold `token` (any case)?
bool has_token(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (ieq(trim_ows(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// A parsed Content-Length for the layer's own decisions: nullopt when absent/empty, and a flag
// for values that are no whole number (the route reports those itself).
struct DeclaredLength {
  bool present = false;
  bool valid = true;
  long long value = 0;
};

DeclaredLength parse_length(std::string_view s) {
  DeclaredLength d;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return d;
  d.present = true;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    d.valid = false;
    return d;
  }
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      d.valid = false;
      return d;
    }
    if (n < (1LL << 50)) n = n * 10 + (c - '0');
  }
  d.value = negative ? -n : n;
  return d;
}

DeclaredLength declared_length(const RequestHead& head) {
  const std::string* v = head.find("Content-Length");
  return v == nullptr ? DeclaredLength{} : parse_length(*v);
}

bool same_length(std::string_view a, std::string_view b) {
  const DeclaredLength x = parse_length(a);
  const DeclaredLength y = parse_length(b);
  if (x.present && x.valid && y.present && y.valid) return x.value == y.value;
  return trim_ows(a) == trim_ows(b);
}

// Why the end of this request, or the server it is meant for, is in doubt; empty when neither
// is (RFC 9112 6.3: such a message may be an attempt to smuggle a second request).
std::string framing_fault(const RequestHead& head) {
  const std::string* length = nullptr;
  const std::string* host = nullptr;
  bool chunked = false;
  for (const Header& h : head.headers) {
    if (ieq(h.name, "Content-Length")) {
      if (length == nullptr) {
        length = &h.value;
      } else if (!same_length(*length, h.value)) {
        return "conflicting Content-Length headers";
      }
    } else if (ieq(h.name, "Transfer-Encoding")) {
      chunked = true;
    } else if (ieq(h.name, "Host")) {
      if (host == nullptr) {
        host = &h.value;
      } else if (!ieq(*host, h.value)) {
        return "conflicting Host headers";
      }
    }
  }
  if (chunked && length != nullptr) return "both Content-Length and Transfer-Encoding";
  return {};
}

// Both ends of an accepted connection, as the platform's peer lookup takes them.
struct Ends {
  Ipv4End peer;
  Ipv4End local;
  std::string peer_ip;
};

// nullopt when they cannot be read or are not IPv4 addresses.
std::optional<Ends> ends_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec || !remote.address().is_v4()) return std::nullopt;
  const tcp::endpoint here = socket.local_endpoint(ec);
  if (ec || !here.address().is_v4()) return std::nullopt;
  Ends ends;
  ends.peer = {remote.address().to_v4().to_bytes(), remote.port()};
  ends.local = {here.address().to_v4().to_bytes(), here.port()};
  ends.peer_ip = remote.address().to_string();
  return ends;
}

}  // namespace

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string http_date() {
  // Formatting the date is the costliest part of a tiny answer; it changes once a second.
  // The per-thread cache must be trivially destructible: the Windows build's runtime (mingw-w64)
  // frees a thread's thread_local storage before it runs the destructors of what lives there,
  // so a std::string here had every connection thread free a pointer read from freed memory at
  // its exit, which corrupted the heap and crashed the program.
  using namespace std::chrono;
  struct Cache {
    sys_seconds second{seconds(-1)};
    std::array<char, 40> text{};
    int length = 0;
  };
  static_assert(std::is_trivially_destructible_v<Cache>);
  thread_local Cache cache;
  const auto now = floor<seconds>(system_clock::now());
  if (now != cache.second) {
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int n = std::snprintf(
        cache.text.data(), cache.text.size(), "%s, %02u %s %04d %02d:%02d:%02lld GMT",
        DAYS[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
        MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<long long>(time.seconds().count()));
    cache.length = std::clamp(n, 0, static_cast<int>(cache.text.size()) - 1);
    cache.second = now;
  }
  return std::string(cache.text.data(), static_cast<std::size_t>(cache.length));
}

// ---- loops and connections ----------------------------------------------------------------------

namespace {

// What a connection does once its requests in hand are served.
enum class Next {
  park,      // wait on its loop for the next bytes
  resume,    // go on with what is buffered after the loop's other connections had their turn
  hand_off,  // the next request may wait: serve it on a thread of its own
  linger,    // stop sending, read out what the peer still sends, then close
  close,     // close now
};

// Requests one connection may have answered in a row before the loop's other connections get
// their turn: a peer that pipelines must not hold the loop.
constexpr int REQUESTS_PER_TURN = 16;
// Bytes read at a time.
constexpr std::size_t READ_CHUNK = 16 * 1024;
// How long a worker with nothing to do waits for more before its thread ends: a page that asks
// for its status or sends a message now and then does not pay for a new thread each time.
constexpr std::chrono::seconds WORKER_IDLE_TIME{10};
// How long a worker that has answered keeps the connection for the peer's next request.
constexpr std::chrono::milliseconds WORKER_KEEPS_CONNECTION{50};

// Loops serving connections: one per processor, as many as the machine can run at once, since
// a loop never waits for anything but its sockets. At most four; the page keeps a handful of
// connections.
std::size_t loop_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

}  // namespace

// A loop holds connections between requests and answers the requests that need no waiting
// (RequestHandler::answers_at_once): an event loop of its own, run by its one thread, which owns
// every socket of the loop; other threads reach them only by posting here. One timer per loop
// keeps every deadline of its connections, armed for the earliest.
struct Server::Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::steady_timer timer{io};
  Clock::time_point armed = Clock::time_point::max();
  std::unordered_set<Connection*> members;  // every open connection of the loop
  std::unordered_set<Connection*> timed;    // those with an operation under a deadline
  std::thread thread;

  void watch(Connection& c);
  void unwatch(Connection& c) { timed.erase(&c); }
  void arm(Clock::time_point at);
  void on_timer();
};

// The accept loop's context and the listening socket. Only the thread in serve_forever runs the
// context.
struct Server::Sockets {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
};

// One accepted connection: its socket, which belongs to its loop, its buffer and its handler.
// Its requests are served on the loop, or, from a request that may wait (a route, a body, an
// answer the peer does not take at once), on a worker thread until it needs the next bytes and
// they do not come within a moment (WORKER_KEEPS_CONNECTION); then it is the loop's again. It is
// never served on both at once. A worker reads and writes what the socket takes at once and waits
// for the rest through the loop (through_loop); the loop touches the socket of a worker's
// connection only during such a wait.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, Server::Loop& loop) : _server(server), _loop(loop), _socket(loop.io) {}

  tcp::socket& socket() { return _socket; }
  Server& server() { return _server; }
  Server::Loop& loop() { return _loop; }
  void set_client(std::string client_ip) { _client_ip = std::move(client_ip); }
  Clock::time_point deadline() const { return _deadline; }

  // On the loop's thread: takes the connection up (its first head has HEAD_TIMEOUT from now).
  void start();
  // On the loop's thread: shuts both directions down, so that whatever it waits for ends now.
  // A socket that a worker is using itself is left to the worker, which then finds the server
  // stopping and hands the connection back to be closed.
  void shut_down() {
    if (_on_loop || _op_pending) shut_down_connection(_socket);
  }
  // On the loop's thread: its deadline has passed, which ends the connection whatever it was
  // waiting for; the operation under it completes as timed out. Closing ends a pending operation
  // on every platform, where the cancellation of an overlapped one depends on the Windows
  // version (Asio's basic_socket::cancel).
  void expire() {
    _expired = true;
    boost::system::error_code ignored;
    _socket.close(ignored);
  }

  // On a worker: serves the connection's requests until it needs the next bytes, then hands it
  // back to its loop.
  static void serve_on_worker(std::shared_ptr<Connection> self);

  // Moves exactly `n` bytes of body into `out`, waiting for them within the body's deadline.
  void read_exact(std::string& out, std::size_t n);
  // Writes all of `bytes`. On the loop, what the socket does not take at once is kept and sent
  // before anything else happens on the connection.
  void write_all(std::string_view bytes);

 private:
  struct Transfer {
    boost::system::error_code error;
    std::size_t bytes = 0;
    bool timed_out = false;
  };

  // Serves the requests in the buffer, on the loop (`on_loop`) or a worker.
  Next serve();
  void serve_here();
  void then(Next next);
  void read_more();
  void flush(Next next);
  void linger();
  void linger_read();
  void close_now();
  void hand_off();
  // On a worker, between requests: waits a moment for the peer's next request and reads what
  // has come. Next::resume when bytes came, Next::park when none did (the connection goes back
  // to its loop), Next::close when the connection ended or its idle time ran out meanwhile.
  Next next_request_soon();
  // From a worker: one read or write, run on the loop, waited for here.
  Transfer through_loop(bool write, void* data, std::size_t size, Clock::time_point deadline);

  // From a worker: reads more bytes into _buf. False on orderly close; throws ConnectionError on
  // time-out or error.
  bool fill(std::chrono::milliseconds timeout);
  // fill(), giving up on a stall and at `deadline` alike.
  bool fill_until(Clock::time_point deadline, const char* what);
  Clock::time_point body_deadline(std::size_t bytes) const;
  // The answer to a request whose head could not be read: plain text, no handler involved.
  void answer_error(RequestHandler& handler, int status, std::string_view text,
                    std::string_view log_text);
  // The layer's refusal of a request whose head it read, in the handler's form.
  void refuse(RequestHandler& handler, Exchange& ex, int status, std::string_view code,
              std::string_view log_text);
  // After an answer: makes sure no unread body is taken for the next request.
  bool settle_body(const RequestHead& head, const Exchange& ex);
  // Drops what was taken from the buffer, so that it does not grow for ever.
  void compact();

  Server& _server;
  Server::Loop& _loop;
  tcp::socket _socket;
  std::string _client_ip;
  std::unique_ptr<RequestHandler> _handler;
  std::string _buf;
  std::size_t _pos = 0;  // start of unconsumed bytes in _buf
  // When the head being awaited must be complete: set at accept for the first request and at the
  // first byte of each later one.
  std::optional<Clock::time_point> _head_deadline;
  // Whether the loop serves the connection (else a worker does), and whether a worker waits on
  // the loop for a read or write: the loop's thread touches the socket only then. Both the
  // loop's own.
  bool _on_loop = true;
  bool _op_pending = false;
  std::string _pending_out;  // answer bytes the socket did not take at once, on the loop
  // The loop's own: the deadline of the operation in progress, and whether it has passed.
  Clock::time_point _deadline{};
  bool _expired = false;
  bool _closed = false;
};

void Server::Loop::watch(Connection& c) {
  timed.insert(&c);
  if (c.deadline() < armed) arm(c.deadline());
}

void Server::Loop::arm(Clock::time_point at) {
  armed = at;
  timer.expires_at(at);
  timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed, or the loop is ending
    armed = Clock::time_point::max();
    on_timer();
  });
}

void Server::Loop::on_timer() {
  // Deadlines are far apart and far off (seconds), and a loop holds a few hundred connections
  // at most: one pass over them when the earliest is due costs less than keeping them sorted on
  // every request.
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  std::vector<Connection*> due;
  for (Connection* c : timed) {
    if (c->deadline() <= now) {
      due.push_back(c);
    } else {
      next = std::min(next, c->deadline());
    }
  }
  for (Connection* c : due) {
    timed.erase(c);
    c->expire();
  }
  if (next != Clock::time_point::max()) arm(next);
}

void Connection::start() {
  _loop.members.insert(this);
  if (_server._stopping) {
    close_now();
    return;
  }
  _head_deadline = Clock::now() + _server._options.head_timeout;
  read_more();
}

void Connection::compact() {
  if (_pos > 0 && _pos == _buf.size()) {
    _buf.clear();
    _pos = 0;
  } else if (_pos > 64 * 1024) {
    _buf.erase(0, _pos);
    _pos = 0;
  }
}

void Connection::read_more() {
  if (_server._stopping) {
    close_now();
    return;
  }
  compact();
  const ServerOptions& options = _server._options;
  if (_pos < _buf.size()) {
    // Part of a head: it has HEAD_TIMEOUT from its first byte, and no stall may exceed a stall.
    _deadline = std::min(*_head_deadline, Clock::now() + options.stall_timeout);
  } else if (_head_deadline) {
    _deadline = *_head_deadline;  // a new connection's first head
  } else {
    _deadline = Clock::now() + options.idle_timeout;
  }
  const std::size_t kept = _buf.size();
  _buf.resize(kept + READ_CHUNK);
  _loop.watch(*this);
  _socket.async_read_some(
      asio::buffer(_buf.data() + kept, READ_CHUNK),
      [self = shared_from_this(), kept](const boost::system::error_code& ec, std::size_t n) {
        self->_loop.unwatch(*self);
        self->_buf.resize(kept + n);
        // The end of the stream, a failure or a time-out: nothing is owed to the peer (a head
        // that timed out gets no answer, as a stalled one never did).
        if (ec || self->_expired) {
          self->close_now();
          return;
        }
        self->serve_here();
      });
}

void Connection::serve_here() {
  Next next = Next::linger;
  try {
    next = serve();
  } catch (...) {
    // A connection that fails ends alone; the server goes on.
  }
  then(next);
}

void Connection::then(Next next) {
  if (_server._stopping) next = Next::close;
  if (!_pending_out.empty() && next != Next::close) {
    flush(next);
    return;
  }
  switch (next) {
    case Next::park:
      read_more();
      return;
    case Next::resume:
      asio::post(_loop.io, [self = shared_from_this()] { self->serve_here(); });
      return;
    case Next::hand_off:
      hand_off();
      return;
    case Next::linger:
      linger();
      return;
    case Next::close:
      close_now();
      return;
  }
}

void Connection::flush(Next next) {
  _deadline = Clock::now() + _server._options.stall_timeout;
  _loop.watch(*this);
  asio::async_write(
      _socket, asio::buffer(_pending_out),
      [self = shared_from_this(), next](const boost::system::error_code& ec, std::size_t) {
        self->_loop.unwatch(*self);
        if (ec || self->_expired) {
          self->close_now();
          return;
        }
        self->_pending_out.clear();
        self->then(next);
      });
}

void Connection::linger() {
  // Stops sending, then reads and drops what the peer still sends for a moment, so that closing
  // with unread bytes does not reset the connection before the peer has read the last answer.
  boost::system::error_code ignored;
  _socket.shutdown(tcp::socket::shutdown_send, ignored);
  _deadline = Clock::now() + LINGER_TIME;
  linger_read();
}

void Connection::linger_read() {
  _buf.resize(READ_CHUNK);
  _pos = _buf.size();
  _loop.watch(*this);
  _socket.async_read_some(
      asio::buffer(_buf),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->_loop.unwatch(*self);
        if (ec || self->_expired || self->_server._stopping) {
          self->close_now();
          return;
        }
        self->linger_read();
      });
}

void Connection::close_now() {
  if (_closed) return;
  _closed = true;
  _loop.unwatch(*this);
  _loop.members.erase(this);
  boost::system::error_code ignored;
  _socket.close(ignored);
  _server.connection_ended();
}

void Connection::hand_off() {
  _on_loop = false;
  if (!_server.queue_for_worker(shared_from_this())) {
    // No worker to be had: this connection ends, the others go on.
    _on_loop = true;
    close_now();
  }
}

void Connection::serve_on_worker(std::shared_ptr<Connection> self) {
  Next next = Next::linger;
  if (!self->_server._stopping) {
    try {
      next = self->serve();
      while (next == Next::park) {
        const Next soon = self->next_request_soon();
        if (soon != Next::resume) {
          if (soon == Next::close) next = soon;
          break;
        }
        next = self->serve();
      }
    } catch (...) {
      // A connection that fails ends alone; the server goes on.
    }
  }
  Connection* c = self.get();
  asio::post(c->_loop.io, [self = std::move(self), next] {
    self->_on_loop = true;
    self->then(next);
  });
}

Next Connection::next_request_soon() {
  // Only between requests: a head that is partly here has deadlines of its own, which the loop
  // keeps.
  if (_pos != _buf.size() || _server._stopping) return Next::park;
  // A peer that asks again at once (a page sending a run of messages, a poll under load) is
  // answered from here: handing the connection back to its loop and then out to a worker again
  // costs two thread wake-ups a request. A quiet peer's connection goes back to its loop
  // after a moment, as does every connection when the server stops.
  const auto idle = _server._options.idle_timeout;
  const auto wait = std::min<std::chrono::milliseconds>(WORKER_KEEPS_CONNECTION, idle);
  if (!wait_readable(_socket, wait)) return wait == idle ? Next::close : Next::park;
  if (_server._stopping) return Next::park;
  compact();
  char chunk[READ_CHUNK];
  boost::system::error_code ec;
  const std::size_t n = _socket.read_some(asio::buffer(chunk), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Next::park;
  // The end of the stream or a failure: nothing is owed to the peer.
  if (ec) return Next::close;
  _buf.append(chunk, n);
  return Next::resume;
}

Connection::Transfer Connection::through_loop(bool write, void* data, std::size_t size,
                                              Clock::time_point deadline) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Transfer t;
  } wait;
  asio::post(_loop.io, [self = shared_from_this(), &wait, write, data, size, deadline] {
    auto finish = [self, &wait](const boost::system::error_code& ec, std::size_t n) {
      self->_op_pending = false;
      self->_loop.unwatch(*self);
      Transfer t{ec, n, self->_expired};
      self->_expired = false;
      std::lock_guard lock(wait.mutex);
      wait.t = t;
      wait.done = true;
      wait.cv.notify_one();
    };
    if (self->_server._stopping) {
      // shutdown() has shut down the sockets it could reach; this one it left to its worker.
      finish(asio::error::operation_aborted, 0);
      return;
    }
    self->_op_pending = true;
    self->_deadline = deadline;
    self->_loop.watch(*self);
    if (write) {
      self->_socket.async_write_some(asio::buffer(static_cast<const char*>(data), size), finish);
    } else {
      self->_socket.async_read_some(asio::buffer(data, size), finish);
    }
  });
  std::unique_lock lock(wait.mutex);
  wait.cv.wait(lock, [&] { return wait.done; });
  return wait.t;
}

bool Connection::fill(std::chrono::milliseconds timeout) {
  if (_on_loop) throw std::logic_error("a loop never waits for one connection's bytes");
  compact();
  char chunk[READ_CHUNK];
  // What has arrived is read here; only a wait goes through the loop.
  Transfer t;
  t.bytes = _socket.read_some(asio::buffer(chunk), t.error);
  if (t.error == asio::error::would_block || t.error == asio::error::try_again) {
    t = through_loop(false, chunk, sizeof chunk, Clock::now() + timeout);
  }
  if (t.timed_out) throw ConnectionError("timed out waiting for the peer");
  if (t.error == asio::error::eof) return false;
  if (t.error) throw ConnectionError("receive failed: " + t.error.message());
  _buf.append(chunk, t.bytes);
  return true;
}

bool Connection::fill_until(Clock::time_point deadline, const char* what) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) throw ConnectionError(std::string(what) + " took too long");
  return fill(std::min(left, _server._options.stall_timeout));
}

Clock::time_point Connection::body_deadline(std::size_t bytes) const {
  const ServerOptions& o = _server._options;
  auto allowed = o.body_timeout_floor;
  if (o.body_min_rate > 0) {
    const auto proportional = std::chrono::milliseconds(static_cast<long long>(
        bytes / o.body_min_rate * 1000 + bytes % o.body_min_rate * 1000 / o.body_min_rate));
    allowed = std::max(allowed, proportional);
  }
  return Clock::now() + allowed;
}

void Connection::read_exact(std::string& out, std::size_t n) {
  out.reserve(out.size() + n);
  const auto deadline = body_deadline(n);
  while (n > 0) {
    if (_pos == _buf.size()) {
      if (!fill_until(deadline, "request body")) {
        throw ConnectionError("connection closed before the whole body arrived");
      }
    }
    const std::size_t take = std::min(n, _buf.size() - _pos);
    out.append(_buf, _pos, take);
    _pos += take;
    n -= take;
  }
}

void Connection::write_all(std::string_view bytes) {
  if (_on_loop) {
    // An answer nearly always fits the send buffer at once: written straight away it costs one
    // system call. What does not fit waits in the loop, before anything else of this connection.
    while (_pending_out.empty() && !bytes.empty()) {
      boost::system::error_code ec;
      const std::size_t n = _socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) throw ConnectionError("send failed: " + ec.message());
      bytes.remove_prefix(n);
    }
    _pending_out.append(bytes);
    return;
  }
  while (!bytes.empty()) {
    // Written here while the socket takes it; each wait for room goes through the loop and may
    // take up to a stall.
    Transfer t;
    t.bytes = _socket.write_some(asio::buffer(bytes.data(), bytes.size()), t.error);
    if (t.error == asio::error::would_block || t.error == asio::error::try_again) {
      t = through_loop(true, const_cast<char*>(bytes.data()), bytes.size(),
                       Clock::now() + _server._options.stall_timeout);
    }
    if (t.timed_out) throw ConnectionError("timed out writing the answer");
    if (t.error) throw ConnectionError("send failed: " + t.error.message());
    bytes.remove_prefix(t.bytes);
  }
}

void Connection::answer_error(RequestHandler& handler, int status, std::string_view text,
                              std::string_view log_text) {
  handler.log_message(_client_ip,
                      "code " + std::to_string(status) + ", message " + std::string(log_text));
  std::string body(text);
  body += "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(reason_phrase(status)) + "\r\nServer: " + SERVER_NAME +
                    "\r\nDate: " + http_date() +
                    "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8"
                    "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  try {
    write_all(out);
  } catch (const ConnectionError&) {
    // The peer is gone; the connection ends either way.
  }
}

void Connection::refuse(RequestHandler& handler, Exchange& ex, int status, std::string_view code,
                        std::string_view log_text) {
  handler.log_message(_client_ip,
                      "code " + std::to_string(status) + ", message " + std::string(log_text));
  try {
    handler.send_layer_error(ex, status, code);
  } catch (const std::exception&) {
    ex.close_after();  // the peer is gone, or the answer failed half-way
  }
}

bool Connection::settle_body(const RequestHead& head, const Exchange& ex) {
  if (ex.closing()) return false;
  const DeclaredLength d = declared_length(head);
  if (!d.present) return true;
  if (!d.valid || d.value < 0) return false;  // the peer's framing is unknown
  const auto declared = static_cast<std::size_t>(d.value);
  if (ex.body_bytes_read() >= declared) return true;
  // A request that asked to be told before sending its body, and was not, may send it or not.
  if (ex.continue_pending()) return false;
  std::size_t left = declared - ex.body_bytes_read();
  // Discard the rest of a body that no route read (bounded by MAX_BODY_BYTES at the head).
  const auto deadline = body_deadline(left);
  while (left > 0) {
    if (_pos == _buf.size() && !fill_until(deadline, "request body")) return false;
    const std::size_t take = std::min(left, _buf.size() - _pos);
    _pos += take;
    left -= take;
  }
  return true;
}

Next Connection::serve() {
  const ServerOptions& options = _server._options;
  if (!_handler) _handler = _server._factory();
  RequestHandler& handler = *_handler;
  for (int served = 0;; ++served) {
    if (_on_loop && served == REQUESTS_PER_TURN) return Next::resume;
    // Wait for a request, then for the rest of its head, which has HEAD_TIMEOUT from the first
    // byte on however it trickles in (the loop keeps that deadline while the head is partial).
    // The keep-alive wait is earned by an answer: a connection that has sent nothing yet has
    // HEAD_TIMEOUT for its whole first head.
    if (_pos == _buf.size()) return Next::park;
    if (!_head_deadline) _head_deadline = Clock::now() + options.head_timeout;
    RequestHead head;
    const ParseResult parsed = parse_request_head(std::string_view(_buf).substr(_pos), head);
    if (parsed.status == ParseStatus::incomplete) return Next::park;
    if (parsed.status == ParseStatus::too_large) {
      if (auto salvaged = salvage_request_head(std::string_view(_buf).substr(_pos))) {
        Exchange ex(*this, std::move(*salvaged), _client_ip);
        ex.close_after();
        refuse(handler, ex, 431, "header_too_large", parsed.error);
      } else {
        answer_error(handler, 431, "Request Header Fields Too Large", parsed.error);
      }
      return Next::linger;
    }
    if (parsed.status == ParseStatus::bad_request) {
      answer_error(handler, 400, "Bad Request", parsed.error);
      return Next::linger;
    }

    const DeclaredLength declared = declared_length(head);
    const std::string fault = framing_fault(head);
    const bool coded = head.find("Transfer-Encoding") != nullptr;
    const bool too_large =
        declared.valid && declared.value > static_cast<long long>(MAX_BODY_BYTES);
    const bool known = head.method == "GET" || head.method == "POST" || head.method == "OPTIONS";
    if (_on_loop && fault.empty() && !coded && !too_large && known) {
      // The loop answers only what needs no waiting: a route that answers at once, whose whole
      // body (if any) is here already. Anything else goes to a worker, head and all.
      const std::size_t here = _buf.size() - _pos - parsed.head_bytes;
      const bool body_here = !declared.present || !declared.valid || declared.value <= 0 ||
                             static_cast<std::size_t>(declared.value) <= here;
      if (!body_here || !handler.answers_at_once(head)) return Next::hand_off;
    }
    _pos += parsed.head_bytes;

    const bool keep_alive = head.version == "HTTP/1.1"
                                ? !has_token(head.find("Connection"), "close")
                                : has_token(head.find("Connection"), "keep-alive");

    Exchange ex(*this, std::move(head), _client_ip);
    if (!fault.empty()) {
      // Where this request ends, or whom it is for, is in doubt: a second request read from
      // its body would be smuggled past whatever judged the first.
      ex.close_after();
      refuse(handler, ex, 400, "bad_request", fault);
      return Next::linger;
    }
    if (coded) {
      // Bodies are read by Content-Length alone: a route would take a coded body for an empty
      // one (or for its coding's bytes), and nothing the page sends is coded.
      ex.close_after();
      refuse(handler, ex, 501, "not_implemented", "Transfer-Encoding is not supported");
      return Next::linger;
    }
    if (too_large) {
      ex.close_after();
      refuse(handler, ex, 413, "too_large", "request body too large");
      return Next::linger;
    }
    const std::string& method = ex.head().method;
    try {
      if (method == "GET") {
        handler.do_GET(ex);
      } else if (method == "POST") {
        handler.do_POST(ex);
      } else if (method == "OPTIONS") {
        handler.do_OPTIONS(ex);
      } else {
        ex.close_after();
        refuse(handler, ex, 501, "not_implemented", "Unsupported method ('" + method + "')");
        return Next::linger;
      }
    } catch (const BodyBudgetSpent& e) {
      if (_server.log_due(_server._last_budget_log)) {
        log::get("kelvaro.http_api")
            ->warn("local HTTP: request bodies in flight fill the {} MiB budget, refusing more",
                   options.body_budget / (1024 * 1024));
      }
      if (ex.answered()) return Next::linger;
      refuse(handler, ex, 503, "busy", e.what());
    } catch (const std::exception& e) {
      // A failure that the handler did not answer: no answer is written, the connection ends.
      handler.log_message(_client_ip, std::string("handler failed: ") + e.what());
      return Next::linger;
    }
    if (!ex.answered()) return Next::linger;  // nothing was written; the peer would wait for ever
    if (!keep_alive) return Next::linger;
    if (!settle_body(ex.head(), ex)) return Next::linger;
    _head_deadline.reset();
    // An answer that waits for room goes out before the next request is read.
    if (!_pending_out.empty()) return Next::resume;
  }
}

// ---- exchange -----------------------------------------------------------------------------------

Exchange::Exchange(Connection& conn, RequestHead head, std::string client_ip)
    : _conn(conn), _head(std::move(head)), _client_ip(std::move(client_ip)) {
  // HTTP/1.0 clients know no interim answers and never wait for one.
  _expects_continue =
      _head.version == "HTTP/1.1" && has_token(_head.find("Expect"), "100-continue");
}

Exchange::~Exchange() {
  if (_budget_taken > 0) _conn.server().give_back_budget(_budget_taken);
}

std::string Exchange::read_body(std::size_t n) {
  if (n > MAX_BODY_BYTES) throw std::length_error("request body too large");
  if (n > SMALL_BODY_BYTES) {
    if (!_conn.server().take_budget(n)) throw BodyBudgetSpent();
    _budget_taken += n;
  }
  std::string out;
  try {
    if (continue_pending() && n > 0) {
      _continue_sent = true;
      _conn.write_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
    _conn.read_exact(out, n);
  } catch (...) {
    _close_after = true;  // the rest of the body is unknown now
    throw;
  }
  _body_read += n;
  return out;
}

std::string Exchange::status_line(int status, std::size_t body_size) {
  (void)body_size;
  std::string line = "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  line += reason_phrase(status);
  line += "\r\nServer: ";
  line += SERVER_NAME;
  line += "\r\nDate: ";
  line += http_date();
  line += "\r\n";
  return line;
}

void Exchange::write(std::string_view bytes) {
  _answered = true;
  try {
    _conn.write_all(bytes);
  } catch (...) {
    _close_after = true;
    throw;
  }
}

void RequestHandler::send_layer_error(Exchange& ex, int status, std::string_view code) {
  (void)code;
  std::string body(reason_phrase(status));
  body += "\n";
  std::string out = ex.status_line(status, body.size());
  if (ex.closing()) out += "Connection: close\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  ex.write(out);
}

// ---- server -------------------------------------------------------------------------------------

namespace {

// Pending connections the system keeps for the accept loop.
constexpr int LISTEN_BACKLOG = 128;

// How many of `wanted` connections `descriptors` can hold at once beside the rest of the
// process: DESCRIPTORS_BESIDE_CONNECTIONS (or half of a smaller limit) and one connection's
// worth for the context the accept loop keeps ready stay free. At least one.
std::size_t connections_within(std::size_t descriptors, std::size_t wanted) {
  const std::size_t beside = std::min(DESCRIPTORS_BESIDE_CONNECTIONS, descriptors / 2);
  const std::size_t fit = (descriptors - beside) / DESCRIPTORS_PER_CONNECTION;
  return std::min(wanted, fit > 1 ? fit - 1 : std::size_t{1});
}

// The system_error the constructor promises, from Asio's error type.
std::system_error bind_error(const boost::system::error_code& ec, const std::string& host,
                             int port) {
  return std::system_error(std::error_code(ec), "cannot bind " + host + ":" + std::to_string(port));
}

}  // namespace

Server::Server(const std::string& host, int port, HandlerFactory factory, ServerOptions options)
    : _host(host),
      _sockets(std::make_unique<Sockets>()),
      _factory(std::move(factory)),
      _options(std::move(options)) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec || port < 0 || port > 65535) {
    throw bind_error(asio::error::invalid_argument, host, port);
  }
  // With desktop sessions' usual limit of 1024 descriptors, a full house of connections at four
  // descriptors each would leave accepts failing with "too many open files". Ask for room, then
  // serve only as many as what was granted holds: a full house that took the last descriptors
  // would fail the window, the web engine and the relay instead.
  const std::size_t wanted =
      (_options.max_connections + 1) * DESCRIPTORS_PER_CONNECTION + DESCRIPTORS_BESIDE_CONNECTIONS;
  const std::size_t granted = os::allow_open_descriptors(wanted);
  _max_connections = connections_within(granted, _options.max_connections);
  if (_max_connections < _options.max_connections) {
    log::get("kelvaro.http_api")
        ->warn(
            "local HTTP: the process may open {} descriptors, so at most {} connections are "
            "served at once",
            granted, _max_connections);
  }
  tcp::acceptor& acceptor = _sockets->acceptor;
  open_listener(acceptor);
  ec = bind_listener(acceptor, tcp::endpoint(address, static_cast<unsigned short>(port)));
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  // Waiting for connections goes through the context, where shutdown() can reach it.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) throw bind_error(ec, host, port);
  _port = acceptor.local_endpoint().port();
}

Server::~Server() { shutdown(); }

bool Server::log_due(Clock::time_point& last) {
  const auto now = Clock::now();
  std::lock_guard lock(_mutex);
  if (last != Clock::time_point{} && now - last < std::chrono::minutes(1)) return false;
  last = now;
  return true;
}

bool Server::take_budget(std::size_t n) {
  std::lock_guard lock(_mutex);
  if (n > _options.body_budget || _budget_used > _options.body_budget - n) return false;
  _budget_used += n;
  return true;
}

void Server::give_back_budget(std::size_t n) {
  std::lock_guard lock(_mutex);
  _budget_used -= n;
}

std::error_code Server::accept_one(Connection& into) {
  if (_options.accept_fault) {
    if (const std::error_code fault = _options.accept_fault()) return fault;
  }
  tcp::acceptor& acceptor = _sockets->acceptor;
  for (;;) {
    if (const std::error_code ec = accept_connection(acceptor, into.socket())) return ec;
    if (into.socket().is_open()) return {};
    // None pending: wait until one is, or until shutdown() closes the listening socket.
    if (const std::error_code waited = wait_for_connection(acceptor, _sockets->io)) {
      return waited;
    }
  }
}

void Server::start_loops() {
  const std::size_t n = loop_count();
  for (std::size_t i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    Loop* l = loop.get();
    l->thread = std::thread([l] {
      os::name_this_thread("hantu-http-loop");
      for (;;) {
        try {
          l->io.run();
          return;
        } catch (...) {
          // Every handler of the loop catches its own failures; go on with the others.
        }
      }
    });
    _loops.push_back(std::move(loop));
  }
}

void Server::serve_forever() {
  {
    std::lock_guard lock(_mutex);
    if (_stopping) return;
    _serving = true;
    try {
      start_loops();
    } catch (...) {
      _serving = false;
      _threads_done.notify_all();
      throw;
    }
  }
  std::shared_ptr<Connection> next;
  std::size_t turn = 0;
  while (!_stopping) {
    std::error_code ec;
    try {
      // Connections go to the loops in turn. One whose socket could not be used for a failed
      // attempt serves the next.
      if (!next) next = std::make_shared<Connection>(*this, *_loops[turn++ % _loops.size()]);
      ec = accept_one(*next);
    } catch (const std::system_error& e) {
      ec = e.code();  // no socket to be had (out of file descriptors or memory)
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    } catch (const std::bad_alloc&) {
      ec = std::make_error_code(std::errc::not_enough_memory);
    }
    if (ec) {
      if (_stopping) break;
      // That connection failed; the next one may not.
      if (is_peer_accept_error(ec)) continue;
      // Anything else (no file descriptors or memory, a firewall's refusal, a listening socket
      // gone wrong) may clear: keep accepting, or later clients would wait in the backlog for
      // ever.
      if (log_due(_last_accept_log)) {
        log::get("kelvaro.http_api")
            ->warn("local HTTP: accepting a connection failed ({}), retrying", ec.message());
      }
      std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
      continue;
    }
    // Another user's connection costs no slot: it is reset unread, and the socket stays ready
    // for the next one. A reset leaves no time-wait entry behind, so a crowd that connects
    // again and again cannot fill the system's table of them either (Windows: a zero linger
    // time is a hard close, closesocket in
    // https://learn.microsoft.com/en-us/previous-versions/windows/embedded/ms911724(v=msdn.10)).
    std::optional<std::string> client_ip = admit(*next);
    if (!client_ip) {
      boost::system::error_code ignored;
      next->socket().set_option(tcp::socket::linger(true, 0), ignored);
      next->socket().close(ignored);
      continue;
    }
    start_connection(std::move(next), std::move(*client_ip));
  }
  next.reset();
  // Stops the listening at once: connection attempts are refused from now on, not left waiting.
  boost::system::error_code ignored;
  _sockets->acceptor.close(ignored);
  std::lock_guard lock(_mutex);
  _serving = false;
  _threads_done.notify_all();
}

std::optional<std::string> Server::admit(Connection& connection) {
  std::optional<Ends> ends;
  PeerUser who{false, "owner unknown (no peer address)"};
  try {
    // Once per connection: its far end cannot change while it lasts.
    ends = ends_of(connection.socket());
    if (ends) {
      who = _options.peer_user ? _options.peer_user(ends->peer, ends->local)
                               : loopback_peer_user(ends->peer, ends->local);
    }
  } catch (const std::exception& e) {
    who = {false, std::string("owner unknown (") + e.what() + ")"};
  }
  if (who.this_user) return ends->peer_ip;
  if (log_due(_last_foreign_log)) {
    log::get("kelvaro.http_api")
        ->warn("local HTTP: refusing requests from {} of another user ({})",
               ends ? ends->peer_ip : "?", who.description);
  }
  return std::nullopt;
}

void Server::start_connection(std::shared_ptr<Connection> connection, std::string client_ip) {
  {
    std::unique_lock lock(_mutex);
    if (_stopping || _connections >= _max_connections) {
      lock.unlock();
      boost::system::error_code ignored;
      connection->socket().close(ignored);
      if (!_stopping && log_due(_last_refusal_log)) {
        log::get("kelvaro.http_api")
            ->warn("local HTTP: {} connections open, refusing more", _max_connections);
      }
      return;
    }
    ++_connections;
  }
  boost::system::error_code ignored;
  connection->socket().set_option(tcp::no_delay(true), ignored);
  // The loop never blocks on one socket: reads and writes that cannot go on come back at once.
  connection->socket().non_blocking(true, ignored);
  connection->set_client(std::move(client_ip));
  // Until this post the socket was this thread's alone; from here on it is its loop's.
  Connection* c = connection.get();
  asio::post(c->loop().io, [connection = std::move(connection)] { connection->start(); });
}

void Server::connection_ended() {
  std::lock_guard lock(_mutex);
  --_connections;
  _threads_done.notify_all();
}

bool Server::queue_for_worker(std::shared_ptr<Connection> connection) {
  std::lock_guard lock(_mutex);
  _waiting.push_back(std::move(connection));
  if (_idle_workers >= _waiting.size()) {
    _work.notify_one();
    return true;
  }
  ++_workers;
  try {
    std::thread([this] { worker_main(); }).detach();
  } catch (const std::system_error&) {
    --_workers;
    // The workers at work take it when they are done; with none, nobody would.
    if (_workers == 0) {
      _waiting.pop_back();
      return false;
    }
  }
  return true;
}

void Server::worker_main() {
  os::name_this_thread("hantu-http-conn");
  std::unique_lock lock(_mutex);
  for (;;) {
    if (_waiting.empty()) {
      if (_stopping) break;
      ++_idle_workers;
      const bool woken =
          _work.wait_for(lock, WORKER_IDLE_TIME, [this] { return !_waiting.empty() || _stopping; });
      --_idle_workers;
      if (!woken) break;  // nothing to do for a while: the thread ends
      continue;
    }
    std::shared_ptr<Connection> connection = std::move(_waiting.front());
    _waiting.pop_front();
    lock.unlock();
    Connection::serve_on_worker(std::move(connection));
    lock.lock();
  }
  // Last: once no worker is counted, shutdown() may end the loops and free the server.
  --_workers;
  _threads_done.notify_all();
}

void Server::shutdown() {
  std::unique_lock lock(_mutex);
  if (!_stopping.exchange(true)) {
    _work.notify_all();  // idle workers end; busy ones hand their connections back
    if (_serving) {
      // The accept loop closes the listening socket itself once this wakes it.
      asio::post(_sockets->io, [this] {
        boost::system::error_code ignored;
        _sockets->acceptor.close(ignored);
      });
    } else {
      // No loop runs or will run: nothing else touches the listening socket.
      boost::system::error_code ignored;
      _sockets->acceptor.close(ignored);
    }
    for (auto& loop : _loops) {
      asio::post(loop->io, [l = loop.get()] {
        for (Connection* c : l->members) c->shut_down();
      });
    }
  }
  _threads_done.wait(lock, [this] { return _connections == 0 && _workers == 0 && !_serving; });
  // Every connection is closed and no worker is left: the loops have nothing more to do.
  std::vector<std::unique_ptr<Loop>> loops = std::move(_loops);
  _loops.clear();
  lock.unlock();
  for (auto& loop : loops) {
    asio::post(loop->io, [l = loop.get()] {
      l->timer.cancel();
      l->guard.reset();
    });
  }
  for (auto& loop : loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace kelvaro::http
