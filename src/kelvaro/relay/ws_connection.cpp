#include "kelvaro/relay/ws_connection.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if KELVARO_WS_TLS
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#endif

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#if KELVARO_WS_TLS
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "kelvaro/base/os.hpp"
#include "kelvaro/relay/corked_stream.hpp"

namespace kelvaro::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Executor = CorkedStream::executor_type;
using Socket = CorkedStream::Socket;
#if KELVARO_WS_TLS
using TlsStream = CorkedStream::TlsStream;
#endif
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
using WsStream = websocket::stream<CorkedStream>;

namespace {

// After a big message the read buffer is given back rather than kept at its peak size; buffers
// up to this size are reused from one message to the next.
constexpr std::size_t KEPT_READ_BUFFER_BYTES = 64 * 1024;
// Outgoing frames are masked through a buffer of this size; larger than Beast's 4 KiB default
// so that typical messages leave in one write.
constexpr std::size_t WRITE_BUFFER_BYTES = 64 * 1024;

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// What a read's failure says about how the connection ended.
WsEnd end_of(const error_code& ec) {
  namespace err = asio::error;
  if (ec == err::timed_out || ec == err::network_down || ec == err::network_unreachable ||
      ec == err::network_reset || ec == err::host_unreachable) {
    return WsEnd::network;
  }
  if (ec == asio::error::eof || ec == err::connection_reset || ec == err::connection_aborted ||
      ec == beast::websocket::error::closed
#if KELVARO_WS_TLS
      || ec == asio::ssl::error::stream_truncated
#endif
  ) {
    return WsEnd::closed;
  }
  return WsEnd::failure;
}

struct Endpoint {
  bool tls = false;         // wss://
  std::string host;         // for name lookup: no brackets around IPv6
  std::string port;         // decimal
  std::string host_header;  // host[:port] as the URL wrote it
  std::string target;       // path and query, "/" at least
};

Endpoint parse_ws_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw WsError("not a usable WebSocket URL: " + std::string(url));
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (scheme != "ws" && scheme != "wss") {
    throw WsError("not a ws:// or wss:// URL: " + std::string(url));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    throw WsError("WebSocket URL without a host: " + std::string(url));
  }
  Endpoint ep;
  ep.tls = scheme == "wss";
  ep.host = u.host_address();
  ep.port = u.has_port() ? std::string(u.port()) : (ep.tls ? "443" : "80");
  int value = 0;
  for (char c : ep.port) {
    if (c < '0' || c > '9' || value > 65535) {
      value = -1;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (ep.port.empty() || value < 1 || value > 65535) {
    throw WsError("WebSocket URL with an unusable port: " + std::string(url));
  }
  ep.host_header = std::string(u.encoded_host_and_port());
  ep.target = std::string(u.encoded_path());
  if (ep.target.empty()) ep.target = "/";
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

Socket& socket_of(WsStream& ws) { return ws.next_layer().socket(); }

// A started write is waited for until the stall guard has had its say; this much longer only
// guards against a driving thread that no longer runs.
constexpr std::chrono::milliseconds TORN_WRITE_WAIT{2'000};

std::vector<std::string> system_lookup(const std::string& host) {
  asio::io_context ioc{1};
  tcp::resolver resolver(ioc);
  std::vector<std::string> addresses;
  for (const auto& entry : resolver.resolve(host, "0")) {
    addresses.push_back(entry.endpoint().address().to_string());
  }
  return addresses;
}

// One name lookup on a thread of its own. The opening waits for it with its deadline and, when
// that passes, walks away: the thread keeps this state alive and ends whenever the lookup does.
struct Lookup {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::string> addresses;
  std::string error;
};

std::vector<tcp::endpoint> look_up(const Endpoint& ep, const WsResolver& resolve,
                                   std::chrono::steady_clock::time_point deadline,
                                   const std::string& late_message) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, resolve = resolve ? resolve : WsResolver(system_lookup), host = ep.host] {
      os::name_this_thread("ws-lookup");
      std::vector<std::string> found;
      std::string error;
      try {
        found = resolve(host);
      } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "lookup failed";
      } catch (...) {
        error = "lookup failed";
      }
      std::lock_guard lock(lookup->m);
      lookup->addresses = std::move(found);
      lookup->error = std::move(error);
      lookup->done = true;
      lookup->cv.notify_all();  // under the lock: the waiter may leave as soon as it sees `done`
    }).detach();
  } catch (const std::system_error& e) {
    throw WsError("cannot look up " + ep.host + ": " + e.what());
  }
  std::unique_lock lock(lookup->m);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    throw WsError(late_message);
  }
  if (!lookup->error.empty()) throw WsError("cannot resolve " + ep.host + ": " + lookup->error);
  const auto port = static_cast<unsigned short>(std::stoi(ep.port));
  std::vector<tcp::endpoint> endpoints;
  for (const std::string& text : lookup->addresses) {
    error_code bad;
    const asio::ip::address address = asio::ip::make_address(text, bad);
    if (!bad) endpoints.emplace_back(address, port);
  }
  if (endpoints.empty()) throw WsError("cannot resolve " + ep.host + ": no address");
  return endpoints;
}

