// The window's loopback proxy over real loopback sockets: against the real local server for the
// paths a page takes, and against a scripted peer that plays a broken or hostile local server
// (answers cut short, stalled, oversized, malformed, not allowing the page's origin).
#include "kelvaro/window/loopback_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/text.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "support/loopback_listener.hpp"
#include "support/relay_support.hpp"

namespace json = boost::json;
namespace net = boost::asio;
namespace window = kelvaro::window;
using net::ip::tcp;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// The page requests, the scripted answers (through ALLOW) and the real server's state share this
// one value. If they differed, the origin check would turn the expected answers into failures.
constexpr const char* ORIGIN = "https://app.example";
// message_of() puts this token into each message. Passing any other token to handle() makes the
// message one from a page that is gone, which the last of the peer tests uses with "5".
constexpr const char* TOKEN = "1";
// Long enough for a loaded machine to connect and send, short enough for stalls to end soon.
constexpr std::chrono::milliseconds SHORT_TIMEOUT{1'500};

// ---- the page's side ----------------------------------------------------------------------------

struct PageRequest {
  // The tables fill this struct by position (method, target, headers, body, origin), so a change
  // in the order of members would change their meaning.
  std::string method = "GET";
  std::string target = "/x";
  Headers headers;
  std::string body;
  std::string origin = ORIGIN;
};

// encoded_size() gives the room needed with padding, and encode() returns how much it wrote:
// "hello" has 5 bytes and becomes 8 characters.
std::string base64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// decoded_size() counts whole groups and so may be too large when there is padding. "aGVsbG8="
// reserves 6 bytes but decodes to 5, hence the cut to the written count, the first half of the
// pair that decode() returns.
std::string unbase64(std::string_view text) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::decoded_size(text.size()), '\0');
  out.resize(b64::decode(out.data(), text.data(), text.size()).first);
  return out;
}

// Builds the same JSON that the page's script would send, with the headers as name and value pairs
// and the body in base64. The default id matches that of read_reply(), so a test that sets one
// must set the other.
std::string message_of(const PageRequest& req, std::int64_t id = 1) {
  json::array headers;
  for (const auto& [n, v] : req.headers) headers.push_back(json::array{n, v});
  return kelvaro::json_text::write(json::object{{"id", id},
                                                {"token", TOKEN},
                                                {"origin", req.origin},
                                                {"method", req.method},
                                                {"target", req.target},
                                                {"headers", headers},
                                                {"body", base64(req.body)}});
}

// What the page's script receives, read back from the reply text (whose shape is checked).
struct PageSees {
  // This decides how the rest is read: with an error the other members keep their defaults.
  // answers() fills the struct by position, so the order of members matters here too.
  std::string error;  // empty: an answer
  std::int64_t status = 0;
  std::string status_text;
  std::string headers;  // "Name: value" lines
  std::string body;
};

// The peer tests compare this text as a prefix, so "recv: " is enough where the rest is the
// system's wording. The tests against the real server compare it whole.
PageSees fails(std::string error) {
  PageSees out;
  out.error = std::move(error);
  return out;
}
PageSees answers(std::int64_t status, std::string status_text, std::string headers,
                 std::string body) {
  return PageSees{"", status, std::move(status_text), std::move(headers), std::move(body)};
}

// A reply has one of two shapes, both with the id: an error with 2 members, or an answer with 5
// (id, status, statusText, headers, body). The exact counts catch a reply that mixes the two or
// carries something extra.
PageSees read_reply(const std::string& text, std::int64_t id = 1) {
  PageSees out;
  const auto parsed = kelvaro::json_text::parse(text);
  if (!parsed || !parsed->is_object()) {
    // The ASSERT macros need a function that returns void, so the failure is recorded here and an
    // empty result returned.
    ADD_FAILURE() << "not a JSON object: " << text;
    return out;
  }
  const json::object& reply = parsed->get_object();
  EXPECT_EQ(reply.at("id"), json::value(id)) << text;
  if (const auto* error = reply.if_contains("error")) {
    EXPECT_EQ(reply.size(), 2u) << text;
    out.error = std::string(error->as_string());
    return out;
  }
  EXPECT_EQ(reply.size(), 5u) << text;
  out.status = reply.at("status").as_int64();
  out.status_text = std::string(reply.at("statusText").as_string());
  for (const auto& h : reply.at("headers").as_array()) {
    const auto& pair = h.as_array();
    EXPECT_EQ(pair.size(), 2u);
    // Joining the pairs into lines keeps their order, the case of the names and any duplicates
    // visible in a single string comparison.
    out.headers +=
        std::string(pair.at(0).as_string()) + ": " + std::string(pair.at(1).as_string()) + "\n";
  }
  // The body travels as base64 because JSON strings cannot hold arbitrary bytes, such as the FF 01
  // body in the peer cases.
  out.body = unbase64(reply.at("body").as_string());
  return out;
}

