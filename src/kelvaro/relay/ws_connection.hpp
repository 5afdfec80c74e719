// One WebSocket client connection (RFC 6455) on Boost.Beast: ws://, or wss:// over TLS with the
// system's trust store, the host name verified and sent as SNI. Beast and Asio stay in
// ws_connection.cpp and corked_stream.hpp; this header names none of their types.
//
// Threads:
// - The driving thread opens the connection and then calls run(). It alone drives the
//   connection's io_context and so alone touches the Beast stream: a Beast stream is not safe to
//   read on one thread while another writes to it or closes it.
// - Any other thread calls send_text(), queue_text(), close(), resume_reading() and is_open();
//   they post their work to the io_context and never touch the stream. The driving thread may
//   call queue_text() between open() and run(), never send_text() (nothing would write it).
// - "ws-lookup", one per opening by name: the name lookup of open(). A lookup in progress cannot
//   be cancelled, so when the opening runs out of time that thread is abandoned and ends on its
//   own, holding nothing of the connection.
//
// The opening runs in named steps on the driving thread: the lookup, the TLS set-up, then on the
// io_context do_connect/on_connect, do_tls_handshake/on_tls_handshake and
// do_ws_handshake/on_ws_handshake, under one deadline (open_timeout).
//
// Writes: sends are queued, so every message goes out whole, one after another. Every byte
// (messages, pongs, the close frame) leaves through one ordered write path, Beast's, into the
// CorkedStream under it, which may hold a message back to send it with the ones right behind it
// (corked_stream.hpp says why that is safe). A write that stalls for write_stall_timeout gives
// the connection up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelvaro/relay/liveness.hpp"

namespace kelvaro::relay {

// How a connection that was open ended, as far as the client can tell.
enum class WsEnd {
  failure,  // anything else: a protocol error, a message over the limit, a close code of error
  closed,   // the peer ended TCP without a close frame (a FIN or a reset)
  network,  // the network did not carry our bytes: keep-alive or retransmission gave up, no route
  silent,   // nothing arrived for longer than the silence limit
};

// A failure of the connection: the opening, the connection breaking, a message over the
// limit, a send that did not go out. what() describes it for the log.
class WsError : public std::runtime_error {
 public:
  explicit WsError(const std::string& what, WsEnd end = WsEnd::failure)
      : std::runtime_error(what), _end(end) {}
  WsEnd end() const { return _end; }