#if KELVARO_WS_TLS
// Why the TLS opening failed, in words: the certificate check's own reason when it refused.
std::string tls_failure(TlsStream& tls, const error_code& ec) {
  const long verdict = SSL_get_verify_result(tls.native_handle());
  if (verdict != X509_V_OK) {
    return std::string("certificate not accepted: ") + X509_verify_cert_error_string(verdict);
  }
  return ec.message();
}
#endif

}  // namespace

// One send waiting for its write. Everything but `text` is guarded by `m`.
struct WsConnection::SendOp {
  explicit SendOp(std::string t, bool is_pong = false) : text(std::move(t)), pong(is_pong) {}
  std::string text;
  const bool pong;  // a pong frame carrying `text`, not a message
  std::mutex m;
  std::condition_variable cv;
  // The driving thread took it on: from here on the write decides the outcome, not the bound.
  bool started = false;
  // Withdrawn by its sender before it started; never written.
  bool abandoned = false;
  bool done = false;
  std::optional<std::string> error;

  // On the driving thread, before the write starts: false when the sender withdrew it.
  bool take_on() {
    std::lock_guard lock(m);
    if (abandoned) return false;
    started = true;
    return true;
  }

  void finish(std::optional<std::string> failure) {
    std::lock_guard lock(m);
    if (done) return;
    done = true;
    error = std::move(failure);
    cv.notify_one();  // only its sender waits; under the lock, as it may leave at once
  }
};

struct WsConnection::Impl {
  explicit Impl(const Options& o) : options(o) {}

  Options options;
  asio::io_context ioc{1};
#if KELVARO_WS_TLS
  // Outlives the TLS stream inside `ws`.
  std::optional<asio::ssl::context> tls_context;
#endif
  // On a plain socket rather than beast::tcp_stream: the time-outs are this file's own timers,
  // and that stream's per-operation timer bookkeeping costs receive throughput.
  WsStream ws{ioc.get_executor()};
  Timer close_timer{ioc.get_executor()};
  Timer write_timer{ioc.get_executor()};  // the stall guard of the write in progress
  Timer silence_timer{ioc.get_executor()};

  // A message whose bytes are held back, and the layer's position of its last byte.
  struct Held {
    std::shared_ptr<SendOp> op;
    std::uint64_t end;
  };