// Sends one page request through `proxy` and waits for the reply text.
std::string exchange(window::LoopbackProxy& proxy, const PageRequest& req) {
  // The callback shares ownership of the promise. If the wait below gives up, this function
  // returns while the request may still be running, and a late reply then still has a promise to
  // write to.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  const auto outcome = proxy.handle(message_of(req), TOKEN,
                                    [promise](std::string reply) { promise->set_value(reply); });
  // Refusals and greetings come back in the outcome itself and the callback is not called, so
  // waiting on the future would run into the limit.
  if (outcome.kind != window::LoopbackProxy::Outcome::Kind::pending) return outcome.text;
  // The limit is well above the proxy timeouts used with this function (1.5 and 20 seconds), so a
  // stall shows up as the proxy's own error reply and not as a missing one.
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  return future.get();
}

// ---- a local server that misbehaves -------------------------------------------------------------

// One step of the scripted peer's answer.
struct Step {
  enum Kind {
    send,   // write `bytes`
    pause,  // wait a little, so that what follows arrives in a read of its own
    stall,  // send nothing more and keep the connection open until the other side closes it
    close,  // close the connection
  } kind;
  // Only a send step uses this; the others leave it empty.
  std::string bytes;
};
Step send(std::string bytes) { return {Step::send, std::move(bytes)}; }
const Step PAUSE{Step::pause, {}};
// `bytes` in pieces of `size`, each after a pause.
std::vector<Step> trickle(const std::string& bytes, std::size_t size) {
  std::vector<Step> out;
  // The last piece may be shorter, since substr() stops at the end: 11 bytes in pieces of 7 give 7
  // and 4.
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    out.push_back(send(bytes.substr(at, size)));
    out.push_back(PAUSE);
  }
  return out;
}
// Takes the steps by value, so the caller's list stays as it is. It serves to end a trickle with a
// stall or a close.
std::vector<Step> then(std::vector<Step> steps, Step last) {
  steps.push_back(std::move(last));
  return steps;
}
const Step STALL{Step::stall, {}};
const Step CLOSE{Step::close, {}};

