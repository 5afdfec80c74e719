// Relay benchmarks that need no HTTP:
//   relay_stream --stream   a local WebSocket server streams N text messages as fast as it can;
//                           messages/s and bytes/s through KisWsClient into a counting callback,
//                           beside a plain Beast client reading the same stream (the ceiling).
//   relay_stream --memory   peak resident memory of a process whose relay client receives one
//                           8 MiB message, above the same process idle and connected; the
//                           server runs in a child process so that its buffers do not count.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kelvaro/base/log.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "lib/figures.hpp"
#include "support/ws_test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kelvaro::testing::WsTestServer;

// Counts what arrives and wakes the waiting thread at the target count.
class Counter {
 public:
  void reset(std::size_t target) {
    std::lock_guard lock(_mu);
    _target = target;
    _count = 0;
    _bytes = 0;
  }
  void add(std::size_t bytes) {
    // Only the receiving thread writes; the lock is taken once per message, as cheap as it gets
    // when nobody else holds it, and identical for both clients.
    bool done;
    {
      std::lock_guard lock(_mu);
      ++_count;
      _bytes += bytes;
      done = _count == _target;
    }
    if (done) _cv.notify_all();
  }
  // The byte count once the target is reached; exits when the stream failed to go out.
  std::size_t wait(const bool& streamed) {
    std::unique_lock lock(_mu);
    while (!_cv.wait_for(lock, std::chrono::seconds(60), [&] { return _count >= _target; })) {
      std::fprintf(stderr, "stream stalled at %zu of %zu messages (streamed: %d)\n", _count,
                   _target, int(streamed));
      std::exit(1);
    }
    return _bytes;
  }

 private:
  std::mutex _mu;
  std::condition_variable _cv;
  std::size_t _target = 0;
  std::size_t _count = 0;
  std::size_t _bytes = 0;
};

struct Figures {
  double seconds = 0;
  std::size_t bytes = 0;
};

// One run: the server streams `n` copies of `message`; the clock runs until the counter has them.
Figures timed_stream(WsTestServer& server, Counter& counter, std::size_t n,
                     const std::string& message, bool frames) {
  counter.reset(n);
  const auto start = Clock::now();
  bool streamed = true;
  std::thread streamer(
      [&] { streamed = frames ? server.stream_frames(n, message) : server.stream(n, message); });
  const std::size_t bytes = counter.wait(streamed);
  const auto end = Clock::now();
  streamer.join();
  return {std::chrono::duration<double>(end - start).count(), bytes};
}