  // Driving thread only.
  const WsMessageHandler* handler = nullptr;
  std::string rbuf;
  // Beast holds on to the dynamic buffer object for the whole read; one per read.
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>>
      rdyn;
  std::deque<std::shared_ptr<SendOp>> queue;
  std::vector<Held> held_ops;  // written, but held back in the layer
  bool reading = false;
  bool pause_asked = false;  // by the handler, for after it returns
  bool paused = false;       // no read pending until resume_reading()
  // While paused nothing may be pending at all; this keeps the loop from running out of work.
  std::optional<asio::executor_work_guard<Executor>> pause_guard;
  bool writing = false;
  bool close_started = false;  // by us: close() or the handler declined a message
  bool close_done = false;
  bool close_forced = false;   // the peer did not answer our close in time
  bool write_torn = false;     // a write did not finish within write_stall_timeout
  bool write_watched = false;  // write_timer is armed
  std::chrono::steady_clock::time_point write_since;  // start of the write in progress
  bool finished = false;                              // run() is over
  // The latest arrival of a message (or of a read's end), and the silence limit in force.
  std::chrono::steady_clock::time_point last_arrival = std::chrono::steady_clock::now();
  std::chrono::milliseconds silence_limit{0};
  std::uint64_t silence_watch = 0;  // counts the watches begun; only the latest one counts
  bool silent = false;              // given up for silence
  error_code read_ec;
  error_code close_ec;

  // Any thread. While `accepting`, sends and closes may be posted to `ioc`; while `loop_alive`
  // (until run() is over), any work posted will be run.
  mutable std::mutex mu;
  bool accepting = false;
  bool loop_alive = false;
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

WsConnection::~WsConnection() = default;

// ---- opening ------------------------------------------------------------------------------------

// One opening of a connection, in steps, all on the thread that calls open(). The name lookup
// blocks that thread (it waits, with the deadline, for the lookup thread) and so does the TLS
// set-up; their failures are thrown at once. From the TCP connect on, each step is started by a
// do_x on the connection's io_context and finished by its on_x, which starts the next; the first
// failure ends the chain and is kept, and run() reports it once the io_context has nothing left
// to do. One deadline covers every step. The pending steps hold the opening alive.
class WsConnection::Opening : public std::enable_shared_from_this<Opening> {
 public:
  Opening(Impl& d, std::string_view url, Endpoint ep)
      : _d(d),
        _ep(std::move(ep)),
        _deadline(std::chrono::steady_clock::now() + d.options.open_timeout),
        _late("opening " + std::string(url) + " not complete within " +
              seconds_text(d.options.open_timeout)),
        _timer(d.ioc.get_executor()) {}

  // Returns once the connection is open; throws WsError otherwise.
  void run() {
    do_resolve();
    _d.ioc.run();
    _d.ioc.restart();
    if (_timed_out) throw WsError(_late);
    if (!_opened) throw WsError(_failure.value_or("WebSocket opening failed"));
  }

 private:
  void do_resolve() {
    error_code not_numeric;
    const asio::ip::address address = asio::ip::make_address(_ep.host, not_numeric);
    _by_name = bool(not_numeric);
    if (_by_name) return on_resolve(look_up(_ep, _d.options.resolve, _deadline, _late));
    // An address needs no lookup (and no lookup thread).
    on_resolve({tcp::endpoint(address, static_cast<unsigned short>(std::stoi(_ep.port)))});
  }

  void on_resolve(std::vector<tcp::endpoint> targets) {
    if (_ep.tls) set_up_tls();
    _timer.expires_at(_deadline);
    _timer.async_wait(beast::bind_front_handler(&Opening::on_deadline, shared_from_this()));
    do_connect(std::move(targets));
  }

#if KELVARO_WS_TLS
  void set_up_tls() {
    try {
      _d.tls_context.emplace(asio::ssl::context::tls_client);
      _d.tls_context->set_default_verify_paths();  // the system's trust store (or SSL_CERT_FILE)
      _d.tls_context->set_verify_mode(asio::ssl::verify_peer);
    } catch (const std::exception& e) {
      throw WsError(std::string("TLS set-up failed: ") + e.what());
    }
    SSL* ssl = _d.ws.next_layer().start_tls(*_d.tls_context).native_handle();
    bool checks_set = true;
    if (_by_name) {
      // A name is sent as SNI and must be one that the certificate names.
      checks_set = SSL_set_tlsext_host_name(ssl, _ep.host.c_str()) == 1 &&
                   SSL_set1_host(ssl, _ep.host.c_str()) == 1;
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    } else {
      checks_set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), _ep.host.c_str()) == 1;
    }
    if (!checks_set) throw WsError("TLS set-up failed for " + _ep.host);
  }
