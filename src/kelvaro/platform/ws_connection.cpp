#include "kelvaro/platform/ws_connection.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace kelvaro::platform {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
// I/O objects bound to the connection's io_context by type: the type-erased default executor
// is copied on every step of every operation, which costs a third of the receive throughput.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;

namespace {

// Incoming bytes are read in chunks of this size and handed to Beast from memory. Beast's own
// read buffer takes 1536 bytes at a time, which costs a system call (and a turn of the event
// loop) for every few small messages.
constexpr std::size_t SOCKET_READ_BYTES = 64 * 1024;
// While more sends are queued, the bytes of a message are held back, up to this much, and go to
// the socket with the last one: one system call (and one wake-up of the peer) per burst.
constexpr std::size_t HELD_WRITE_BYTES = 256 * 1024;

using BufferedSocket = beast::buffered_read_stream<Socket, beast::flat_buffer>;

// The layer under the WebSocket stream: buffered reads, and writes that can be held back
// ("corked") while the connection has more messages to send right behind them. Everything runs
// on the connection's one driving thread.
class CorkedStream {
 public:
  using executor_type = Executor;
  using next_layer_type = BufferedSocket;

  explicit CorkedStream(const Executor& ex) : next_(ex) {
    next_.capacity(SOCKET_READ_BYTES);
    next_.buffer().reserve(SOCKET_READ_BYTES);
  }
  executor_type get_executor() noexcept { return next_.get_executor(); }
  BufferedSocket& next_layer() noexcept { return next_; }
  Socket& socket() noexcept { return next_.next_layer(); }

