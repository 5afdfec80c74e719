// The KIS real-time relay client: one background worker keeps a WebSocket connection to the
// KIS real-time endpoint open while the page wants one and reopens it 3 seconds after every end
// or failure until it is stopped; a delivery thread hands every incoming message to the message
// callback.
//
// Threads:
// - "kis-ws", the relay worker (at most one active; a stopped one may still be finishing): opens,
//   runs the open hook, receives, and queues each message for delivery. It never waits for the
//   callbacks, so sends, stops and the peer's pings keep working while the page is slow, busy
//   or stalled.
// - "kis-deliver", the delivery thread: calls the message and state callbacks one at a time, in
//   order of arrival, with no lock held. It runs while a worker runs or messages wait, and ends
//   after.
// - Request threads call start(), stop(), send(), wait_connected() and is_connected(), any number
//   at once.
//
// Delivery queue: messages wait for the callback in a queue bounded by bytes. When it is full the
// worker stops reading from KIS (TCP then holds KIS back) until the callback has caught up; no
// message is ever dropped for want of room.
//
// Connection hooks: the open hook runs on the worker once a connection is open and before it is
// published, with a way to send on it: what it sends goes out before anything a request thread
// sends (send() fails until the connection is published). State changes (a connection
// published, a published connection ended) reach the state callback on the delivery thread, in
// order with the messages: a connection's "connected" comes before its first message and its
// end after its last. When a stopped worker is still finishing while a new one connects, the old
// connection's late end is not reported: the page only ever sees the state of the newest one.
//
// On stop(): every message received before the stop is still delivered, in order, after those
// before it (a fill notice that KIS had already sent is not lost because the page disconnected);
// nothing received after the stop is. A later start() delivers the new connection's messages
// after the old ones. Messages waiting when the callback is set to none are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kelvaro/base/types.hpp"

namespace kelvaro::relay {

// A change of the relay's connection.
struct RelayState {
  bool connected = false;
  // The connection's number since the latest start(): 1 is the first, 2 and on are reconnects.
  std::uint64_t connection = 0;
  // Texts that the open hook sent on this connection before it was published.
  std::size_t replayed = 0;
};

// On the delivery thread, in order with the messages.
using OnRelayState = std::function<void(const RelayState&)>;
// On the worker, between the opening of connection number `connection` (counted as in
// RelayState) and its publication. `send` queues a text on the new connection; it is good only
// until the hook returns.
using OnOpen = std::function<void(std::uint64_t connection, const SendFn& send)>;

class KisWsClient {
 public:
  // Connects to config::settings().KIS_WS_URL. Opens nothing until start().
  KisWsClient();
  // Connects to `url` instead (tests, benchmarks).
  explicit KisWsClient(std::string url);
  ~KisWsClient();
  KisWsClient(const KisWsClient&) = delete;
  KisWsClient& operator=(const KisWsClient&) = delete;

  void set_on_message(OnMessage cb);
  void set_on_state(OnRelayState cb);
  void set_on_open(OnOpen hook);
  bool is_connected() const;
  void start();
  void stop();
  // True when the message reached the socket of the open connection; false when there was
  // none, or the message did not go out (then KIS never receives it).
  bool send(const std::string& text);
  // True once the connection is open, or when a connection has been opened since the latest
  // start() (it may have ended again already); false when the time runs out or the client is
  // stopped.
  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(12));

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace kelvaro::relay