#else
  // This build has no TLS library for wss:// (the KIS real-time service is plain ws://).
  void set_up_tls() { throw WsError("wss:// is not supported by this build: " + _ep.host_header); }
#endif

  void do_connect(std::vector<tcp::endpoint> targets) {
    asio::async_connect(socket_of(_d.ws), std::move(targets),
                        beast::bind_front_handler(&Opening::on_connect, shared_from_this()));
  }

  void on_connect(const error_code& ec, const tcp::endpoint&) {
    if (_timed_out) return;
    if (ec) return fail("cannot connect to " + _ep.host_header + ": " + ec.message());
    error_code ignored;
    // Small messages go out at once; Nagle would hold a send back for the peer's ACK.
    socket_of(_d.ws).set_option(tcp::no_delay(true), ignored);
    if (_d.options.keep_alive) {
      enable_keep_alive(static_cast<std::intptr_t>(socket_of(_d.ws).native_handle()),
                        *_d.options.keep_alive);
    }
    _d.ws.read_message_max(_d.options.max_message_bytes);
    _d.ws.auto_fragment(false);
    _d.ws.write_buffer_bytes(WRITE_BUFFER_BYTES);
#if KELVARO_WS_TLS
    if (_d.ws.next_layer().tls() != nullptr) return do_tls_handshake();
#endif
    do_ws_handshake();
  }

#if KELVARO_WS_TLS
  void do_tls_handshake() {
    _d.ws.next_layer().tls()->async_handshake(
        asio::ssl::stream_base::client,
        beast::bind_front_handler(&Opening::on_tls_handshake, shared_from_this()));
  }

  void on_tls_handshake(const error_code& ec) {
    if (_timed_out) return;
    if (ec) {
      return fail("TLS opening with " + _ep.host_header +
                  " failed: " + tls_failure(*_d.ws.next_layer().tls(), ec));
    }
    do_ws_handshake();
  }
#endif

  void do_ws_handshake() {
    _d.ws.async_handshake(_upgrade_answer, _ep.host_header, _ep.target,
                          beast::bind_front_handler(&Opening::on_ws_handshake, shared_from_this()));
  }

  void on_ws_handshake(const error_code& ec) {
    if (_timed_out) return;
    if (ec == websocket::error::upgrade_declined) {
      return fail("WebSocket opening declined by " + _ep.host_header + ": HTTP " +
                  std::to_string(_upgrade_answer.result_int()));
    }
    if (ec) return fail("WebSocket opening with " + _ep.host_header + " failed: " + ec.message());
    _opened = true;
    _timer.cancel();
  }

  // The deadline passed with a step still pending: closing the socket ends that step.
  void on_deadline(const error_code& ec) {
    if (ec || _opened || _failure) return;
    _timed_out = true;
    error_code ignored;
    socket_of(_d.ws).close(ignored);
  }

  void fail(std::string what) {
    if (!_failure) _failure = std::move(what);
    _timer.cancel();
  }

  Impl& _d;
  const Endpoint _ep;
  const std::chrono::steady_clock::time_point _deadline;
  const std::string _late;  // the failure when the deadline passes
  Timer _timer;             // the deadline
  bool _by_name = false;    // the host is a name, not an address
  bool _timed_out = false;
  bool _opened = false;
  std::optional<std::string> _failure;
  websocket::response_type _upgrade_answer;
};

std::shared_ptr<WsConnection> WsConnection::open(std::string_view url, const Options& options) {
  Endpoint ep = parse_ws_url(url);
  auto conn = std::shared_ptr<WsConnection>(new WsConnection(std::make_unique<Impl>(options)));
  Impl& d = *conn->_impl;
  d.ws.next_layer().on_held_written([&d](const error_code& ec) {
    settle_held(d, ec ? std::optional<std::string>(ec.message()) : std::nullopt);
  });
  // Ends before the connection: its deadline timer belongs to the connection's io_context.
  std::make_shared<Opening>(d, url, std::move(ep))->run();

  // The closing handshake is bounded; there are no idle time-outs or pings of our own.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = options.close_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  d.ws.set_option(t);
  {
    std::lock_guard lock(d.mu);
    d.accepting = true;
    d.loop_alive = true;
  }
  return conn;
}