// A ceiling: Beast's own client, reading synchronously on a thread of its own. It cannot send
// while it waits for a message, which the relay must be able to do.
class PlainClient {
 public:
  PlainClient(int port, Counter& counter) : _ws(_ioc) {
    tcp::resolver resolver(_ioc);
    asio::connect(_ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    _ws.next_layer().set_option(tcp::no_delay(true));
    _ws.read_message_max(8388608);
    _ws.handshake("127.0.0.1", "/");
    _thread = std::thread([this, &counter] {
      beast::flat_buffer buf;
      boost::system::error_code ec;
      for (;;) {
        _ws.read(buf, ec);
        if (ec) return;
        counter.add(buf.size());
        buf.consume(buf.size());
      }
    });
  }
  ~PlainClient() {
    boost::system::error_code ignored;
    _ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    _thread.join();
  }

 private:
  asio::io_context _ioc;
  websocket::stream<tcp::socket> _ws;
  std::thread _thread;
};

// The other ceiling: Beast's own asynchronous client as its examples write it (tcp_stream,
// flat_buffer, an async_read loop on an io_context run by one thread): the same design as the
// relay's connection without the relay.
class PlainAsyncClient {
 public:
  PlainAsyncClient(int port, Counter& counter) : _ws(_ioc), _counter(counter) {
    tcp::resolver resolver(_ioc);
    beast::get_lowest_layer(_ws).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(_ws).socket().set_option(tcp::no_delay(true));
    _ws.read_message_max(8388608);
    _ws.handshake("127.0.0.1", "/");
    read();
    _thread = std::thread([this] { _ioc.run(); });
  }
  ~PlainAsyncClient() {
    boost::asio::post(_ioc, [this] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
    _thread.join();
  }

 private:
  void read() {
    _ws.async_read(_buf, [this](const boost::system::error_code& ec, std::size_t) {
      if (ec) return;
      _counter.add(_buf.size());
      _buf.consume(_buf.size());
      read();
    });
  }
  asio::io_context _ioc;
  websocket::stream<beast::tcp_stream> _ws;
  Counter& _counter;
  beast::flat_buffer _buf;
  std::thread _thread;
};

// Messages a second that one of the ceiling clients receives from a fresh server, after a
// warm-up of a tenth as many.
template <class Client>
double ceiling_rate(std::size_t count, const std::string& message, bool frames) {
  WsTestServer server;
  Counter counter;
  Client plain(server.port(), counter);
  server.wait_opened(1, std::chrono::seconds(12));
  timed_stream(server, counter, count / 10, message, frames);
  const Figures f = timed_stream(server, counter, count, message, frames);
  return double(count) / f.seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int stream_bench() {
  struct Producer {
    bool frames;
    const char* title;
  };
  const Producer producers[] = {
      {false, "server writes each message through Beast (as a real server would)"},
      {true, "server writes pre-built frames in 256 KiB chunks (the reader sets the pace)"},
  };
  struct Size {
    std::size_t bytes;
    std::size_t count;
  };
  constexpr int kRuns = 5;
  std::printf("Relay receive path: N text messages from a local server, same run, median of %d\n",
              kRuns);
  int status = 0;
  for (const Producer& producer : producers) {
    std::printf("  %s\n", producer.title);
    const Size sizes[] = {{200, producer.frames ? 1'000'000u : 300'000u},
                          {8192, producer.frames ? 150'000u : 60'000u}};
    for (const Size& size : sizes) {
      const std::string message(size.bytes, 'q');
      std::vector<double> ours_rate;
      std::vector<double> plain_rate;
      std::vector<double> async_rate;
      for (int run = 0; run < kRuns; ++run) {
        // A fresh server per client, so that neither inherits the other's session.
        {
          WsTestServer server;
          Counter counter;
          auto client = std::make_shared<kelvaro::relay::KisWsClient>(server.url());
          client->set_on_message([&](const std::string& text) { counter.add(text.size()); });
          client->start();
          if (!client->wait_connected(std::chrono::seconds(12)) ||
              !server.wait_opened(1, std::chrono::seconds(12))) {
            std::fprintf(stderr, "relay client did not connect\n");
            return 1;
          }
          timed_stream(server, counter, size.count / 10, message, producer.frames);  // warm-up
          const Figures f = timed_stream(server, counter, size.count, message, producer.frames);
          ours_rate.push_back(double(size.count) / f.seconds);
          if (f.bytes != size.count * size.bytes) {
            std::fprintf(stderr, "relay client counted %zu bytes\n", f.bytes);
            status = 1;
          }
          client->stop();
        }
        plain_rate.push_back(ceiling_rate<PlainClient>(size.count, message, producer.frames));
        async_rate.push_back(ceiling_rate<PlainAsyncClient>(size.count, message, producer.frames));
      }
      const double ours = median(ours_rate);
      const double plain = median(plain_rate);
      const double async = median(async_rate);
      const auto mb = [&](double rate) { return rate * double(size.bytes) / 1e6; };
      std::printf("    %5zu-byte messages, N=%zu\n", size.bytes, size.count);
      std::printf("      KisWsClient          %10.0f msg/s  %8.1f MB/s\n", ours, mb(ours));
      std::printf(
          "      plain Beast, sync    %10.0f msg/s  %8.1f MB/s  ratio %.2f (target >= 0.90)\n",
          plain, mb(plain), ours / plain);
      std::printf("      plain Beast, async   %10.0f msg/s  %8.1f MB/s  ratio %.2f\n", async,
                  mb(async), ours / async);
      const std::string name = std::string("relay_read_rate_") +
                               (producer.frames ? "frames_" : "") + std::to_string(size.bytes) +
                               "b";
      kelvaro::bench::record_figure(name, ours, "msg/s", plain, "ratio >= 0.9");
    }
  }
  return status;
}

// ---- memory -------------------------------------------------------------------------------------

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::stol(line.substr(n + 1));
    }
  }
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

int memory_bench() {
  constexpr std::size_t kMessage = 8388608;
  int to_child[2];
  int to_parent[2];
  if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    // The server: tells its port, then sends one message per byte it reads from the parent
    // ('t' text, 'b' binary with ill-formed bytes), until the parent closes the pipe.
    ::close(to_child[1]);
    ::close(to_parent[0]);
    WsTestServer server;
    const int port = server.port();
    if (::write(to_parent[1], &port, sizeof port) != sizeof port) _exit(1);
    std::string text(kMessage, 'm');
    std::string binary(kMessage, 'm');
    for (std::size_t i = 0; i < binary.size(); i += 4096) binary[i] = '\xFF';
    char command;
    while (::read(to_child[0], &command, 1) == 1) {
      server.wait_opened(1, std::chrono::seconds(12));
      const bool ok = command == 't' ? server.send_text(text) : server.send_binary(binary);
      if (!ok) _exit(1);
    }
    _exit(0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  int port = 0;
  if (::read(to_parent[0], &port, sizeof port) != sizeof port) return 1;

  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  std::size_t last_size = 0;
  auto client =
      std::make_shared<kelvaro::relay::KisWsClient>("ws://127.0.0.1:" + std::to_string(port));
  client->set_on_message([&](const std::string& text) {
    std::lock_guard lock(mu);
    ++received;
    last_size = text.size();
    cv.notify_all();
  });
  client->start();
  if (!client->wait_connected(std::chrono::seconds(12))) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::printf("Relay memory: one %zu-byte message through KisWsClient into a counting callback\n",
              kMessage);
  int status = 0;
  for (char kind : {'t', 'b'}) {
    const long idle = status_kib("VmRSS");
    if (!reset_peak()) {
      std::printf("  (cannot reset the peak: /proc/self/clear_refs is not writable)\n");
      status = 1;
      break;
    }
    {
      std::unique_lock lock(mu);
      const int before = received;
      if (::write(to_child[1], &kind, 1) != 1) return 1;
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return received > before; });
      if (received == before) return 1;
    }
    const long peak = status_kib("VmHWM");
    const double above = double(peak - idle) * 1024.0;
    std::printf(
        "  %s: idle %.1f MiB, peak %.1f MiB, peak above idle %.1f MiB = %.2f x the message"
        "  (target < 3.00)\n",
        kind == 't' ? "text                     " : "binary, needing U+FFFD repair",
        double(idle) / 1024.0, double(peak) / 1024.0, above / 1048576.0, above / double(kMessage));
    kelvaro::bench::record_figure(kind == 't' ? "relay_peak_text_mib" : "relay_peak_binary_mib",
                                  above / 1048576.0, "MiB", double(kMessage) / 1048576.0,
                                  "ratio < 3");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  client->stop();
  ::close(to_child[1]);
  int child_status = 0;
  ::waitpid(child, &child_status, 0);
  (void)last_size;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "--stream";
  // The relay's log lines (connect, connected) would only clutter the figures.
  kelvaro::log::get("kelvaro.kis_ws")->set_level(spdlog::level::warn);
  if (mode == "--memory") return memory_bench();
  if (mode == "--stream") return stream_bench();
  std::fprintf(stderr, "usage: relay_stream --stream | --memory\n");
  return 2;
}