  // Writes started while corked are only held back; the next write started uncorked (or a
  // flush) takes them along.
  void cork(bool on) noexcept { corked_ = on; }
  bool holding() const noexcept { return !held_.empty(); }
  std::size_t held_bytes() const noexcept { return held_.size(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    const std::size_t n = asio::buffer_size(buffers);
    if (!corked_ && held_.empty()) {
      next_.async_write_some(buffers, std::forward<Handler>(handler));
      return;
    }
    const std::size_t at = held_.size();
    held_.resize(at + n);
    asio::buffer_copy(asio::buffer(held_.data() + at, n), buffers);
    if (corked_) {
      const auto ex = asio::get_associated_executor(handler, get_executor());
      asio::post(ex, beast::bind_front_handler(std::forward<Handler>(handler), error_code{}, n));
      return;
    }
    flush([this, n, h = std::forward<Handler>(handler)](const error_code& ec) mutable {
      std::move(h)(ec, ec ? 0 : n);
    });
  }

  // Hands everything held back to the socket; `done(ec)` once it is there.
  template <class Done>
  void flush(Done&& done) {
    if (held_.empty()) {
      asio::post(get_executor(), [d = std::forward<Done>(done)]() mutable { d(error_code{}); });
      return;
    }
    asio::async_write(next_, asio::buffer(held_),
                      [this, d = std::forward<Done>(done)](const error_code& ec, std::size_t) mutable {
                        held_.clear();
                        if (held_.capacity() > HELD_WRITE_BYTES) std::string().swap(held_);
                        d(ec);
                      });
  }

 private:
  BufferedSocket next_;
  bool corked_ = false;
  std::string held_;
};

// Beast ends a connection through these; they are found by argument-dependent lookup.
[[maybe_unused]] void teardown(beast::role_type role, CorkedStream& stream, error_code& ec) {
  websocket::teardown(role, stream.socket(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, CorkedStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
}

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

struct Endpoint {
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
  if (scheme == "wss") throw WsError("wss:// URLs are not supported: " + std::string(url));
  if (scheme != "ws") throw WsError("not a ws:// URL: " + std::string(url));
  if (!u.has_authority() || u.encoded_host().empty()) {
    throw WsError("WebSocket URL without a host: " + std::string(url));
  }
  Endpoint ep;
  ep.host = u.host_address();
  ep.port = u.has_port() ? std::string(u.port()) : "80";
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

Socket& socket_of(websocket::stream<CorkedStream>& ws) { return ws.next_layer().socket(); }

}  // namespace

// One send waiting for its write. Everything but `text` is guarded by `m`.
struct WsConnection::SendOp {
  explicit SendOp(std::string t) : text(std::move(t)) {}
  std::string text;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the sender stopped waiting; never start the write
  std::optional<std::string> error;

  void finish(std::optional<std::string> failure) {
    {
      std::lock_guard lock(m);
      done = true;
      error = std::move(failure);
    }
    cv.notify_one();  // only its sender waits
  }
};

struct WsConnection::Impl {
  explicit Impl(const Options& o) : options(o) {}

  Options options;
  asio::io_context ioc{1};
  // On a plain socket rather than beast::tcp_stream: the time-outs are this file's own timers,
  // and that stream's per-operation timer bookkeeping costs receive throughput.
  websocket::stream<CorkedStream> ws{ioc.get_executor()};
  Timer close_timer{ioc.get_executor()};

  // Driving thread only.
  const WsMessageHandler* handler = nullptr;
  std::string rbuf;
  // Beast holds on to the dynamic buffer object for the whole read; one per read.
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>>
      rdyn;
  std::deque<std::shared_ptr<SendOp>> queue;
  std::vector<std::shared_ptr<SendOp>> held_ops;  // written, but held back in the layer
  bool reading = false;
  bool writing = false;
  bool close_started = false;  // by us: close() or the handler declined a message
  bool close_done = false;
  bool close_forced = false;   // the peer did not answer our close in time
  bool finished = false;       // run() is over
  error_code read_ec;
  error_code close_ec;

  // Any thread. While `accepting`, work may be posted to `ioc` and will be run.
  mutable std::mutex mu;
  bool accepting = false;
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() = default;

std::shared_ptr<WsConnection> WsConnection::open(std::string_view url, const Options& options) {
  const Endpoint ep = parse_ws_url(url);
  auto conn = std::shared_ptr<WsConnection>(new WsConnection(std::make_unique<Impl>(options)));
  Impl& d = *conn->impl_;

  Resolver resolver(d.ioc.get_executor());
  Timer deadline(d.ioc.get_executor());
  bool timed_out = false;
  std::optional<std::string> failure;
  bool opened = false;
  websocket::response_type upgrade_answer;

  auto fail = [&](std::string what) {
    if (!failure) failure = std::move(what);
    deadline.cancel();
  };

  deadline.expires_after(options.open_timeout);
  deadline.async_wait([&](const error_code& ec) {
    if (ec || opened || failure) return;
    timed_out = true;
    resolver.cancel();
    error_code ignored;
    socket_of(d.ws).close(ignored);
  });

  auto handshake = [&] {
    d.ws.async_handshake(upgrade_answer, ep.host_header, ep.target, [&](const error_code& ec) {
      if (timed_out) return;
      if (ec == websocket::error::upgrade_declined) {
        return fail("WebSocket opening declined by " + ep.host_header + ": HTTP " +
                    std::to_string(upgrade_answer.result_int()));
      }
      if (ec) return fail("WebSocket opening with " + ep.host_header + " failed: " + ec.message());
      opened = true;
      deadline.cancel();
    });
  };
  auto on_connected = [&](const error_code& ec) {
    if (timed_out) return;
    if (ec) return fail("cannot connect to " + ep.host_header + ": " + ec.message());
    error_code ignored;
    // Small messages go out at once; Nagle would hold a send back for the peer's ACK.
    socket_of(d.ws).set_option(tcp::no_delay(true), ignored);
    d.ws.read_message_max(options.max_message_bytes);
    d.ws.auto_fragment(false);
    d.ws.write_buffer_bytes(WRITE_BUFFER_BYTES);
    handshake();
  };

  error_code not_numeric;
  const asio::ip::address address = asio::ip::make_address(ep.host, not_numeric);
  if (!not_numeric) {
    // An address needs no lookup (and no lookup thread).
    const tcp::endpoint target(address, static_cast<unsigned short>(std::stoi(ep.port)));
    socket_of(d.ws).async_connect(target, on_connected);
  } else {
    resolver.async_resolve(ep.host, ep.port,
                           [&](const error_code& ec, const Resolver::results_type& results) {
                             if (timed_out) return;
                             if (ec) return fail("cannot resolve " + ep.host + ": " + ec.message());
                             asio::async_connect(
                                 socket_of(d.ws), results,
                                 [&](const error_code& ec2, const tcp::endpoint&) {
                                   on_connected(ec2);
                                 });
                           });
  }

  d.ioc.run();
  d.ioc.restart();
  if (timed_out) {
    throw WsError("opening " + std::string(url) + " not complete within " +
                  seconds_text(options.open_timeout));
  }
  if (!opened) throw WsError(failure.value_or("WebSocket opening failed"));

  // The closing handshake is bounded; there are no idle time-outs or pings of our own.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = options.close_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  d.ws.set_option(t);
  {
    std::lock_guard lock(d.mu);
    d.accepting = true;
  }
  return conn;
}

bool WsConnection::is_open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepting;
}

// ---- driving thread -----------------------------------------------------------------------------

void WsConnection::run(const WsMessageHandler& handler) {
  Impl& d = *impl_;
  d.handler = &handler;
  read_next(shared_from_this());
  std::exception_ptr thrown;
  for (;;) {
    try {
      d.ioc.run();
      break;
    } catch (...) {
      // A handler failed; tear the connection down and let the remaining work finish.
      if (!thrown) thrown = std::current_exception();
      error_code ignored;
      socket_of(d.ws).close(ignored);
    }
  }
  d.finished = true;
  {
    std::lock_guard lock(d.mu);
    d.accepting = false;
  }
  error_code ignored;
  socket_of(d.ws).close(ignored);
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
  throw WsError("connection lost: " + d.read_ec.message());
}

// The connection is over once nothing of ours is pending: no read, no write, and the close (if
// we started one) has finished. Beast may still hold a timer of its own; run() does not wait
// for it.
void WsConnection::finish_if_done(WsConnection& c) {
  Impl& d = *c.impl_;
  if (d.finished || d.reading) return;
  if (d.close_started && !d.close_done) return;
  if (d.writing) {
    // Receiving has ended for good, so the connection is gone: end the write too.
    error_code ignored;
    socket_of(d.ws).close(ignored);
    return;  // its completion comes back here
  }
  d.ioc.stop();
}

void WsConnection::read_next(const std::shared_ptr<WsConnection>& c) {
  Impl& d = *c->impl_;
  d.reading = true;
  d.rdyn.emplace(d.rbuf);
  d.ws.async_read(*d.rdyn, [c](const error_code& ec, std::size_t) {
    Impl& d = *c->impl_;
    d.reading = false;
    if (d.finished) return;
    if (ec) {
      d.read_ec = ec;
      return finish_if_done(*c);
    }
    bool go_on = true;
    if (d.handler != nullptr && *d.handler) go_on = (*d.handler)(d.rbuf, d.ws.got_binary());
    d.rbuf.clear();
    if (d.rbuf.capacity() > KEPT_READ_BUFFER_BYTES) std::string().swap(d.rbuf);
    if (!go_on || d.close_started) {
      // The close reads (and drops) whatever comes before the peer's close frame.
      begin_close(c);
      return finish_if_done(*c);
    }
    read_next(c);
  });
}

void WsConnection::begin_close(const std::shared_ptr<WsConnection>& c) {
  Impl& d = *c->impl_;
  if (d.close_started || d.finished) return;
  d.close_started = true;
  // Nothing queued goes out after the close frame.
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
    Impl& d = *c->impl_;
    d.close_ec = ec;
    d.close_done = true;
    d.close_timer.cancel();
    finish_if_done(*c);
  });
  // Beast's close waits for a write in progress, which a peer that stopped reading can hold
  // for ever; past the bound the socket is torn down, which ends every operation.
  d.close_timer.expires_after(d.options.close_timeout + std::chrono::milliseconds(200));
  d.close_timer.async_wait([c](const error_code& ec) {
    Impl& d = *c->impl_;
    if (ec || d.close_done || d.finished) return;
    d.close_forced = true;
    error_code ignored;
    socket_of(d.ws).close(ignored);
  });
}

void WsConnection::enqueue(const std::shared_ptr<WsConnection>& c, std::shared_ptr<SendOp> op) {
  Impl& d = *c->impl_;
  if (d.finished || d.close_started || !d.ws.is_open()) {
    op->finish(std::string(d.close_started ? "the connection is closing"
                                           : "the connection is not open"));
    return;
  }
  d.queue.push_back(std::move(op));
  if (!d.writing) write_next(c);
}

void WsConnection::write_next(const std::shared_ptr<WsConnection>& c) {
  Impl& d = *c->impl_;
  if (d.finished || d.close_started) {
    // Held-back messages go out with the close frame, if at all; they count as not sent.
    settle_held(d, std::string("the connection is closing"));
    return;
  }
  CorkedStream& layer = d.ws.next_layer();
  while (!d.queue.empty()) {
    std::shared_ptr<SendOp> op = std::move(d.queue.front());
    d.queue.pop_front();
    {
      std::lock_guard lock(op->m);
      if (op->abandoned) continue;
    }
    d.writing = true;
    // Another message right behind this one: hold this one back and send both together.
    const bool more = !d.queue.empty() && layer.held_bytes() + op->text.size() < HELD_WRITE_BYTES;
    d.ws.text(true);
    layer.cork(more);
    d.ws.async_write(asio::buffer(op->text), [c, op](const error_code& ec, std::size_t) {
      Impl& d = *c->impl_;
      d.writing = false;
      if (!ec && d.ws.next_layer().holding()) {
        d.held_ops.push_back(op);  // settled with the write that takes it along
      } else {
        const auto failure = ec ? std::optional<std::string>(ec.message()) : std::nullopt;
        settle_held(d, failure);
        op->finish(failure);
      }
      write_next(c);
      finish_if_done(*c);
    });
    layer.cork(false);  // only the write started just now is held back
    return;
  }
  if (layer.holding()) {
    // The messages behind the held ones were given up: send what is held.
    d.writing = true;
    layer.flush([c](const error_code& ec) {
      Impl& d = *c->impl_;
      d.writing = false;
      settle_held(d, ec ? std::optional<std::string>(ec.message()) : std::nullopt);
      write_next(c);
      finish_if_done(*c);
    });
  }
}

void WsConnection::settle_held(Impl& d, const std::optional<std::string>& failure) {
  for (auto& op : d.held_ops) op->finish(failure);
  d.held_ops.clear();
}

// ---- any thread ---------------------------------------------------------------------------------

void WsConnection::send_text(std::string text, std::chrono::milliseconds bound) {
  auto op = std::make_shared<SendOp>(std::move(text));
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->accepting) throw WsError("the connection is not open");
    asio::post(impl_->ioc, [c = shared_from_this(), op] { enqueue(c, op); });
  }
  std::unique_lock lock(op->m);
  if (!op->cv.wait_for(lock, bound, [&] { return op->done; })) {
    op->abandoned = true;
    throw WsError("the message did not go out within " + seconds_text(bound));
  }
  if (op->error) throw WsError(*op->error);
}

void WsConnection::close() noexcept {
  try {
    std::lock_guard lock(impl_->mu);
    if (!impl_->accepting) return;
    impl_->accepting = false;
    asio::post(impl_->ioc, [c = shared_from_this()] { begin_close(c); });
  } catch (...) {
    // Posting only fails when memory runs out; the connection then ends with the process.
  }
}

}  // namespace kelvaro::platform