bool WsConnection::is_open() const {
  std::lock_guard lock(_impl->mu);
  return _impl->accepting;
}

// ---- driving thread -----------------------------------------------------------------------------

void WsConnection::run(const WsMessageHandler& handler) {
  Impl& d = *_impl;
  d.handler = &handler;
  d.last_arrival = std::chrono::steady_clock::now();
  if (d.silence_limit == std::chrono::milliseconds::zero())
    d.silence_limit = d.options.silence_limit;
  read_next(shared_from_this());
  if (d.silence_limit > std::chrono::milliseconds::zero()) watch_silence(shared_from_this());
  std::exception_ptr thrown;
  for (;;) {
    try {
      d.ioc.run();
      break;
    } catch (...) {
      // A handler failed; tear the connection down and let the remaining work finish.
      if (!thrown) thrown = std::current_exception();
      d.pause_guard.reset();
      error_code ignored;
      socket_of(d.ws).close(ignored);
    }
  }
  d.finished = true;
  d.pause_guard.reset();
  {
    std::lock_guard lock(d.mu);
    d.accepting = false;
    d.loop_alive = false;
  }
  error_code ignored;
  socket_of(d.ws).close(ignored);
  d.write_timer.cancel();
  d.close_timer.cancel();
  d.silence_timer.cancel();
  // Sends and closes posted before `accepting` went false, and completions that were ready
  // when the loop stopped: they all fail now. Beast's own timers may still be pending; they
  // go with the io_context.
  d.ioc.restart();
  d.ioc.poll();
  while (!d.queue.empty()) {
    d.queue.front()->finish("the connection is closed");
    d.queue.pop_front();
  }
  settle_held(d, std::string("the connection is closed"));
  d.handler = nullptr;

  if (thrown) std::rethrow_exception(thrown);
  if (d.silent) {
    throw WsError("nothing arrived for " + seconds_text(d.silence_limit), WsEnd::silent);
  }
  if (d.write_torn) {
    throw WsError("a message could not be written within " +
                      seconds_text(d.options.write_stall_timeout) + ": the peer stopped reading",
                  WsEnd::network);
  }
  if (d.close_started) {
    if (d.close_forced) {
      throw WsError("the peer did not answer the close within " +
                    seconds_text(d.options.close_timeout));
    }
    return;  // our own close: whatever the read saw last is its echo
  }
  if (d.read_ec == websocket::error::closed) {
    const websocket::close_reason& why = d.ws.reason();
    const auto code = why.code;
    if (code == websocket::close_code::normal || code == websocket::close_code::going_away ||
        code == websocket::close_code::none || code == websocket::close_code::no_status) {
      return;
    }
    std::string text = "closed by the peer with code " + std::to_string(code);
    if (!why.reason.empty()) text += " (" + std::string(why.reason.data(), why.reason.size()) + ")";
    throw WsError(text);
  }
  if (d.read_ec == websocket::error::message_too_big) {
    throw WsError("incoming message larger than " + std::to_string(d.options.max_message_bytes) +
                  " bytes");
  }
  throw WsError("connection lost: " + d.read_ec.message(), end_of(d.read_ec));
}

// The connection is over once nothing of ours is pending: no read (a paused read counts as
// pending), no write, and the close (if we started one) has finished. Beast may still hold a
// timer of its own; run() does not wait for it.
void WsConnection::finish_if_done(WsConnection& c) {
  Impl& d = *c._impl;
  if (d.finished || d.reading) return;
  if (d.paused && !d.close_started && !d.write_torn) return;
  if (d.close_started && !d.close_done) return;
  if (d.writing) {
    // Receiving has ended for good, so the connection is gone: end the write too.
    error_code ignored;
    socket_of(d.ws).close(ignored);
    return;  // its completion comes back here
  }
  d.pause_guard.reset();
  d.ioc.stop();
}

