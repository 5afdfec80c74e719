// The HTTP server layer over real sockets: framing, persistent connections, limits and bad
// input, with a small handler of the test's own so that only the layer is under test.
#include "kelvaro/http/http_server.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <winsock2.h>
#else
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <future>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "kelvaro/base/log.hpp"
#include "support/raw_http.hpp"

namespace http = kelvaro::http;
using kelvaro::testing::RawConnection;
using kelvaro::testing::RawResponse;
using namespace std::chrono_literals;

namespace {

class EchoHandler final : public http::RequestHandler {
 public:
  // `at_once`: preflights and GETs are answered on the connection's loop, as the program's
  // handler answers its pings; otherwise every request goes to a worker.
  explicit EchoHandler(bool at_once) : _at_once(at_once) {}
  bool answers_at_once(const http::RequestHead& head) const override {
    return _at_once && head.method != "POST";
  }
  void do_OPTIONS(http::Exchange& ex) override { answer(ex, 204, ""); }
  void do_GET(http::Exchange& ex) override {
    if (ex.head().target == "/throw") throw std::runtime_error("boom");
    answer(ex, 200, "get " + ex.head().target);
  }
  void do_POST(http::Exchange& ex) override {
    if (ex.head().target == "/ignore") return answer(ex, 200, "ignored");
    std::size_t n = 0;
    if (const std::string* cl = ex.head().find("Content-Length")) n = std::stoul(*cl);
    answer(ex, 200, ex.read_body(n));
  }
  void log_message(const std::string&, const std::string&) override {}

 private:
  bool _at_once;
  static void answer(http::Exchange& ex, int status, const std::string& body) {
    std::string out = ex.status_line(status, body.size());
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ex.write(out);
  }
};

// Each case runs twice: with GETs and preflights answered on the loops, and with every request
// served on a worker.
class ServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  void start(http::ServerOptions options) {
#if defined(_WIN32)
    // Wine's connection table names a client socket's owner only once the client has used it,
    // and lists no half-closed client socket at all: the layer is tested here, with every peer
    // taken as this user's (the Windows lookup has tests of its own, peer_user_*test.cpp).
    if (!options.peer_user) {
      options.peer_user = [](const http::Ipv4End&, const http::Ipv4End&) {
        return http::PeerUser{true, "this user (the test's)"};
      };
    }
#endif
    _server = std::make_unique<http::Server>(
        "127.0.0.1", 0, [at_once = GetParam()] { return std::make_unique<EchoHandler>(at_once); },
        options);
    _thread = std::thread([this] { _server->serve_forever(); });
  }
  void stop() {
    if (!_server) return;
    _server->shutdown();
    _thread.join();
    _server.reset();
  }
  int port() const { return _server->port(); }

  std::unique_ptr<http::Server> _server;
  std::thread _thread;
};

TEST_P(ServerTest, PersistentConnectionServesRequestsInTurn) {
  RawConnection c(port());
  // Two requests in one write: the second must wait its turn, not get mixed into the first.
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz");
  RawResponse a = c.read_response();
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, "get /a");
  const auto names = a.header_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "Server");
  EXPECT_EQ(names[1], "Date");
  EXPECT_EQ(c.read_response().body, "xyz");
  c.send("GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_response().body, "get /b");
}

TEST_P(ServerTest, NextRequestsAreAnsweredWhateverTheirPace) {
  // Straight after an answer, while the connection may be kept where it was served, and once
  // it has gone back to wait between requests.
  RawConnection c(port());
  int n = 0;
  for (auto pause : {0ms, 5ms, 150ms, 0ms, 150ms}) {
    for (const char* method : {"POST", "GET"}) {
      std::this_thread::sleep_for(pause);
      const std::string tag = std::to_string(n++);
      if (std::string(method) == "POST") {
        c.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(tag.size()) + "\r\n\r\n" +
               tag);
        EXPECT_EQ(c.read_response(2s).body, tag) << "after " << pause.count() << " ms";
      } else {
        c.send("GET /" + tag + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.read_response(2s).body, "get /" + tag) << "after " << pause.count() << " ms";
      }
    }
  }
  // A peer that closes while its connection is kept for its next request ends only its own.
  {
    RawConnection gone(port());
    gone.send("POST /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\ng");
    EXPECT_EQ(gone.read_response(2s).body, "g");
  }
  c.send("GET /after HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_response(2s).body, "get /after");
}

