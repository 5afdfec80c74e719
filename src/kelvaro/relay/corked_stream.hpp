// The stream under a WebSocket connection's Beast stream: buffered reads (or TLS over the
// socket), and writes that can be held back ("corked") while the connection has more messages to
// send right behind them. Private to ws_connection.cpp; it keeps Beast and Asio out of every
// public header.
//
// Why it exists: a burst of small sends would cost one system call and one wake-up of the peer
// per message. Beast writes each message with a write
// of its own, so the holding back has to happen under Beast, in the stream it writes to: a write
// started while corked is copied aside and completes at once; the next write started uncorked
// takes everything held along in one write to the socket.
//
// Why it is safe: only Beast writes through this stream, and Beast starts one write at a time
// (messages, pongs and the close frame take turns on its write lock). Bytes held back are
// therefore only ever written by the next of Beast's own writes; there is no second path to the
// socket that could run beside it, and the bytes leave in the order Beast wrote them.
//
// Threads: everything runs on the connection's one driving thread (the one that runs its
// io_context); nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#if KELVARO_WS_TLS
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#endif
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace kelvaro::relay {

class CorkedStream {
 public:
  // I/O objects bound to the connection's io_context by type: the type-erased default executor
  // is copied on every step of every operation, which costs a third of the receive throughput.
  using executor_type = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
  using BufferedSocket = boost::beast::buffered_read_stream<Socket, boost::beast::flat_buffer>;
#if KELVARO_WS_TLS
  // TLS straight over the socket: it reads in records of its own, a read buffer under it would
  // only add a copy.
  using TlsStream = boost::asio::ssl::stream<Socket&>;
#endif
  using next_layer_type = BufferedSocket;
  using error_code = boost::system::error_code;

  // Incoming bytes are read in chunks of this size and handed to Beast from memory. Beast's own
  // read buffer takes 1536 bytes at a time, which costs a system call (and a turn of the event
  // loop) for every few small messages.
  static constexpr std::size_t SOCKET_READ_BYTES = 64 * 1024;
  // While more sends are queued, the bytes of a message are held back, up to this much, and go
  // to the socket with the last one: one system call (and one wake-up of the peer) per burst.
  static constexpr std::size_t HELD_WRITE_BYTES = 256 * 1024;

  explicit CorkedStream(const executor_type& ex) : _next(ex) {
    _next.capacity(SOCKET_READ_BYTES);
    _next.buffer().reserve(SOCKET_READ_BYTES);
  }
  executor_type get_executor() noexcept { return _next.get_executor(); }
  BufferedSocket& next_layer() noexcept { return _next; }
  Socket& socket() noexcept { return _next.next_layer(); }

#if KELVARO_WS_TLS
  // From now on all bytes pass through TLS over the socket.
  TlsStream& start_tls(boost::asio::ssl::context& ctx) {
    _tls = std::make_unique<TlsStream>(socket(), ctx);
    return *_tls;
  }
  TlsStream* tls() noexcept { return _tls.get(); }
#endif

  // Writes started while corked are only held back; the next write started uncorked takes them
  // along.
  void cork(bool on) noexcept { _corked = on; }
  bool holding() const noexcept { return !_held.empty(); }
  std::size_t held_bytes() const noexcept { return _held.size(); }
  // Bytes ever held back, and how many of them have been written to the socket. A write whose
  // last byte is at position p has reached the socket once written() >= p.
  std::uint64_t appended() const noexcept { return _appended; }
  std::uint64_t written() const noexcept { return _written; }
  // Called after every write of held bytes, with its outcome.
  void on_held_written(std::function<void(const error_code&)> f) {
    _on_held_written = std::move(f);
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
#if KELVARO_WS_TLS
    if (_tls) return _tls->async_read_some(buffers, std::forward<Handler>(handler));
#endif
    _next.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    const std::size_t n = asio::buffer_size(buffers);
    if (!_corked && _held.empty()) {
#if KELVARO_WS_TLS
      if (_tls) return _tls->async_write_some(buffers, std::forward<Handler>(handler));
#endif
      _next.async_write_some(buffers, std::forward<Handler>(handler));
      return;
    }
    const std::size_t at = _held.size();
    _held.resize(at + n);
    asio::buffer_copy(asio::buffer(_held.data() + at, n), buffers);
    _appended += n;
    if (_corked) {
      const auto ex = asio::get_associated_executor(handler, get_executor());
      asio::post(ex,
                 boost::beast::bind_front_handler(std::forward<Handler>(handler), error_code{}, n));
      return;
    }
    write_held([this, n, h = std::forward<Handler>(handler)](const error_code& ec) mutable {
      std::move(h)(ec, ec ? 0 : n);
    });
  }

 private:
  // Hands everything held back to the socket, as part of the write that Beast has in progress.
  template <class Done>
  void write_held(Done&& done) {
    auto finished = [this, d = std::forward<Done>(done)](const error_code& ec,
                                                         std::size_t) mutable {
      if (!ec) _written = _appended;
      _held.clear();
      if (_held.capacity() > HELD_WRITE_BYTES) std::string().swap(_held);
      if (_on_held_written) _on_held_written(ec);
      d(ec);
    };
#if KELVARO_WS_TLS
    if (_tls) {
      boost::asio::async_write(*_tls, boost::asio::buffer(_held), std::move(finished));
      return;
    }
#endif
    boost::asio::async_write(_next, boost::asio::buffer(_held), std::move(finished));
  }

  BufferedSocket _next;
#if KELVARO_WS_TLS
  std::unique_ptr<TlsStream> _tls;
#endif
  bool _corked = false;
  std::string _held;
  std::uint64_t _appended = 0;
  std::uint64_t _written = 0;
  std::function<void(const error_code&)> _on_held_written;
};

// Beast ends a connection through these; they are found by argument-dependent lookup.
inline void teardown(boost::beast::role_type role, CorkedStream& stream,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, stream.socket(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, CorkedStream& stream, Handler&& handler) {
#if KELVARO_WS_TLS
  if (CorkedStream::TlsStream* tls = stream.tls()) {
    // The WebSocket closing handshake is complete; TLS says goodbye too. Whatever the peer
    // answers (or a peer that just closes the socket), the connection is over.
    tls->async_shutdown(
        [&stream, h = std::forward<Handler>(handler)](const boost::system::error_code&) mutable {
          boost::system::error_code ignored;
          stream.socket().close(ignored);
          std::move(h)(boost::system::error_code{});
        });
    return;
  }
#endif
  boost::beast::websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
}

}  // namespace kelvaro::relay