// Stands in for the local server on a loopback port: reads each request whole (head and
// Content-Length body), then plays the same script on every connection, each on its own thread.
class ScriptedPeer {
 public:
  // The port listens before the constructor returns, so a proxy can connect at once even if the
  // thread has not reached accept() yet. The thread starts in the body and not in the initialiser
  // list, because it uses members that are declared after it.
  explicit ScriptedPeer(std::vector<Step> script) : _script(std::move(script)) {
    _port = kelvaro::testing::listen_on_loopback(_acceptor);
    _accepting = std::thread([this] { accept_loop(); });
  }
  // Ends the threads in a fixed order: flag, wake-up, accepting thread, connections. A connection
  // that plays a stall ends when the other side closes, so this can block until the proxy's
  // timeout has passed.
  ~ScriptedPeer() {
    // Must be set before the wake-up connection. Otherwise the loop would take that connection for
    // a request and go back to waiting in accept(), and the join below would not return.
    _stopping = true;
    boost::system::error_code ignored;
    tcp::socket wake(_io);
    // A blocking accept() does not look at the flag, so a connection of our own makes it return.
    // An error is ignored, as the loop may have ended already.
    wake.connect({net::ip::make_address("127.0.0.1"), _port}, ignored);
    _accepting.join();
    // The accepting thread adds to this list, so it may be touched only after that thread has been
    // joined.
    for (auto& t : _connections) t.join();
  }
  int port() const { return _port; }
  // Returns a copy made under the lock, as connection threads may write the string at the same
  // time.
  std::string last_request() const {
    std::lock_guard lock(_mutex);
    return _last_request;
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(_io);
      boost::system::error_code ec;
      _acceptor.accept(socket, ec);
      if (_stopping || ec) return;
      // Each connection gets a thread because a stalled one must not keep others from being
      // accepted; the in-flight test holds many at once. The shared pointer gives the lambda a
      // socket it can change, which a directly captured one would not be without "mutable".
      _connections.emplace_back(
          [this, s = std::make_shared<tcp::socket>(std::move(socket))] { answer(*s); });
    }
  }

  // The request is read to its end before any step is played. Closing a socket with unread bytes
  // can reset the connection, and the proxy might then lose an answer that was already sent.
  void answer(tcp::socket& socket) {
    boost::system::error_code ec;
    std::string in;
    // Returns the length of the head with its blank line. The read may have taken more than that,
    // so `in` can already hold part of the body.
    const std::size_t head = net::read_until(socket, net::dynamic_buffer(in), "\r\n\r\n", ec);
    if (ec) return;
    std::size_t length = 0;
    const std::string_view head_text(in.data(), head);
    // The leading line break ties the match to the start of a header line, so that a name which
    // merely ends in "content-length" is not found.
    const auto at = kelvaro::text::lower(head_text).find("\r\ncontent-length:");
    // The 17 skips "\r\ncontent-length:", which is 2 + 15 characters. stoul() passes over the
    // blank after the colon and stops at the line break. Without the header the length stays 0.
    if (at != std::string::npos) length = std::stoul(std::string(head_text.substr(at + 17)));
    // Reads just what is missing: with a head of 200 bytes, a length of 5 and 203 bytes in hand, 2
    // more.
    if (in.size() < head + length) {
      net::read(socket, net::dynamic_buffer(in), net::transfer_exactly(head + length - in.size()),
                ec);
    }
    {
      std::lock_guard lock(_mutex);
      // Stored before the first step is played, so a test that has received an answer finds its
      // request here.
      _last_request = in;
    }
    for (const auto& step : _script) {
      if (step.kind == Step::send) {
        // The result is not checked, because the proxy may hang up early, for example on an answer
        // that is too large. The error stays in `ec`, which lets a stall that follows end at once.
        net::write(socket, net::buffer(step.bytes), ec);
      } else if (step.kind == Step::pause) {
        std::this_thread::sleep_for(5ms);
      } else if (step.kind == Step::stall) {
        // Reads and discards until the other side closes or the connection fails. That is how the
        // peer notices that the proxy has given up.
        char c;
        while (!ec) socket.read_some(net::buffer(&c, 1), ec);
      } else {
        // Leaves the loop over the script, so steps after a close are not played.
        break;
      }
    }
    // Also reached when a script runs out without a close step, so the end of a script closes the
    // connection as well.
    socket.close(ec);
  }

  // The connection threads read this without a lock, which is fine because it is const.
  const std::vector<Step> _script;
  // Declared before the acceptor that is built on it. Its run() is not needed, since all the
  // socket calls here are blocking ones.
  net::io_context _io;
  tcp::acceptor _acceptor{_io};
  unsigned short _port = 0;
  // Atomic because the destructor sets it while the accepting thread reads it.
  std::atomic<bool> _stopping{false};
  std::thread _accepting;
  std::vector<std::thread> _connections;  // the accepting thread's until it ends
  mutable std::mutex _mutex;
  // With several connections this is the request that was read to its end last.
  std::string _last_request;
};

// The user agent set here appears literally in the expected request heads further down. The
// default timeout suits scripts that stall; the in-flight and real-server tests pass longer ones.
window::LoopbackProxy::Options options_for(int port,
                                           std::chrono::milliseconds timeout = SHORT_TIMEOUT) {
  window::LoopbackProxy::Options options;
  options.port = port;
  options.user_agent = "TestAgent/1.0";
  options.timeout = timeout;
  return options;
}

// Ends with its line break, so that further header lines can follow directly.
const std::string ALLOW = std::string("Access-Control-Allow-Origin: ") + ORIGIN + "\r\n";
// The head is left open: a script has to add the blank line itself, after any headers of its own.
const std::string OK_HEAD = "HTTP/1.1 200 OK\r\n" + ALLOW;
const std::string NOT_ALLOWED = std::string("the local server did not allow the origin ") + ORIGIN;

