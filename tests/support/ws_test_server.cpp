#include "support/ws_test_server.hpp"

#include "support/loopback_listener.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kelvaro::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// One thing to write on a session, done in order with the others.
struct Job {
  enum Kind { text, binary, stream, frames, close, drop, ping } kind = text;
  std::string data;
  std::size_t count = 1;
  int code = 1000;
  std::promise<bool> done;
};

}  // namespace

struct WsTestServer::Impl : std::enable_shared_from_this<Impl> {
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& o, tcp::socket s) : owner(o), ws(std::move(s)) {}
    Impl& owner;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer rbuf;
    std::deque<std::shared_ptr<Job>> jobs;
    bool busy = false;
    bool reading = false;
    bool ended = false;

    void read() {
      if (ended || reading || owner.reading_paused) return;
      reading = true;
      ws.async_read(rbuf, [self = shared_from_this()](const error_code& ec, std::size_t) {
        self->reading = false;
        if (ec) return self->end(ec == websocket::error::closed ? int(self->ws.reason().code) : -1);
        self->owner.record(beast::buffers_to_string(self->rbuf.data()));
        self->rbuf.consume(self->rbuf.size());
        self->read();
      });
    }

    void end(int close_code) {
      if (ended) return;
      ended = true;
      // A job in progress is answered by its own completion, which fails now.
      const std::size_t keep = busy ? 1 : 0;
      while (jobs.size() > keep) {
        jobs.back()->done.set_value(false);
        jobs.pop_back();
      }
      owner.session_ended(close_code);
    }

    void add(std::shared_ptr<Job> job) {
      if (ended) return job->done.set_value(false);
      jobs.push_back(std::move(job));
      if (!busy) next();
    }

    void next() {
      if (jobs.empty() || ended) {
        busy = false;
        return;
      }
      busy = true;
      auto job = jobs.front();
      auto self = shared_from_this();
      auto finish = [self, job](bool ok) {
        self->jobs.pop_front();
        job->done.set_value(ok);
        self->next();
      };
      // `finish` always finds `job` at the front: end() leaves the job in progress in place.
      switch (job->kind) {
        case Job::text:
        case Job::binary:
          ws.binary(job->kind == Job::binary);
          ws.async_write(asio::buffer(job->data),
                         [finish](const error_code& ec, std::size_t) { finish(!ec); });
          break;
        case Job::stream:
          ws.binary(false);
          write_many(job, 0, finish);
          break;
        case Job::frames:
          stream_frames(job, finish);
          break;
        case Job::close:
          ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(job->code)),
                         [finish](const error_code& ec) { finish(!ec); });
          break;
        case Job::ping:
          ws.async_ping({}, [finish](const error_code& ec) { finish(!ec); });
          break;
        case Job::drop: {
          error_code ignored;
          beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(ws).socket().close(ignored);
          finish(true);
          break;
        }
      }
    }

    template <class Finish>
    void write_many(std::shared_ptr<Job> job, std::size_t done, Finish finish) {
      if (done == job->count) return finish(true);
      ws.async_write(asio::buffer(job->data), [self = shared_from_this(), job, done, finish](
                                                  const error_code& ec, std::size_t) {
        if (ec) return finish(false);
        self->write_many(job, done + 1, finish);
      });
    }

    // Streams pre-built frames straight into the socket in large writes, so that the server
    // costs next to nothing per message and the client's reading is what is measured. A server's
    // frames are unmasked, so frames can simply follow each other.
    template <class Finish>
    void stream_frames(std::shared_ptr<Job> job, Finish finish) {
      std::string frame;
      const std::size_t n = job->data.size();
      frame.push_back('\x81');  // FIN, text
      if (n <= 125) {
        frame.push_back(char(n));
      } else if (n <= 0xFFFF) {
        frame.push_back(char(126));
        frame.push_back(char(n >> 8));
        frame.push_back(char(n & 0xFF));
      } else {
        frame.push_back(char(127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(char((n >> shift) & 0xFF));
      }
      frame += job->data;
      const std::size_t per_chunk = std::max<std::size_t>(1, (256 * 1024) / frame.size());
      auto chunk = std::make_shared<std::string>();
      for (std::size_t i = 0; i < per_chunk; ++i) *chunk += frame;
      auto tail = std::make_shared<std::string>();
      for (std::size_t i = 0; i < job->count % per_chunk; ++i) *tail += frame;
      write_chunks(chunk, tail, job->count / per_chunk, finish);
    }

    template <class Finish>
    void write_chunks(std::shared_ptr<std::string> chunk, std::shared_ptr<std::string> tail,
                      std::size_t chunks_left, Finish finish) {
      if (chunks_left == 0 && tail->empty()) return finish(true);
      auto bytes = chunks_left > 0 ? chunk : tail;
      asio::async_write(beast::get_lowest_layer(ws), asio::buffer(*bytes),
                        [self = shared_from_this(), chunk, tail, chunks_left, bytes, finish](
                            const error_code& ec, std::size_t) {
                          if (ec) return finish(false);
                          if (chunks_left == 0) return finish(true);
                          self->write_chunks(chunk, tail, chunks_left - 1, finish);
                        });
    }
  };

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;

  // io thread only
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<tcp::socket>> stalled;
  std::vector<tcp::socket> held;
  bool reading_paused = false;

  // any thread, under mu
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Mode mode = Mode::accept;
  std::size_t read_limit = 64 * 1024 * 1024;
  int tcp_accepted = 0;
  int opened = 0;
  int open_now = 0;
  std::vector<std::string> received;
  std::vector<int> close_codes;
  int pongs = 0;
  std::vector<std::string> pong_payloads;
  int pings = 0;  // the client's own

  void record(std::string message) {
    {
      std::lock_guard lock(mu);
      received.push_back(std::move(message));
    }
    cv.notify_all();
  }

  void session_ended(int close_code) {
    {
      std::lock_guard lock(mu);
      --open_now;
      close_codes.push_back(close_code);
    }
    cv.notify_all();
  }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
      if (ec) return;  // closed: the server is going away
      self->on_accept(std::move(socket));
      self->accept();
    });
  }

  void on_accept(tcp::socket socket) {
    Mode m;
    std::size_t limit;
    {
      std::lock_guard lock(mu);
      ++tcp_accepted;
      m = mode;
      limit = read_limit;
    }
    cv.notify_all();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (m == Mode::hold) {
      held.push_back(std::move(socket));
      return;
    }
    if (m == Mode::stall) {
      stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      return;
    }
    if (m == Mode::refuse) {
      struct Refusal {
        tcp::socket socket;
        beast::flat_buffer buf;
        bhttp::request<bhttp::empty_body> req;
        bhttp::response<bhttp::string_body> res;
      };
      auto r = std::make_shared<Refusal>(Refusal{std::move(socket), {}, {}, {}});
      bhttp::async_read(r->socket, r->buf, r->req, [r](const error_code& ec, std::size_t) {
        if (ec) return;
        r->res.result(bhttp::status::forbidden);
        r->res.body() = "refused";
        r->res.keep_alive(false);
        r->res.prepare_payload();
        bhttp::async_write(r->socket, r->res, [r](const error_code&, std::size_t) {
          error_code ignored;
          r->socket.shutdown(tcp::socket::shutdown_both, ignored);
        });
      });
      return;
    }
    upgrade(std::move(socket), limit, m == Mode::bounce);
  }

  void upgrade(tcp::socket socket, std::size_t limit, bool bounce = false) {
    auto session = std::make_shared<Session>(*this, std::move(socket));
    session->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      {
        std::lock_guard lock(mu);
        if (kind == websocket::frame_type::pong) {
          ++pongs;
          pong_payloads.emplace_back(payload.data(), payload.size());
        } else if (kind == websocket::frame_type::ping) {
          ++pings;
        }
      }
      cv.notify_all();
    });
    session->ws.read_message_max(limit);
    session->ws.auto_fragment(false);
    session->ws.write_buffer_bytes(64 * 1024);
    session->ws.async_accept([self = shared_from_this(), session, bounce](const error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->mu);
        ++self->opened;
        ++self->open_now;
      }
      self->cv.notify_all();
      self->sessions.push_back(session);
      session->read();
      if (bounce) {
        auto job = std::make_shared<Job>();
        job->kind = Job::close;
        session->add(job);
      }
    });
  }

  std::shared_ptr<Session> newest() {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (!(*it)->ended) return *it;
    }
    return nullptr;
  }

  // Hands a job to the newest session and waits for its outcome; false without a session.
  bool run_job(Job::Kind kind, std::string data = {}, std::size_t count = 1, int code = 1000) {
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->data = std::move(data);
    job->count = count;
    job->code = code;
    auto result = job->done.get_future();
    asio::post(ioc, [self = shared_from_this(), job] {
      auto s = self->newest();
      if (!s) return job->done.set_value(false);
      s->add(job);
    });
    // A job that never ends is a failure for the caller to report, not a hang until CTest's
    // time-out; the longest stream a benchmark asks for takes seconds.
    if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      std::cerr << "WsTestServer: a job did not end within 2 minutes\n";
      return false;
    }
    return result.get();
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
};