 private:
  WsEnd _end;
};

// Called on the driving thread for each whole incoming message, in order of arrival. `data`
// may be moved from. Return false to stop receiving: the connection is then closed. To take no
// further message for a while, call pause_reading() before returning true.
using WsMessageHandler = std::function<bool(std::string& data, bool binary)>;

// Looks up a host name: the addresses to try, in order, as numeric text. May block for as long
// as it likes; throws (any exception, its what() is logged) when the name cannot be resolved.
using WsResolver = std::function<std::vector<std::string>(const std::string& host)>;

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  struct Options {
    // The whole opening (name lookup, TCP connect, HTTP upgrade) must be done within this.
    std::chrono::milliseconds open_timeout{12'000};
    // Incoming messages larger than this fail the connection (close code 1009).
    std::size_t max_message_bytes = 8 * 1024 * 1024;
    // How long a close waits for the peer's answering close frame before the socket is torn
    // down: a live peer answers within a round trip, and a stop must end the receiving soon.
    std::chrono::milliseconds close_timeout{1'000};
    // A write that has not finished this long after it started means that the peer stopped
    // reading: the connection is then given up (run() throws), which ends the write.
    std::chrono::milliseconds write_stall_timeout{10'000};
    // The name lookup; empty: the system's (getaddrinfo). Tests put a stalling one here.
    WsResolver resolve;
    // TCP keep-alive on the socket; nothing: the system's default (off).
    std::optional<KeepAlive> keep_alive = KeepAlive{};
    // When nothing at all has arrived for this long, the connection is given up (run() throws
    // WsError with WsEnd::silent); zero: never. While reading is paused nothing counts as
    // silence, since the messages wait in the socket.
    std::chrono::milliseconds silence_limit{0};
  };

  // Opens a connection to a ws:// or wss:// URL on the calling thread, which becomes the
  // driving thread and must call run() next. Throws WsError when the URL is not usable, the
  // peer cannot be reached, its certificate is not trusted or not for the URL's host, it
  // refuses the upgrade, or the opening is not complete within open_timeout (the name lookup
  // included).
  static std::shared_ptr<WsConnection> open(std::string_view url, const Options& options);

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Receives until the connection ends, calling `handler` for each message (an empty handler
  // drops them). Returns normally when the connection was closed normally, by either side
  // (a close frame with 1000, 1001 or no code from the peer, or close() here); throws WsError
  // for any other ending. When it returns the connection is closed and later sends fail at
  // once. Call once, on the thread that opened the connection.
  void run(const WsMessageHandler& handler);

  // Sends `text` as one text message; from any thread. Returns once the whole message has
  // reached the socket; throws WsError when it did not, and then the peer never receives it:
  // - a message whose write has not started within `bound` is withdrawn and never sent;
  // - a write that has started is waited for, since it may still complete; at the latest
  //   write_stall_timeout after it started, the connection gives it up.
  // A message that went out together with the close frame counts as sent.
  void send_text(std::string text, std::chrono::milliseconds bound);

  // Queues `text` as one text message behind every message queued before it and ahead of
  // every one queued after, and returns at once; from any thread, also before run() (it then
  // goes out once run() starts). False when the connection is no longer open. Nothing reports
  // whether it reached the socket: a write that fails breaks the connection, and run() ends.
  bool queue_text(std::string text);

  // Queues a pong frame carrying `payload` (its first 125 bytes, as a control frame can carry
  // no more) ahead of every message still waiting, and returns at once; from any thread. False
  // when the connection is no longer open.
  bool queue_pong(std::string payload);

  // Changes the silence limit (see Options); from any thread. Silence counts from the latest
  // arrival, whatever the limit was then.
  void set_silence_limit(std::chrono::milliseconds limit) noexcept;

  // Called from the handler: after it returns, no further message is read until
  // resume_reading(). Sends, close() and the closing handshake go on meanwhile; pings of the
  // peer are answered once reading resumes (they wait in the socket behind the messages), and
  // the peer is held back by TCP flow control.
  void pause_reading();
  // Reading continues after pause_reading(); from any thread, any number of times.
  void resume_reading() noexcept;

  // Starts the closing handshake; from any thread, any number of times. The receiving in run()
  // ends promptly afterwards. Never throws.
  void close() noexcept;

  // True from a successful open until run() has seen the connection end or close() was called.
  bool is_open() const;

 private:
  struct Impl;
  struct SendOp;
  class Opening;
  explicit WsConnection(std::unique_ptr<Impl> impl);
  // Work on the driving thread; each holds the connection alive while it is pending.
  static void read_next(const std::shared_ptr<WsConnection>& c);
  static void begin_close(const std::shared_ptr<WsConnection>& c);
  static void enqueue(const std::shared_ptr<WsConnection>& c, std::shared_ptr<SendOp> op);
  static void write_next(const std::shared_ptr<WsConnection>& c);
  static void finish_if_done(WsConnection& c);
  static void settle_held(Impl& d, const std::optional<std::string>& failure);
  static void watch_write(const std::shared_ptr<WsConnection>& c);
  static void watch_silence(const std::shared_ptr<WsConnection>& c);
  // After a write (a message's or a pong's); `failure` says why it did not go out.
  static void written(const std::shared_ptr<WsConnection>& c, const std::shared_ptr<SendOp>& op,
                      const std::optional<std::string>& failure);

  std::unique_ptr<Impl> _impl;
};

}  // namespace kelvaro::relay
