// A real WebSocket server (Boost.Beast) on 127.0.0.1, port chosen by the system, standing in
// for the KIS real-time endpoint in tests and benchmarks. Runs on one thread of its own; every
// method may be called from any thread. It records what it receives and how many connections
// came, and the test scripts what it does: accept, refuse the upgrade, stall the opening, send
// text or binary, close normally, drop the connection, stop reading.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvaro::testing {

class WsTestServer {
 public:
  enum class Mode {
    accept,  // complete the upgrade
    refuse,  // answer the upgrade request with HTTP 403
    stall,   // accept the TCP connection, then never answer the upgrade request
    hold,    // accept the TCP connection and answer the upgrade only on release_held()
    bounce,  // complete the upgrade, then close (1000) at once
  };

  WsTestServer();
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  int port() const;
  std::string url() const;  // "ws://127.0.0.1:<port>"

  // How the server treats connections accepted from now on.
  void set_mode(Mode mode);
  // Incoming messages larger than this fail the session (default 64 MiB).
  void set_read_limit(std::size_t bytes);

  int tcp_accepted() const;  // TCP connections accepted, whatever the mode
  int opened() const;        // upgrades completed
  int open_now() const;      // upgraded sessions not ended yet
  bool wait_opened(int count, std::chrono::milliseconds timeout) const;
  bool wait_tcp_accepted(int count, std::chrono::milliseconds timeout) const;
  bool wait_open_now(int count, std::chrono::milliseconds timeout) const;

  // Text messages received over all sessions, in order.
  std::vector<std::string> received() const;
  std::size_t received_count() const;
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_received();
  // Payloads of the pong frames that the peers sent, in order (answers to ping() included).
  std::vector<std::string> pong_payloads() const;
  bool wait_pongs(std::size_t count, std::chrono::milliseconds timeout) const;
  // Ping frames that the peers sent of their own.
  int pings_received() const;
  // Close codes of close frames that the peers sent (-1: the session ended without one).
  std::vector<int> close_codes() const;

  // To the newest open session; each returns once the frame is written (false: no session or
  // it failed).
  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  // Sends `count` text messages `text` back to back, each through Beast's write, as a real
  // server would.
  bool stream(std::size_t count, const std::string& text);
  // The same messages as frames built once and written in large chunks straight into the
  // socket: the server costs next to nothing per message, so the reader sets the pace.
  bool stream_frames(std::size_t count, const std::string& text);
  // Starts the closing handshake with code 1000 (or `code`).
  bool close_session(int code = 1000);
  // Ends the newest session's TCP connection without a close frame.
  bool drop_session();
  // Completes the upgrades of the connections held so far (Mode::hold).
  void release_held();
  // Pings the newest session; true when its pong arrives within `timeout`.
  bool ping(std::chrono::milliseconds timeout);
  // Stops reading from sessions (new and open ones), so that their socket buffers fill up;
  // while paused the server also never answers a close frame.
  void set_reading_paused(bool paused);

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace kelvaro::testing