WsTestServer::WsTestServer() : _impl(std::make_shared<Impl>()) {
  Impl& d = *_impl;
  d.port = listen_on_loopback(d.acceptor);
  d.accept();
  d.thread = std::thread([&d] {
    pthread_setname_np(pthread_self(), "ws-test-server");
    d.ioc.run();
  });
}

WsTestServer::~WsTestServer() {
  Impl& d = *_impl;
  asio::post(d.ioc, [&d] {
    error_code ignored;
    d.acceptor.close(ignored);
    for (auto& s : d.sessions) beast::get_lowest_layer(s->ws).socket().close(ignored);
    for (auto& s : d.stalled) s->close(ignored);
    for (auto& s : d.held) s.close(ignored);
    d.held.clear();
    d.sessions.clear();
    d.stalled.clear();
  });
  // Let the aborted operations finish so that every promise is answered, then stop.
  asio::post(d.ioc, [&d] { asio::post(d.ioc, [&d] { d.ioc.stop(); }); });
  d.thread.join();
}

int WsTestServer::port() const { return _impl->port; }
std::string WsTestServer::url() const { return "ws://127.0.0.1:" + std::to_string(_impl->port); }

void WsTestServer::set_mode(Mode mode) {
  std::lock_guard lock(_impl->mu);
  _impl->mode = mode;
}

