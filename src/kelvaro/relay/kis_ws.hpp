// The KIS real-time relay client: one background worker keeps a WebSocket connection to the
// KIS real-time endpoint open while the page wants one and reopens it after every end or
// failure until it is stopped; a delivery thread hands every incoming message to the message
// callback.
//
// KIS's session rules, which the relay keeps on its own whatever the page does:
// - KIS's heartbeat (a JSON text whose header.tr_id is "PINGPONG") is answered at once with a
//   pong frame carrying its text, as KIS's own samples do, and still delivered. The relay never
//   sends pings of its own (KIS cuts clients that do).
// - A connection is given up when heartbeats stop for a few of their intervals (RelayTiming),
//   the socket carries TCP keep-alive for a network that vanished, and system_resumed() gives
//   up a connection that slept. None of these drops a live, quiet connection.
// - Reopening backs off (RelayTiming): a connection that stayed up a while is replaced after
//   the short pause; openings that fail and connections that end quickly wait ever longer, with
//   jitter, so that a loop never gets the IP address or the app key blocked; "ALREADY IN USE
//   appkey" (msg_cd OPSP8996) ends the connection and waits at least in_use_pause.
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
#include <optional>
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
  // When not connected: why the last connection ended or the last opening failed, one of
  // "closed" (KIS closed it), "network" (the network was lost), "heartbeat" (heartbeats
  // stopped), "in_use" (KIS answered that the app key is in use elsewhere), "refused" (the
  // opening failed), "resumed" (the system woke from sleep), "stopped" (stop()).
  std::string reason;
  // When not connected and not stopped: how long until the next opening.
  std::optional<std::chrono::milliseconds> retry_in;
};

// The relay's timing. The defaults are the product's; tests shorten them.
struct RelayTiming {
  // The pause before reopening after a connection that stayed up at least `stable_after`; the
  // first of the growing pauses after openings that fail or connections that end sooner, which
  // double up to `longest_pause`; each growing pause is drawn from 80 % to 120 % of its value.
  std::chrono::milliseconds retry_pause{3'000};
  std::chrono::milliseconds longest_pause{60'000};
  std::chrono::milliseconds stable_after{10'000};
  // The least pause after KIS answered that the app key is in use elsewhere.
  std::chrono::milliseconds in_use_pause{30'000};
  // A connection on which KIS's heartbeats stop is given up after three of their intervals of
  // silence, never sooner than `shortest_silence` nor later than `longest_silence` (unless the
  // interval itself is longer: a live connection is never given up between two heartbeats).
  std::chrono::milliseconds shortest_silence{15'000};
  std::chrono::milliseconds longest_silence{45'000};
  // The opening (lookup, connect, upgrade) must be done within this.
  std::chrono::milliseconds open_timeout{12'000};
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
  explicit KisWsClient(std::string url, RelayTiming timing = {});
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
  // The system woke from sleep: the connection (if any) is given up and a new one opened at
  // once, since a socket that slept looks open and is dead. From any thread.
  void system_resumed();

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace kelvaro::relay
