// The window's loopback route, whatever the web engine. Pages loaded over https cannot call
// http://127.0.0.1 ("requested insecure content"), so the page's fetch and XMLHttpRequest calls
// to the local server travel as JSON messages through an isolated script world to a native
// handler, which performs them here against the local server, with the page's real origin as
// Origin, and answers the page's script with the local server's answer as the engine would have
// shown it to the page (only the headers a cross-origin page may read, and a network error when
// the answer does not allow the page's origin).
//
// A message from the page's world is one of
//   {"hello": true}                                -> {"token": "<page token>"}
//   {"id": 7, "token": "…", "origin": "https://…", "method": "POST", "target": "/kis/issue",
//    "headers": [["Content-Type", "application/json"]], "body": "<base64>"}
//                                                  -> {"id": 7, "status": 200, "statusText": "OK",
//                                                      "headers": [[name, value]…],
//                                                      "body": "<base64>"}
//                                                     or {"id": 7, "error": "why"}
// The token names the page load that the world's script started in (the backend counts loads);
// a request carrying another load's token is refused, so one still travelling after a
// navigation never goes out with the next page's origin.
//
// Threading: handle() may be called from any thread, also from several at once. Each request
// that it accepts runs on a worker thread of its own ("loopback-proxy"), which calls the
// completion callback exactly once, on that worker thread: a backend whose replies belong to
// its GUI thread posts them there; the request's in-flight slot is free once the callback has
// returned. The callback must not throw. Destroying the proxy does not wait for its requests:
// they run to their end (bounded by the time-out) and still call back, so the callback must hold
// whatever it needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvaro/http/http_server.hpp"

namespace kelvaro::window {

// Loopback requests in flight at once per window; more fail like a refused connection. A page
// needs a handful (the connect route holds one for up to 14 s); each costs a thread.
inline constexpr std::size_t LOOPBACK_MAX_IN_FLIGHT = 32;
// A loopback request whose connection makes no progress (connect, send, each read) for this long
// fails. The slowest route (issue) waits for two outside servers with their own time-outs of 20 s
// and less.
inline constexpr std::chrono::seconds LOOPBACK_TIMEOUT{120};
// The local server refuses larger bodies (http::MAX_BODY_BYTES); refuse them before sending.
inline constexpr std::size_t LOOPBACK_MAX_BODY_BYTES = http::MAX_BODY_BYTES;
// The local server's answers are small JSON objects; anything far larger is not one of them.
// Counts every byte received, interim answers and heads included.
inline constexpr std::size_t LOOPBACK_MAX_ANSWER_BYTES = 16 * 1024 * 1024;
// The local server's answer heads are a dozen short lines, under 1 KiB; the parser holds a head
// whole before reading it, so a peer may not make it hold more than this.
inline constexpr std::size_t LOOPBACK_MAX_ANSWER_HEAD_BYTES = 64 * 1024;
// Request targets and header lists beyond these are no request of the page's bridge.
inline constexpr std::size_t LOOPBACK_MAX_TARGET_BYTES = 8 * 1024;
inline constexpr std::size_t LOOPBACK_MAX_HEADERS = 64;
inline constexpr std::size_t LOOPBACK_MAX_METHOD_BYTES = 32;

// One request of the page, checked: safe to write into a request head as it is.
struct LoopbackRequest {
  std::int64_t id = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // none the engine sets itself
  std::string body;
  std::string origin;  // the page's, as the engine serialises it; "null" when opaque
};

// What a message from the page's world comes to.
struct LoopbackMessage {
  enum class Kind {
    invalid,  // not a message of the world's script: reject it with `text` as the error
    reply,    // answer it now with `text` (the hello's token, or a refused request's error)
    request,  // perform `request`
  };
  Kind kind = Kind::invalid;
  std::string text;
  LoopbackRequest request;
};

// Reads and checks one message. `page_token` is the token of the page load now showing.
LoopbackMessage read_loopback_message(std::string_view message, std::string_view page_token);

// The reply text for `request` when the local server sent `answer` (every byte it sent, then
// closed): what a worker does once the bytes are in, without the socket. For tests and fuzzing.
std::string loopback_reply_for_answer(const LoopbackRequest& request, std::string_view answer);

class LoopbackProxy {
 public:
  struct Options {
    int port = 0;            // the local server's, on 127.0.0.1
    std::string user_agent;  // sent as User-Agent unless empty
    std::chrono::milliseconds timeout = LOOPBACK_TIMEOUT;
  };

  // What handle() did with a message. `pending`: the callback will bring the reply; otherwise it
  // is never called, and `text` is the reply (`reply`) or the error to reject the message with
  // (`invalid`).
  struct Outcome {
    enum class Kind { invalid, reply, pending };
    Kind kind = Kind::invalid;
    std::string text;
  };
  using Done = std::function<void(std::string reply)>;

  explicit LoopbackProxy(Options options);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  Outcome handle(std::string_view message, std::string_view page_token, Done done);

 private:
  struct Shared;
  std::shared_ptr<Shared> _shared;
};

}  // namespace kelvaro::window