TEST_P(ServerTest, ConnectionEndsWhenTheRequestSaysSo) {
  struct Case {
    const char* request;
    bool closes;
  } cases[] = {
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& k : cases) {
    RawConnection c(port());
    c.send(k.request);
    EXPECT_EQ(c.read_response().status, 200) << k.request;
    EXPECT_EQ(c.closed_within(300ms), k.closes) << k.request;
  }
}

TEST_P(ServerTest, UnreadBodyIsNeverTakenForTheNextRequest) {
  RawConnection c(port());
  // The body looks like a request of its own; it must be discarded, not served.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
  c.send("POST /ignore HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
         "\r\n\r\n" + smuggled + "GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_response().body, "ignored");
  EXPECT_EQ(c.read_response().body, "get /next");

  // Framing the server cannot know: the connection ends after the answer.
  // (A Transfer-Encoding never reaches a route: AmbiguousOrCodedFramingIsRefused...)
  for (const char* head : {"POST /ignore HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
                           "POST /ignore HTTP/1.1\r\nContent-Length: -5\r\n\r\n"}) {
    RawConnection d(port());
    d.send(std::string(head) + "GET /smuggled HTTP/1.1\r\n\r\n");
    EXPECT_EQ(d.read_response().body, "ignored") << head;
    EXPECT_TRUE(d.closed_within(2s)) << head;
  }
}

TEST_P(ServerTest, BadInputGetsItsAnswerAndTheServerKeepsServing) {
  struct Case {
    std::string bytes;
    int status;  // 0: closed without an answer
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {std::string("\x00\xff\x13\x37\r\n\r\n", 8), 400},
      {"GET / HTTP/1.1\r\n" + std::string(20000, 'A'), 431},
      {[] {
         std::string s = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 200; ++i) s += "X-Flood: 1\r\n";
         return s + "\r\n";
       }(),
       431},
      {"HEAD / HTTP/1.1\r\n\r\n", 501},
      {"PUT / HTTP/1.1\r\n\r\n", 501},
      {"DELETE / HTTP/1.1\r\n\r\n", 501},
      {"POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(http::MAX_BODY_BYTES + 1) +
           "\r\n\r\n",
       413},
      {"GET /throw HTTP/1.1\r\n\r\n", 0},
  };
  for (const auto& k : cases) {
    RawConnection c(port());
    c.send(k.bytes);
    if (k.status == 0) {
      EXPECT_TRUE(c.closed_within(2s));
      continue;
    }
    const RawResponse r = c.read_response();
    EXPECT_EQ(r.status, k.status) << k.bytes.substr(0, 40);
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin").has_value());
    EXPECT_FALSE(r.header("Access-Control-Allow-Methods").has_value());
    EXPECT_TRUE(c.closed_within(2s)) << k.bytes.substr(0, 40);
  }
  RawConnection ok(port());
  ok.send("GET /still HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ok.read_response().body, "get /still");
}

TEST_P(ServerTest, LargestBodyIsReadWhole) {
  const std::string body(http::MAX_BODY_BYTES, 'b');
  RawConnection c(port());
  c.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body);
  EXPECT_EQ(c.read_response().body.size(), body.size());
}