// Each script is played by a peer to a proxy, and the reply is compared with what the page should
// see. A case that ends in STALL but expects an answer also shows that the proxy stops reading
// once the answer is complete, since waiting for a close would end in a "recv: " error.
TEST(LoopbackProxyPeer, WhatThePageReceivesForEachAnswer) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    PageSees expect;  // an error that starts with expect.error, or exactly this answer
    // Last and with a default, so that just the HEAD cases need to name it.
    std::string method = "GET";
  };
  // One byte past the cap. The declared-length case sends only its size, so it shows that the
  // refusal comes from the header and does not wait for the bytes.
  const std::string big(window::LOOPBACK_MAX_ANSWER_BYTES + 1, 'x');
  // In the trickled case the interim head has 25 bytes, so pieces of 7 put its final line breaks
  // and the first 3 bytes of the real answer into one piece; what is left over after an interim
  // head must not be lost. Expected headers are what remains after filtering: X-Long is missing
  // because it is not exposed, and cookies stay hidden even when "*" exposes all others. A
  // Content-Length of 3 cuts "hello" to "hel".
  const Case cases[] = {
      // Framing.
      {"a body that ends with the connection",
       {send(OK_HEAD + "Content-Type: text/plain\r\n\r\nhello"), CLOSE},
       answers(200, "OK", "Content-Type: text/plain\n", "hello")},
      {"a body longer than its Content-Length",
       {send(OK_HEAD + "Content-Length: 3\r\n\r\nhello"), CLOSE},
       answers(200, "OK", "Content-Length: 3\n", "hel")},
      {"an answer in small pieces",
       then(trickle("HTTP/1.1 100 Continue\r\n\r\n" + OK_HEAD + "Content-Length: 11\r\nX-Long: " +
                        std::string(300, 'v') + "\r\n\r\nhello world",
                    7),
            STALL),
       answers(200, "OK", "Content-Length: 11\n", "hello world")},
      {"a body with its length, the connection left open",
       {send(OK_HEAD + "Content-Length: 5\r\n\r\nhello"), STALL},
       answers(200, "OK", "Content-Length: 5\n", "hello")},
      {"the same Content-Length twice",
       {send(OK_HEAD + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello"), CLOSE},
       answers(200, "OK", "Content-Length: 5\nContent-Length: 5\n", "hello")},
      {"conflicting Content-Lengths",
       {send(OK_HEAD + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"), CLOSE},
       fails("bad answer")},
      {"a Content-Length that is no number",
       {send(OK_HEAD + "Content-Length: 5x\r\n\r\nhello"), CLOSE},
       fails("bad answer")},
      {"an empty Content-Length",
       {send(OK_HEAD + "Content-Length:\r\n\r\n"), CLOSE},
       fails("bad answer")},
      {"a chunked body",
       {send(OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), CLOSE},
       fails("unexpected transfer encoding")},
      {"a transfer encoding beside a Content-Length",
       {send(OK_HEAD + "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nhello"), CLOSE},
       fails("unexpected transfer encoding")},
      // Size.
      {"a declared body past the cap",
       {send(OK_HEAD + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n"), STALL},
       fails("answer too large")},
      {"a body to the end of the connection past the cap",
       {send(OK_HEAD + "\r\n" + big), CLOSE},
       fails("answer too large")},
      {"a head past the limit",
       {send(OK_HEAD + "X-Big: " + std::string(window::LOOPBACK_MAX_ANSWER_HEAD_BYTES, 'a') +
             "\r\n\r\n"),
        STALL},
       fails("answer head too large")},
      // Stalls and early ends.
      {"no answer at all", {STALL}, fails("recv: ")},
      {"a stall in the head", {send("HTTP/1.1 200 OK\r\nContent-Ty"), STALL}, fails("recv: ")},
      {"a stall in the body",
       {send(OK_HEAD + "Content-Length: 10\r\n\r\nhello"), STALL},
       fails("recv: ")},
      {"closed at once", {CLOSE}, fails("incomplete answer")},
      {"closed in the status line", {send("HTTP/1.1 20"), CLOSE}, fails("incomplete answer")},
      {"closed in the head",
       {send(OK_HEAD + "Content-Length: 5\r\n"), CLOSE},
       fails("incomplete answer")},
      {"closed in the body",
       {send(OK_HEAD + "Content-Length: 10\r\n\r\nhello"), CLOSE},
       fails("answer cut short")},
      // Heads that are no HTTP answer.
      {"another protocol's greeting",
       {send("SSH-2.0-OpenSSH_9.2\r\n\r\n"), CLOSE},
       fails("bad answer")},
      {"a status that is no number",
       {send("HTTP/1.1 2x0 OK\r\n" + ALLOW + "\r\n"), CLOSE},
       fails("bad answer")},
      {"an HTTP version this proxy does not speak",
       {send("HTTP/2.0 200 OK\r\n" + ALLOW + "\r\n"), CLOSE},
       fails("bad answer")},
      {"a header line without a colon",
       {send(OK_HEAD + "Content-Length: 0\r\nno colon here\r\n\r\n"), CLOSE},
       fails("bad answer")},
      {"a control character in a header value",
       {send(OK_HEAD + "X-A: a\x01z\r\nContent-Length: 0\r\n\r\n"), CLOSE},
       fails("bad answer")},
      {"a switch of protocols",
       {send("HTTP/1.1 101 Switching Protocols\r\n" + ALLOW + "Upgrade: websocket\r\n\r\n"), STALL},
       fails("bad answer")},
      // Interim answers and answers without a body.
      {"interim answers before the real one",
       {send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" +
             OK_HEAD + "Content-Length: 5\r\n\r\nhello"),
        STALL},
       answers(200, "OK", "Content-Length: 5\n", "hello")},
      {"an interim answer, then the end",
       {send("HTTP/1.1 100 Continue\r\n\r\n"), CLOSE},
       fails("incomplete answer")},
      {"an answer to HEAD: a length and no body",
       {send(OK_HEAD + "Content-Length: 5\r\n\r\n"), STALL},
       answers(200, "OK", "Content-Length: 5\n", ""),
       "HEAD"},
      {"an answer to HEAD with a body all the same",
       {send(OK_HEAD + "Content-Length: 5\r\n\r\nhello"), CLOSE},
       answers(200, "OK", "Content-Length: 5\n", ""),
       "HEAD"},
      {"204 without a length, the connection left open",
       {send("HTTP/1.1 204 No Content\r\n" + ALLOW + "\r\n"), STALL},
       answers(204, "No Content", "", "")},
      {"304 with a body all the same",
       {send("HTTP/1.1 304 Not Modified\r\n" + ALLOW + "Content-Length: 5\r\n\r\nhello"), CLOSE},
       answers(304, "Not Modified", "Content-Length: 5\n", "")},
      // The origin check.
      {"no Access-Control-Allow-Origin",
       {send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), CLOSE},
       fails(NOT_ALLOWED)},
      {"another origin allowed",
       {send("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://other.example\r\n"
             "Content-Length: 2\r\n\r\nok"),
        CLOSE},
       fails(NOT_ALLOWED)},
      {"the origin with a trailing slash",
       {send("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: " + std::string(ORIGIN) +
             "/\r\nContent-Length: 2\r\n\r\nok"),
        CLOSE},
       fails(NOT_ALLOWED)},
      {"the first of two Access-Control-Allow-Origin headers counts",
       {send("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://other.example\r\n" + ALLOW +
             "Content-Length: 2\r\n\r\nok"),
        CLOSE},
       fails(NOT_ALLOWED)},
      {"any origin allowed",
       {send("HTTP/1.1 200 OK\r\naccess-control-allow-origin: *\r\nContent-Length: 2\r\n\r\nok"),
        CLOSE},
       answers(200, "OK", "Content-Length: 2\n", "ok")},
      // What a page of another origin may read.
      {"only safelisted and exposed headers",
       {send(OK_HEAD + "Content-Type: text/plain\r\nCache-Control: no-store\r\nX-A: 1\r\nx-b: 2\r\n"
                       "X-C: 3\r\nSet-Cookie: s=1\r\nAccess-Control-Expose-Headers: X-A,  X-B ,\r\n"
                       "Server: peer\r\nContent-Length: 0\r\n\r\n"),
        CLOSE},
       answers(
           200, "OK",
           "Content-Type: text/plain\nCache-Control: no-store\nX-A: 1\nx-b: 2\nContent-Length: 0\n",
           "")},
      {"every header but cookies when all are exposed",
       {send(OK_HEAD + "X-A: 1\r\nSet-Cookie: s=1\r\nSet-Cookie2: t=2\r\n"
                       "Access-Control-Expose-Headers: *\r\nContent-Length: 0\r\n\r\n"),
        CLOSE},
       answers(200, "OK",
               std::string("Access-Control-Allow-Origin: ") + ORIGIN +
                   "\nX-A: 1\nAccess-Control-Expose-Headers: *\nContent-Length: 0\n",
               "")},
      {"bytes that are no UTF-8 in the reason and a header value",
       {send("HTTP/1.1 200 F\xFFine\r\n" + ALLOW +
             "Content-Type: a\xC3\r\nContent-Length: 2\r\n\r\n\xFF\x01"),
        CLOSE},
       answers(200, "F\xEF\xBF\xBDine", "Content-Type: a\xEF\xBF\xBD\nContent-Length: 2\n",
               "\xFF\x01")},
      {"an empty reason",
       {send("HTTP/1.1 200 \r\n" + ALLOW + "Content-Length: 0\r\n\r\n"), CLOSE},
       answers(200, "", "Content-Length: 0\n", "")},
      {"a status no page takes (the page's script turns it into a failure)",
       {send("HTTP/1.1 999 Odd\r\n" + ALLOW + "Content-Length: 0\r\n\r\n"), CLOSE},
       answers(999, "Odd", "Content-Length: 0\n", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Peer and proxy are new for each case, so no connection or slot carries over. The peer comes
    // first, as its port goes into the proxy's options.
    ScriptedPeer peer(c.script);
    window::LoopbackProxy proxy(options_for(peer.port()));
    PageRequest req;
    req.method = c.method;
    const PageSees got = read_reply(exchange(proxy, req));
    if (!c.expect.error.empty()) {
      // Compares only as much of the error as the case gives, and prints the whole text on a
      // mismatch.
      EXPECT_EQ(got.error.substr(0, c.expect.error.size()), c.expect.error) << got.error;
      // A failed exchange carries no status, headers or body to compare.
      continue;
    }
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.status, c.expect.status);
    EXPECT_EQ(got.status_text, c.expect.status_text);
    EXPECT_EQ(got.headers, c.expect.headers);
    EXPECT_EQ(got.body, c.expect.body);
  }
}

// The same answer bytes give the same reply whether they come over a socket or at once.
TEST(LoopbackProxyPeer, AnswerBytesGiveTheSameReplyWithoutASocket) {
  const std::string answer = OK_HEAD + "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  ScriptedPeer peer({send(answer), CLOSE});
  window::LoopbackProxy proxy(options_for(peer.port()));
  // These values repeat what message_of(PageRequest{}) sends: id 1, GET, /x and ORIGIN. The id
  // goes into the reply and the origin into the check, so a difference would make the two texts
  // unequal.
  window::LoopbackRequest req;
  req.id = 1;
  req.method = "GET";
  req.target = "/x";
  req.origin = ORIGIN;
  // The raw reply texts are compared, without read_reply(), so member order and spacing have to
  // agree as well.
  EXPECT_EQ(exchange(proxy, PageRequest{}), window::loopback_reply_for_answer(req, answer));
}

// Compares the request byte for byte, including the order of the headers. The page's headers come
// after the ones the proxy sets, and its Cookie is missing from what is sent.
TEST(LoopbackProxyPeer, SendsThePageRequestAsTheEngineWould) {
  struct Case {
    const char* name;
    PageRequest req;
    std::string sent;  // "@PORT@" for the peer's port
  };
  const Case cases[] = {
      {"a POST with the page's headers",
       {"POST",
        "/kis/send?a=1",
        {{"Content-Type", "text/plain"}, {"Accept", "application/json"}, {"Cookie", "c=1"}},
        "hello",
        ORIGIN},
       "POST /kis/send?a=1 HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\nOrigin: https://app.example\r\n"
       "User-Agent: TestAgent/1.0\r\nContent-Type: text/plain\r\nAccept: application/json\r\n"
       "Content-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"a GET: any answer accepted, no length",
       {"GET", "/kis/ping", {}, "", "null"},
       "GET /kis/ping HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\nOrigin: null\r\n"
       "User-Agent: TestAgent/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"a DELETE without a body has a length of 0",
       {"DELETE", "/x", {}, "", ORIGIN},
       "DELETE /x HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\nOrigin: https://app.example\r\n"
       "User-Agent: TestAgent/1.0\r\nAccept: */*\r\nContent-Length: 0\r\nConnection: close"
       "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({send(OK_HEAD + "Content-Length: 0\r\n\r\n"), CLOSE});
    window::LoopbackProxy proxy(options_for(peer.port()));
    // The result is not used: the case with the origin "null" ends in a refusal by the origin
    // check, yet its request was sent all the same. The call still checks the shape of the reply.
    read_reply(exchange(proxy, c.req));
    std::string sent = c.sent;
    // The port is known only once the peer listens, so the placeholder of 6 characters is replaced
    // here.
    sent.replace(sent.find("@PORT@"), 6, std::to_string(peer.port()));
    EXPECT_EQ(peer.last_request(), sent);
  }
}

TEST(LoopbackProxyPeer, NoServerOnThePortIsAConnectFailure) {
  int port = 0;
  {
    net::io_context io;
    tcp::acceptor closed(io);
    // Listening for a moment yields a port number that was free. The acceptor closes at the end of
    // this block, so nobody listens there when the proxy connects.
    port = kelvaro::testing::listen_on_loopback(closed);
  }
  window::LoopbackProxy proxy(options_for(port));
  const PageSees got = read_reply(exchange(proxy, PageRequest{}));
  // "connect: " has 9 characters; what follows is the system's wording.
  EXPECT_EQ(got.error.substr(0, 9), "connect: ") << got.error;
}

// Fills all the slots with requests that get no answer, checks that one more is refused at once,
// then waits for the timeouts and checks that a slot can be used again.
TEST(LoopbackProxyPeer, InFlightRequestsAreLimitedAndTheirSlotsComeBack) {
  ScriptedPeer peer({STALL});
  // Longer than the usual timeout, so that the first requests are still waiting when the last slot
  // is filled and the extra request is tried.
  window::LoopbackProxy proxy(options_for(peer.port(), 3s));
  std::vector<std::future<std::string>> replies;
  std::mutex names_mutex;
  std::vector<std::string> thread_names;
  for (std::size_t i = 0; i < window::LOOPBACK_MAX_IN_FLIGHT; ++i) {
    auto promise = std::make_shared<std::promise<std::string>>();
    replies.push_back(promise->get_future());
    const auto outcome =
        proxy.handle(message_of(PageRequest{}, 10), TOKEN, [&, promise](std::string r) {
          const std::string name = kelvaro::testing::current_thread_name();
          {
            std::lock_guard lock(names_mutex);
            thread_names.emplace_back(name);
          }
          // Comes after the name has been stored, so that once all the futures are ready the list
          // of names is complete.
          promise->set_value(r);
        });
    ASSERT_EQ(outcome.kind, window::LoopbackProxy::Outcome::Kind::pending) << i;
  }
  // One request past the limit. The refusal is in the outcome and carries this request's own id,
  // 11, while the callback must stay untouched.
  const auto refused = proxy.handle(message_of(PageRequest{}, 11), TOKEN,
                                    [](std::string) { ADD_FAILURE() << "called back"; });
  EXPECT_EQ(refused.kind, window::LoopbackProxy::Outcome::Kind::reply);
  EXPECT_EQ(read_reply(refused.text, 11).error, "too many requests to the local server at once");

  for (auto& r : replies) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    // The peer sends nothing, so each accepted request ends with the proxy's receive timeout.
    EXPECT_EQ(read_reply(r.get(), 10).error.substr(0, 6), "recv: ");
  }
  {
    std::lock_guard lock(names_mutex);
    // The callbacks run on the proxy's own threads and not on the caller's, so a callback that
    // touches the caller's data needs a lock, as above.
    for (const auto& name : thread_names) EXPECT_EQ(name, "loopback-proxy");
  }
  // The callbacks have returned, but the slots are given back just after: ask until one is free.
  window::LoopbackProxy::Outcome::Kind kind{};
  // Up to 100 tries with 20 ms between them, about 2 seconds in all.
  for (int i = 0; i < 100; ++i) {
    // The request that gets through is not waited for. Its callback captures nothing, so it may
    // run after the locals here are gone, and the peer's destructor waits until that connection
    // ends.
    kind = proxy.handle(message_of(PageRequest{}, 12), TOKEN, [](std::string) {}).kind;
    if (kind == window::LoopbackProxy::Outcome::Kind::pending) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(kind, window::LoopbackProxy::Outcome::Kind::pending);
}

// Destroying the proxy neither cancels a pending request nor drops its callback, so whatever a
// callback refers to has to live until it has been called.
TEST(LoopbackProxyPeer, ARequestOutlivesItsProxyAndStillCallsBack) {
  ScriptedPeer peer({send(OK_HEAD + "Content-Length: 2\r\n\r\nok"), CLOSE});
  auto proxy = std::make_unique<window::LoopbackProxy>(options_for(peer.port()));
  std::promise<std::string> reply;
  const auto outcome = proxy->handle(message_of(PageRequest{}), TOKEN,
                                     [&reply](std::string r) { reply.set_value(r); });
  ASSERT_EQ(outcome.kind, window::LoopbackProxy::Outcome::Kind::pending);
  proxy.reset();
  // The reply may already have been set by now. That does no harm, as a promise keeps its value
  // until the future is taken.
  auto future = reply.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(read_reply(future.get()).body, "ok");
}

TEST(LoopbackProxyPeer, MessagesRefusedOrAnsweredAtOnceNeverCallBack) {
  // The port does not matter here, because none of these messages gets as far as a connection.
  window::LoopbackProxy proxy(options_for(9));
  const auto fail = [](std::string) { ADD_FAILURE() << "called back"; };
  const auto hello = proxy.handle(R"({"hello": true})", "5", fail);
  EXPECT_EQ(hello.kind, window::LoopbackProxy::Outcome::Kind::reply);
  EXPECT_EQ(hello.text, R"({"token": "5"})");
  const auto invalid = proxy.handle("[]", "5", fail);
  EXPECT_EQ(invalid.kind, window::LoopbackProxy::Outcome::Kind::invalid);
  EXPECT_EQ(invalid.text, "bad loopback message");
  // message_of() writes the token "1" while "5" is the page now showing, so the message counts as
  // coming from an earlier page.
  const auto gone = proxy.handle(message_of(PageRequest{}), "5", fail);
  EXPECT_EQ(gone.kind, window::LoopbackProxy::Outcome::Kind::reply);
  EXPECT_EQ(read_reply(gone.text).error, "the page that sent this request is gone");
}

// ---- the real local server ----------------------------------------------------------------------

// The routes used here read no settings: the program's own are never loaded.
class LoopbackProxyServer : public ::testing::Test {
 protected:
  // The order is fixed: the server is given the state, and the proxy needs the port the server has
  // been given.
  void SetUp() override {
    // A relay endpoint nobody listens on: these tests never connect.
    _state = std::make_unique<kelvaro::http_api::DesktopState>(
        ORIGIN, std::make_shared<kelvaro::relay::KisWsClient>("ws://127.0.0.1:9"),
        [](const std::string&) {});
    // Port 0 lets the system choose a free one, which is then asked for with port().
    _server = kelvaro::http_api::start_local_http(*_state, "127.0.0.1", 0);
    _proxy = std::make_unique<window::LoopbackProxy>(options_for(_server->port(), 20s));
  }
  // Stops the server while the state is still there; the members are destroyed only after this.
  void TearDown() override { _server->shutdown(); }

  // Declared first and so destroyed last, after the proxy and the server.
  std::unique_ptr<kelvaro::http_api::DesktopState> _state;
  std::shared_ptr<kelvaro::http::Server> _server;
  std::unique_ptr<window::LoopbackProxy> _proxy;
};

// The cases run one after another against the same server and proxy, unlike the peer tests.
// Requests from a foreign or opaque origin must end in the proxy's refusal, with no status or body
// for the page.
TEST_F(LoopbackProxyServer, ThePageSeesTheLocalServerAsItWouldDirectly) {
  const std::string json_headers = "Content-Type: application/json; charset=utf-8\n";
  struct Case {
    const char* name;
    PageRequest req;
    PageSees expect;  // headers: those that start the list (the length and the rest follow)
  };
  const Case cases[] = {
      {"ping",
       {"GET", "/kis/ping", {}, "", ORIGIN},
       answers(200, "OK", json_headers, R"({"ok": true, "desktop": true})")},
      {"an unknown path",
       {"GET", "/nope", {}, "", ORIGIN},
       answers(404, "Not Found", json_headers, R"({"success": false, "error": "not_found"})")},
      {"issue without a ticket",
       {"POST", "/kis/issue", {{"Content-Type", "application/json"}}, "{}", ORIGIN},
       answers(400, "Bad Request", json_headers,
               R"({"success": false, "issued": false, "message": "발급 티켓이 없습니다."})")},
      {"a preflight",
       {"OPTIONS", "/kis/issue", {{"Access-Control-Request-Method", "POST"}}, "", ORIGIN},
       answers(204, "No Content", "", "")},
      {"HEAD, which the server does not serve: no body",
       {"HEAD", "/kis/ping", {}, "", ORIGIN},
       answers(501, "Not Implemented", json_headers, "")},
      {"another origin",
       {"GET", "/kis/ping", {}, "", "https://elsewhere.example"},
       fails("the local server did not allow the origin https://elsewhere.example")},
      {"an opaque origin",
       {"GET", "/kis/ping", {}, "", "null"},
       fails("the local server did not allow the origin null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PageSees got = read_reply(exchange(*_proxy, c.req));
    if (!c.expect.error.empty()) {
      // Compared whole, since these messages name the origin and contain no text from the system.
      EXPECT_EQ(got.error, c.expect.error);
      continue;
    }
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.status, c.expect.status);
    EXPECT_EQ(got.status_text, c.expect.status_text);
    // Checks the start of the list only. The empty expectation of the preflight case therefore
    // matches any headers, and the two checks below are what limits them.
    EXPECT_EQ(got.headers.substr(0, c.expect.headers.size()), c.expect.headers) << got.headers;
    // The server's answer passed the origin check, so it had this header; the page must not see
    // it, because it is not among the headers exposed to another origin.
    EXPECT_EQ(got.headers.find("Access-Control-Allow-Origin"), std::string::npos) << got.headers;
    EXPECT_EQ(got.headers.find("Server:"), std::string::npos) << got.headers;
    EXPECT_EQ(got.body, c.expect.body);
  }
}

}  // namespace