void WsConnection::read_next(const std::shared_ptr<WsConnection>& c) {
  Impl& d = *c->_impl;
  d.reading = true;
  d.rdyn.emplace(d.rbuf);
  d.ws.async_read(*d.rdyn, [c](const error_code& ec, std::size_t) {
    Impl& d = *c->_impl;
    d.reading = false;
    if (d.finished) return;
    if (ec) {
      d.read_ec = ec;
      return finish_if_done(*c);
    }
    d.last_arrival = std::chrono::steady_clock::now();
    bool go_on = true;
    if (d.handler != nullptr && *d.handler) go_on = (*d.handler)(d.rbuf, d.ws.got_binary());
    d.rbuf.clear();
    if (d.rbuf.capacity() > KEPT_READ_BUFFER_BYTES) std::string().swap(d.rbuf);
    if (!go_on || d.close_started) {
      // The close reads (and drops) whatever comes before the peer's close frame.
      begin_close(c);
      return finish_if_done(*c);
    }
    if (d.pause_asked) {
      d.pause_asked = false;
      d.paused = true;
      d.pause_guard.emplace(d.ioc.get_executor());
      return;
    }
    read_next(c);
  });
}

void WsConnection::pause_reading() { _impl->pause_asked = true; }

void WsConnection::resume_reading() noexcept {
  try {
    std::lock_guard lock(_impl->mu);
    if (!_impl->loop_alive) return;
    asio::post(_impl->ioc, [c = shared_from_this()] {
      Impl& d = *c->_impl;
      d.pause_asked = false;
      if (!d.paused || d.finished) return;
      d.paused = false;
      d.pause_guard.reset();
      // A close started meanwhile does its own reading.
      if (!d.close_started && !d.write_torn) read_next(c);
    });
  } catch (...) {
    // Posting only fails when memory runs out; the connection then ends with the process.
  }
}

void WsConnection::begin_close(const std::shared_ptr<WsConnection>& c) {
  Impl& d = *c->_impl;
  if (d.close_started || d.finished) return;
  d.close_started = true;
  d.pause_guard.reset();  // the close reads on its own
  // Nothing queued goes out after the close frame. Messages held back in the layer do go out,
  // right before it, and are settled by that write.
  while (!d.queue.empty()) {
    d.queue.front()->finish("the connection is closing");
    d.queue.pop_front();
  }
  if (!d.ws.is_open()) {
    // The peer's close or a failure got there first.
    d.close_done = true;
    return;
  }
  d.ws.async_close(websocket::close_code::normal, [c](const error_code& ec) {
    Impl& d = *c->_impl;
    d.close_ec = ec;
    d.close_done = true;
    d.close_timer.cancel();
    finish_if_done(*c);
  });
  // Beast's close waits for a write in progress, which a peer that stopped reading can hold
  // for ever; past the bound the socket is torn down, which ends every operation.
  d.close_timer.expires_after(d.options.close_timeout + std::chrono::milliseconds(200));
  d.close_timer.async_wait([c](const error_code& ec) {
    Impl& d = *c->_impl;
    if (ec || d.close_done || d.finished) return;
    d.close_forced = true;
    error_code ignored;
    socket_of(d.ws).close(ignored);
  });
}

void WsConnection::enqueue(const std::shared_ptr<WsConnection>& c, std::shared_ptr<SendOp> op) {
  Impl& d = *c->_impl;
  if (d.finished || d.close_started || d.write_torn || !d.ws.is_open()) {
    op->finish(
        std::string(d.close_started ? "the connection is closing" : "the connection is not open"));
    return;
  }
  // A pong answers something that just arrived; messages keep their order behind it.
  if (op->pong) {
    d.queue.push_front(std::move(op));
  } else {
    d.queue.push_back(std::move(op));
  }
  if (!d.writing) write_next(c);
}