TEST_P(ServerTest, StalledAndIdleConnectionsEnd) {
  stop();
  http::ServerOptions o;
  o.idle_timeout = 300ms;
  o.stall_timeout = 300ms;
  start(o);
  {
    RawConnection idle(port());
    idle.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(idle.read_response().status, 200);
    EXPECT_TRUE(idle.closed_within(3s)) << "idle keep-alive connection";
  }
  {
    RawConnection half_head(port());
    half_head.send("GET / HTTP/1.1\r\nHost:");
    EXPECT_TRUE(half_head.closed_within(3s)) << "stalled head";
  }
  {
    RawConnection short_body(port());
    short_body.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(short_body.closed_within(3s)) << "body shorter than announced";
  }
  {
    RawConnection truncated(port());
    truncated.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    truncated.shutdown_write();
    EXPECT_TRUE(truncated.closed_within(3s)) << "peer closed inside the body";
  }
  RawConnection ok(port());
  ok.send("GET /alive HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ok.read_response().body, "get /alive");
}

TEST_P(ServerTest, ConnectionsBeyondTheLimitAreClosedAtAccept) {
  stop();
  http::ServerOptions o;
  o.max_connections = 3;
  start(o);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    held.back()->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(held.back()->read_response().status, 200);
  }
  RawConnection extra(port());
  EXPECT_TRUE(extra.closed_within(2s));
  held.pop_back();
  // The freed slot is usable again once the server has noticed the close.
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    RawConnection again(port());
    again.send("GET /again HTTP/1.1\r\n\r\n");
    try {
      served = again.read_response(1s).body == "get /again";
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(served);
}

TEST_P(ServerTest, AmbiguousOrCodedFramingIsRefusedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string head;  // the body "abc" and a would-be second request follow
    int status;
  } cases[] = {
      {"two_lengths", "Content-Length: 3\r\nContent-Length: 30\r\n", 400},
      {"length_then_chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked_then_length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
      // Bodies are framed by Content-Length alone; a coded one is refused before it is read.
      {"chunked", "Transfer-Encoding: chunked\r\n", 501},
      {"identity", "Transfer-Encoding: identity\r\n", 501},
      {"gzip", "Transfer-Encoding: gzip\r\n", 501},
      {"empty_coding", "Transfer-Encoding: \r\n", 501},
      {"two_hosts", "Host: 127.0.0.1\r\nHost: evil.example\r\nContent-Length: 3\r\n", 400},
      // Repeats that agree leave nothing in doubt.
      {"same_length_twice", "Content-Length: 3\r\ncontent-length:  3\r\n", 200},
      {"same_host_twice", "Host: localhost\r\nHost: LOCALHOST\r\nContent-Length: 3\r\n", 200},
  };
  for (const auto& k : cases) {
    RawConnection c(port());
    c.send("POST /echo HTTP/1.1\r\n" + k.head + "\r\nabcGET /smuggled HTTP/1.1\r\n\r\n");
    const RawResponse r = c.read_response();
    EXPECT_EQ(r.status, k.status) << k.name;
    if (k.status == 200) {
      EXPECT_EQ(r.body, "abc") << k.name;
      EXPECT_EQ(c.read_response().body, "get /smuggled") << k.name;
    } else {
      EXPECT_TRUE(c.closed_within(2s)) << k.name << ": the rest must never be served";
    }
  }
}

TEST_P(ServerTest, ExpectContinue) {
  // Wanted body: "100 Continue" first, then the answer once the body has come.
  {
    RawConnection c(port());
    c.send("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.read_response(2s).status_line, "HTTP/1.1 100 Continue");
    c.send("hello");
    EXPECT_EQ(c.read_response(2s).body, "hello");
    c.send("GET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_response(2s).body, "get /next");
  }
  // Body not wanted: the final answer at once, no 100, and the connection ends, since the
  // peer may or may not send the body now.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"not_read", "POST /ignore HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       200},
      {"too_large",
       "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(http::MAX_BODY_BYTES + 1) + "\r\n\r\n",
       413},
  };
  for (const auto& k : cases) {
    RawConnection c(port());
    c.send(k.request);
    EXPECT_EQ(c.read_response(2s).status, k.status) << k.name;
    EXPECT_TRUE(c.closed_within(2s)) << k.name;
  }
  // HTTP/1.0 knows no interim answers.
  RawConnection old(port());
  old.send("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  const RawResponse r = old.read_response(2s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hi");
}

// Sends one byte at a time, `gap` apart, until the server closes the connection or `give_up`
// passes; true when the server closed it.
bool server_closes_trickle(RawConnection& c, std::chrono::milliseconds gap,
                           std::chrono::milliseconds give_up) {
  const auto until = std::chrono::steady_clock::now() + give_up;
  while (std::chrono::steady_clock::now() < until) {
    if (c.closed_within(gap)) return true;
    try {
      c.send("X");
    } catch (const std::exception&) {
      return true;  // reset: closed
    }
  }
  return false;
}

// A connection that never sends its first request holds its slot only as long as a head may
// take, not the keep-alive wait a connection earns with an answer.
TEST_P(ServerTest, ANewConnectionsFirstByteHasTheHeadDeadline) {
  stop();
  http::ServerOptions o;
  o.head_timeout = 300ms;
  start(o);  // the idle time stays at its minute
  RawConnection silent(port());
  EXPECT_TRUE(silent.closed_within(3s));
}

TEST_P(ServerTest, TricklingHeadsAndBodiesEndAtTheirDeadline) {
  stop();
  http::ServerOptions o;
  o.stall_timeout = 1s;  // every byte comes well within it: only the deadlines can end these
  o.head_timeout = 600ms;
  o.body_timeout_floor = 600ms;
  start(o);
  struct Case {
    const char* name;
    const char* start;
  } cases[] = {
      {"head", "GET / HTTP/1.1\r\nX-Slow: "},
      {"body", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n"},
      {"unread_body", "POST /ignore HTTP/1.1\r\nContent-Length: 100\r\n\r\n"},
  };
  for (const auto& k : cases) {
    RawConnection c(port());
    c.send(k.start);
    if (std::string(k.name) == "unread_body") {
      EXPECT_EQ(c.read_response(2s).body, "ignored");
    }
    EXPECT_TRUE(server_closes_trickle(c, 200ms, 5s)) << k.name;
  }
}

TEST_P(ServerTest, BodyDeadlineGrowsWithItsSize) {
  stop();
  http::ServerOptions o;
  o.body_timeout_floor = 300ms;
  o.body_min_rate = 64 * 1024;  // 64 KiB may take a second
  start(o);
  const std::string part(16 * 1024, 'p');
  RawConnection c(port());
  c.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(4 * part.size()) + "\r\n\r\n");
  for (int i = 0; i < 4; ++i) {
    c.send(part);
    std::this_thread::sleep_for(150ms);  // 600 ms in all: past the floor, within the second
  }
  EXPECT_EQ(c.read_response(2s).body.size(), 4 * part.size());
}

TEST_P(ServerTest, AcceptFailuresAreLoggedAndAcceptingGoesOn) {
  stop();
  // Lives as long as the process: the loggers keep the sink.
  static auto* log = new std::ostringstream();
  log->str("");  // each instance of the case reads only its own lines
  kelvaro::log::set_sink_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(*log));
  auto failures = std::make_shared<std::atomic<int>>(0);
  http::ServerOptions o;
  o.accept_fault = [failures]() -> std::error_code {
    // A firewall's refusal, then a listening socket that is briefly no socket: neither is the
    // peer's fault, and neither may end the accept loop.
    const int n = (*failures)++;
    if (n >= 3) return {};
    return std::make_error_code(n == 0 ? std::errc::operation_not_permitted
                                       : std::errc::not_a_socket);
  };
  start(o);
  RawConnection c(port());
  c.send("GET /after HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_response(5s).body, "get /after");
  EXPECT_GE(failures->load(), 3);
  const std::string text = log->str();
  const auto first = text.find("accepting a connection failed");
  EXPECT_NE(text.find("[WARNING] kelvaro.http_api: local HTTP: accepting a connection failed "
                      "(Operation not permitted), retrying"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("accepting a connection failed", first + 1), std::string::npos)
      << "at most one line a minute:\n"
      << text;
}

// Sends `bytes`, then resets the connection (an abortive close) instead of closing it in order.
void send_and_reset(int port, const std::string& bytes) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(s, asio::buffer(bytes));
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// Whether a fresh connection is served, trying for a while: a slot freed by a connection that
// ended is usable once the server has noticed the end.
bool fresh_connection_served(int port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    try {
      RawConnection c(port);
      c.send("GET /fresh HTTP/1.1\r\n\r\n");
      if (c.read_response(1s).body == "get /fresh") return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return false;
}

TEST_P(ServerTest, PeerResetsEndTheirConnectionAndFreeItsSlot) {
  stop();
  http::ServerOptions o;
  o.max_connections = 1;  // a connection that failed to end would keep every other one out
  start(o);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"inside_the_head", "GET / HTTP/1.1\r\nHost: 127.0"},
      {"inside_the_body", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"after_a_request", "GET / HTTP/1.1\r\n\r\n"},
      {"before_a_byte", ""},
  };
  for (const auto& k : cases) {
    send_and_reset(port(), k.bytes);
    EXPECT_TRUE(fresh_connection_served(port())) << k.name;
  }
}

TEST_P(ServerTest, HalfClosedPeerGetsItsAnswersThenTheClose) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> bodies;  // answers expected before the close
  } cases[] = {
      {"one_request", "GET /a HTTP/1.1\r\n\r\n", {"get /a"}},
      {"two_requests",
       "GET /a HTTP/1.1\r\n\r\nPOST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
       {"get /a", "hi"}},
      {"inside_the_head", "GET /a HTTP/1.1\r\nHost:", {}},
  };
  for (const auto& k : cases) {
    RawConnection c(port());
    c.send(k.bytes);
    c.shutdown_write();
    for (const std::string& body : k.bodies) EXPECT_EQ(c.read_response(2s).body, body) << k.name;
    EXPECT_TRUE(c.closed_within(2s)) << k.name;
  }
}