void WsTestServer::set_read_limit(std::size_t bytes) {
  std::lock_guard lock(_impl->mu);
  _impl->read_limit = bytes;
}

int WsTestServer::tcp_accepted() const {
  std::lock_guard lock(_impl->mu);
  return _impl->tcp_accepted;
}
int WsTestServer::opened() const {
  std::lock_guard lock(_impl->mu);
  return _impl->opened;
}
int WsTestServer::open_now() const {
  std::lock_guard lock(_impl->mu);
  return _impl->open_now;
}
bool WsTestServer::wait_opened(int count, std::chrono::milliseconds timeout) const {
  return _impl->wait(timeout, [&] { return _impl->opened >= count; });
}
bool WsTestServer::wait_tcp_accepted(int count, std::chrono::milliseconds timeout) const {
  return _impl->wait(timeout, [&] { return _impl->tcp_accepted >= count; });
}
bool WsTestServer::wait_open_now(int count, std::chrono::milliseconds timeout) const {
  return _impl->wait(timeout, [&] { return _impl->open_now == count; });
}

std::vector<std::string> WsTestServer::received() const {
  std::lock_guard lock(_impl->mu);
  return _impl->received;
}
std::vector<std::string> WsTestServer::pong_payloads() const {
  std::lock_guard lock(_impl->mu);
  return _impl->pong_payloads;
}

bool WsTestServer::wait_pongs(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_impl->mu);
  return _impl->cv.wait_for(lock, timeout, [&] { return _impl->pong_payloads.size() >= count; });
}

int WsTestServer::pings_received() const {
  std::lock_guard lock(_impl->mu);
  return _impl->pings;
}

std::size_t WsTestServer::received_count() const {
  std::lock_guard lock(_impl->mu);
  return _impl->received.size();
}
bool WsTestServer::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
  return _impl->wait(timeout, [&] { return _impl->received.size() >= count; });
}
void WsTestServer::clear_received() {
  std::lock_guard lock(_impl->mu);
  _impl->received.clear();
}
std::vector<int> WsTestServer::close_codes() const {
  std::lock_guard lock(_impl->mu);
  return _impl->close_codes;
}

bool WsTestServer::send_text(const std::string& text) { return _impl->run_job(Job::text, text); }

bool WsTestServer::send_binary(const std::string& bytes) {
  return _impl->run_job(Job::binary, bytes);
}

bool WsTestServer::stream(std::size_t count, const std::string& text) {
  return _impl->run_job(Job::stream, text, count);
}

bool WsTestServer::stream_frames(std::size_t count, const std::string& text) {
  return _impl->run_job(Job::frames, text, count);
}

bool WsTestServer::close_session(int code) { return _impl->run_job(Job::close, {}, 1, code); }

bool WsTestServer::drop_session() { return _impl->run_job(Job::drop); }

void WsTestServer::release_held() {
  std::promise<void> done;
  asio::post(_impl->ioc, [d = _impl, &done] {
    std::size_t limit;
    {
      std::lock_guard lock(d->mu);
      limit = d->read_limit;
    }
    for (auto& socket : d->held) d->upgrade(std::move(socket), limit);
    d->held.clear();
    done.set_value();
  });
  done.get_future().get();
}

bool WsTestServer::ping(std::chrono::milliseconds timeout) {
  int before;
  {
    std::lock_guard lock(_impl->mu);
    before = _impl->pongs;
  }
  if (!_impl->run_job(Job::ping)) return false;
  return _impl->wait(timeout, [&] { return _impl->pongs > before; });
}

void WsTestServer::set_reading_paused(bool paused) {
  std::promise<void> done;
  asio::post(_impl->ioc, [d = _impl, paused, &done] {
    d->reading_paused = paused;
    if (!paused) {
      for (auto& s : d->sessions) s->read();
    }
    done.set_value();
  });
  done.get_future().get();
}

}  // namespace kelvaro::testing