void WsConnection::write_next(const std::shared_ptr<WsConnection>& c) {
  Impl& d = *c->_impl;
  // Once closing, bytes held back leave with the close frame (which settles them), if at all.
  if (d.finished || d.close_started || d.write_torn) return;
  CorkedStream& layer = d.ws.next_layer();
  while (!d.queue.empty()) {
    std::shared_ptr<SendOp> op = std::move(d.queue.front());
    d.queue.pop_front();
    if (!op->take_on()) continue;  // withdrawn by its sender: never goes out
    d.writing = true;
    // Another message right behind this one: hold this one back and send both together. The
    // one behind is taken on at once, so that the held bytes always have a write to leave with.
    bool more = false;
    if (layer.held_bytes() + op->text.size() < CorkedStream::HELD_WRITE_BYTES) {
      while (!d.queue.empty() && !d.queue.front()->take_on()) d.queue.pop_front();
      more = !d.queue.empty();
    }
    d.write_since = std::chrono::steady_clock::now();
    if (!d.write_watched) watch_write(c);
    const auto failure = [c](const error_code& ec) -> std::optional<std::string> {
      if (!ec) return std::nullopt;
      const Impl& d = *c->_impl;
      if (!d.write_torn) return ec.message();
      return "not written within " + seconds_text(d.options.write_stall_timeout) +
             ": the peer stopped reading, the connection is given up";
    };
    if (op->pong) {
      // A pong is never held back: whatever the layer holds leaves with it.
      const std::size_t size = std::min(op->text.size(), websocket::ping_data::static_capacity);
      d.ws.async_pong(websocket::ping_data(op->text.data(), size),
                      [c, op, failure](const error_code& ec) { written(c, op, failure(ec)); });
      return;
    }
    d.ws.text(true);
    layer.cork(more);
    d.ws.async_write(asio::buffer(op->text), [c, op, failure](const error_code& ec, std::size_t) {
      written(c, op, failure(ec));
    });
    layer.cork(false);  // only the write started just now is held back
    return;
  }
}

void WsConnection::written(const std::shared_ptr<WsConnection>& c,
                           const std::shared_ptr<SendOp>& op,
                           const std::optional<std::string>& failure) {
  Impl& d = *c->_impl;
  d.writing = false;
  CorkedStream& layer = d.ws.next_layer();
  if (failure) {
    op->finish(failure);
  } else if (layer.written() >= layer.appended()) {
    op->finish(std::nullopt);  // on the socket, alone or with the held bytes before it
  } else {
    // Held back: settled by the write that takes it along (the next message's, a pong's, the
    // close frame's), or failed when none does.
    d.held_ops.push_back({op, layer.appended()});
  }
  write_next(c);
  finish_if_done(*c);
}

// One timer watches for silence: it fires once the limit has passed since the latest arrival
// it knows of, and re-arms from the arrival it finds then, so a stream of messages costs no
// timer per message. A new limit starts a new watch; the old one's wait ends unheeded.
void WsConnection::watch_silence(const std::shared_ptr<WsConnection>& c) {
  Impl& d = *c->_impl;
  const std::uint64_t watch = ++d.silence_watch;
  d.silence_timer.expires_at(d.last_arrival + d.silence_limit);
  d.silence_timer.async_wait([c, watch](const error_code& ec) {
    Impl& d = *c->_impl;
    if (ec || watch != d.silence_watch || d.finished || d.silent) return;
    const auto now = std::chrono::steady_clock::now();
    // Paused: the messages wait in the socket for the page, which is no silence of the peer.
    if (d.paused) d.last_arrival = now;
    if (now - d.last_arrival < d.silence_limit) return watch_silence(c);
    d.silent = true;
    error_code ignored;
    socket_of(d.ws).close(ignored);  // every pending operation ends; run() reports why
  });
}