TEST_P(ServerTest, ShutdownEndsConnectionsWhateverTheyWaitFor) {
  // The default time-outs are far longer than the test: only shutdown() can end these.
  RawConnection idle(port());
  idle.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(idle.read_response().status, 200);
  RawConnection half_head(port());
  half_head.send("GET / HTTP/1.1\r\nHost:");
  RawConnection half_body(port());
  half_body.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  // An answer of the largest size that is never read: the server may be left waiting to write.
  RawConnection unread(port());
  const std::string big(http::MAX_BODY_BYTES, 'u');
  unread.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
              big);
  std::this_thread::sleep_for(200ms);  // every connection is in its wait
  // Answered just now: its next request may still be awaited where it was served.
  RawConnection just_answered(port());
  just_answered.send("POST /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\nj");
  ASSERT_EQ(just_answered.read_response().body, "j");

  auto stopped = std::async(std::launch::async, [this] { stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "shutdown() still waits";
  EXPECT_TRUE(idle.closed_within(2s));
  EXPECT_TRUE(half_head.closed_within(2s));
  EXPECT_TRUE(half_body.closed_within(2s));
  EXPECT_TRUE(just_answered.closed_within(2s));
}

// A peer that sends requests as fast as it can and never reads an answer fills the server's send
// buffer, then its own: the server must keep serving its other connections (on every loop)
// meanwhile, and give up on the stalled one after a stall.
TEST_P(ServerTest, APeerThatReadsNoAnswerHoldsUpNoOtherConnection) {
  stop();
  http::ServerOptions o;
  o.stall_timeout = 1500ms;
  start(o);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket hog(io);
  // A small receive buffer, so that the answers stall long before the buffers of the system
  // (several MiB on loopback) hold them all.
  hog.open(boost::asio::ip::tcp::v4());
  hog.set_option(boost::asio::socket_base::receive_buffer_size(8192));
  hog.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port())});
  hog.non_blocking(true);
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += "GET /hog HTTP/1.1\r\n\r\n";
  // Until neither side's buffers take more for a while: the server has stopped reading the hog.
  std::size_t sent = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quiet_since < 300ms) {
    boost::system::error_code ec;
    const std::size_t n = hog.write_some(boost::asio::buffer(requests), ec);
    if (ec && ec != boost::asio::error::would_block) FAIL() << "hog: " << ec.message();
    if (n > 0) {
      sent += n;
      quiet_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_GT(sent, 10'000u);
  for (int i = 0; i < 8; ++i) {
    RawConnection other(port());
    const auto asked = std::chrono::steady_clock::now();
    other.send("GET /other HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other.read_response(2s).body, "get /other") << "connection " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "connection " << i;
  }
#if defined(_WIN32)
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    // Wine takes every answer the server writes, however little the peer reads: no write
    // ever waits there, so there is no stall to end.
    return;
  }
#endif
  // The stalled one ends: after its answers still in the buffers, the stream stops.
  std::this_thread::sleep_for(o.stall_timeout + 1s);
  char sink[64 * 1024];
  boost::system::error_code ec;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    hog.read_some(boost::asio::buffer(sink), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
    } else if (ec) {
      break;
    }
  }
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
      << "the server still serves a peer that read nothing for longer than a stall: "
      << ec.message();
}

INSTANTIATE_TEST_SUITE_P(, ServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnTheLoops" : "OnWorkers");
                         });