// After a write of held bytes (`failure` empty: it succeeded), or when the connection ends.
void WsConnection::settle_held(Impl& d, const std::optional<std::string>& failure) {
  const std::uint64_t written = d.ws.next_layer().written();
  std::vector<Impl::Held> waiting;
  for (auto& h : d.held_ops) {
    if (!failure && h.end > written) {
      waiting.push_back(std::move(h));
    } else {
      h.op->finish(failure);
    }
  }
  d.held_ops = std::move(waiting);
}

// One timer watches the writes: it fires at the latest write_stall_timeout after the write in
// progress started, and only re-arms while writes go on, so a burst costs no timer per message.
void WsConnection::watch_write(const std::shared_ptr<WsConnection>& c) {
  Impl& d = *c->_impl;
  d.write_watched = true;
  d.write_timer.expires_at(d.write_since + d.options.write_stall_timeout);
  d.write_timer.async_wait([c](const error_code& ec) {
    Impl& d = *c->_impl;
    d.write_watched = false;
    if (ec || d.finished || !d.writing || d.write_torn) return;
    if (std::chrono::steady_clock::now() - d.write_since < d.options.write_stall_timeout) {
      return watch_write(c);  // a later write is in progress; watch it
    }
    d.write_torn = true;
    error_code ignored;
    socket_of(d.ws).close(ignored);  // every pending operation ends; run() reports why
  });
}

// ---- any thread ---------------------------------------------------------------------------------

void WsConnection::send_text(std::string text, std::chrono::milliseconds bound) {
  auto op = std::make_shared<SendOp>(std::move(text));
  {
    std::lock_guard lock(_impl->mu);
    if (!_impl->accepting) throw WsError("the connection is not open");
    asio::post(_impl->ioc, [c = shared_from_this(), op] { enqueue(c, op); });
  }
  std::unique_lock lock(op->m);
  if (!op->cv.wait_for(lock, bound, [&] { return op->done; })) {
    if (!op->started) {
      op->abandoned = true;
      throw WsError("the message did not go out within " + seconds_text(bound));
    }
    // Its write may still complete: the outcome is that write's, which the stall guard and
    // the close bound make sure comes.
    const Options& o = _impl->options;
    if (!op->cv.wait_for(lock, o.write_stall_timeout + o.close_timeout + TORN_WRITE_WAIT,
                         [&] { return op->done; })) {
      throw WsError("the message did not go out within " + seconds_text(bound));
    }
  }
  if (op->error) throw WsError(*op->error);
}

bool WsConnection::queue_text(std::string text) {
  auto op = std::make_shared<SendOp>(std::move(text));
  std::lock_guard lock(_impl->mu);
  if (!_impl->accepting) return false;
  asio::post(_impl->ioc, [c = shared_from_this(), op] { enqueue(c, op); });
  return true;
}

bool WsConnection::queue_pong(std::string payload) {
  auto op = std::make_shared<SendOp>(std::move(payload), true);
  std::lock_guard lock(_impl->mu);
  if (!_impl->accepting) return false;
  asio::post(_impl->ioc, [c = shared_from_this(), op] { enqueue(c, op); });
  return true;
}

void WsConnection::set_silence_limit(std::chrono::milliseconds limit) noexcept {
  try {
    std::lock_guard lock(_impl->mu);
    if (!_impl->loop_alive) return;
    asio::post(_impl->ioc, [c = shared_from_this(), limit] {
      Impl& d = *c->_impl;
      if (d.finished || d.silent) return;
      d.silence_limit = limit;
      if (limit > std::chrono::milliseconds::zero()) return watch_silence(c);
      ++d.silence_watch;  // no watch is current
      d.silence_timer.cancel();
    });
  } catch (...) {
    // Posting only fails when memory runs out; the connection then ends with the process.
  }
}

void WsConnection::close() noexcept {
  try {
    std::lock_guard lock(_impl->mu);
    if (!_impl->accepting) return;
    _impl->accepting = false;
    asio::post(_impl->ioc, [c = shared_from_this()] { begin_close(c); });
  } catch (...) {
    // Posting only fails when memory runs out; the connection then ends with the process.
  }
}

}  // namespace kelvaro::relay