#if !defined(_WIN32)
// A desktop session often starts programs allowed 1024 descriptors, and every connection costs
// the server one. With the limit lowered below what a full house needs, every connection
// up to the server's maximum must still be served, none refused for want of descriptors.
TEST_P(ServerTest, AFullHouseIsServedUnderALowDescriptorLimit) {
  stop();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  constexpr std::size_t connections = 200;
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 2048) {
    GTEST_SKIP() << "the hard limit (" << before.rlim_max << ") leaves no room to test";
  }
  rlimit low = before;
  low.rlim_cur = 256;  // what 200 clients and the server's 200 descriptors cannot share
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  http::ServerOptions options;
  options.max_connections = connections;
  start(options);
  std::vector<std::unique_ptr<RawConnection>> held;
  std::size_t served = 0;
  for (std::size_t i = 0; i < connections; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    held.back()->send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : held) {
    try {
      if (c->read_response(5s).status == 200) ++served;
    } catch (const std::exception&) {
    }
  }
  held.clear();
  stop();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(served, connections);
}

// The body of the next test, in a process of its own (the hard limit cannot be raised again).
// Under a hard limit of 512 and a soft one of 128, a client process takes every connection the
// server will serve; with that house full, the process must still be able to make descriptors
// (an eventfd stands for the window's and the web engine's). Exit status: 0 when it could.
[[noreturn]] void fill_the_house_under_a_low_hard_limit() {
  const rlimit low{128, 512};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
  http::Server server("127.0.0.1", 0, [] { return std::make_unique<EchoHandler>(true); });
  int report[2];
  if (::pipe(report) != 0) ::_exit(11);
  // No thread runs yet: the clients' process may do anything.
  const pid_t clients = ::fork();
  if (clients < 0) ::_exit(12);
  if (clients == 0) {
    ::close(report[0]);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 400; ++i) {
      try {
        auto c = std::make_unique<RawConnection>(server.port());
        c->send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n");
        if (c->read_response(3s).status != 200) break;
        held.push_back(std::move(c));
      } catch (const std::exception&) {
        break;  // refused: the house is full
      }
    }
    const int served = static_cast<int>(held.size());
    if (::write(report[1], &served, sizeof served) != sizeof served) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::thread serving([&] { server.serve_forever(); });
  int served = 0;
  const bool reported = ::read(report[0], &served, sizeof served) == sizeof served;
  std::vector<int> made;
  for (int i = 0; i < 32; ++i) {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) break;
    made.push_back(fd);
  }
  ::kill(clients, SIGKILL);
  ::waitpid(clients, nullptr, 0);
  server.shutdown();
  serving.join();
  if (!reported) ::_exit(13);
  std::fprintf(stderr, "served %d, then %zu descriptors made\n", served, made.size());
  // More connections than the soft limit alone allows: the server asked for room first.
  if (served * static_cast<int>(http::DESCRIPTORS_PER_CONNECTION) <= 128) ::_exit(2);
  ::_exit(made.size() == 32 ? 0 : 1);
}

TEST(ServerLimits, AFullHouseLeavesRoomForTheRestOfTheProcess) {
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max < 512) GTEST_SKIP() << "hard limit too low";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fill_the_house_under_a_low_hard_limit(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(Server, BindFailureIsReported) {
  http::Server first("127.0.0.1", 0, [] { return std::make_unique<EchoHandler>(true); });
  EXPECT_THROW(
      http::Server("127.0.0.1", first.port(), [] { return std::make_unique<EchoHandler>(true); }),
      std::system_error);
}

}  // namespace
