#include "support/wss_test_server.hpp"

#include "support/loopback_listener.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kelvaro::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct WssTestServer::Impl : std::enable_shared_from_this<Impl> {
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl& o, tcp::socket s) : owner(o), ws(std::move(s), o.ctx) {}
    Impl& owner;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    beast::flat_buffer buf;
    const std::string hello = "hello";

    void start() {
      ws.next_layer().async_handshake(
          asio::ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
            self->owner.note_sni(self->ws.next_layer().native_handle());
            if (ec) return self->owner.count_tls_failure();
            self->ws.async_accept([self](const error_code& ec2) {
              if (ec2) return;
              self->owner.count_opened();
              self->ws.text(true);
              self->ws.async_write(asio::buffer(self->hello),
                                   [self](const error_code&, std::size_t) { self->read(); });
            });
          });
    }
    void read() {
      ws.async_read(buf, [self = shared_from_this()](const error_code& ec, std::size_t) {
        if (ec) return;
        self->owner.record(beast::buffers_to_string(self->buf.data()));
        self->buf.consume(self->buf.size());
        self->read();
      });
    }
  };

  asio::io_context ioc{1};
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;
  std::vector<std::weak_ptr<Session>> sessions;  // io thread only

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int opened = 0;
  int tls_failed = 0;
  std::string sni;
  std::vector<std::string> received;

  void note_sni(SSL* ssl) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(mu);
    sni = name ? name : "";
  }
  void count_tls_failure() {
    std::lock_guard lock(mu);
    ++tls_failed;
    cv.notify_all();
  }
  void count_opened() {
    std::lock_guard lock(mu);
    ++opened;
    cv.notify_all();
  }
  void record(std::string text) {
    std::lock_guard lock(mu);
    received.push_back(std::move(text));
    cv.notify_all();
  }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
      if (ec) return;
      auto session = std::make_shared<Session>(*self, std::move(socket));
      self->sessions.push_back(session);
      session->start();
      self->accept();
    });
  }
};

WssTestServer::WssTestServer(const std::string& cert_pem, const std::string& key_pem)
    : _impl(std::make_shared<Impl>()) {
  Impl& d = *_impl;
  d.ctx.use_certificate_chain(asio::buffer(cert_pem));
  d.ctx.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  d.port = listen_on_loopback(d.acceptor);
  d.accept();
  d.thread = std::thread([&d] {
    pthread_setname_np(pthread_self(), "wss-test-server");
    d.ioc.run();
  });
}

WssTestServer::~WssTestServer() {
  Impl& d = *_impl;
  asio::post(d.ioc, [&d] {
    error_code ignored;
    d.acceptor.close(ignored);
    for (auto& weak : d.sessions) {
      if (auto s = weak.lock()) beast::get_lowest_layer(s->ws).socket().close(ignored);
    }
  });
  asio::post(d.ioc, [&d] { asio::post(d.ioc, [&d] { d.ioc.stop(); }); });
  d.thread.join();
}

int WssTestServer::port() const { return _impl->port; }
int WssTestServer::opened() const {
  std::lock_guard lock(_impl->mu);
  return _impl->opened;
}
int WssTestServer::tls_failed() const {
  std::lock_guard lock(_impl->mu);
  return _impl->tls_failed;
}
std::string WssTestServer::last_sni() const {
  std::lock_guard lock(_impl->mu);
  return _impl->sni;
}
std::vector<std::string> WssTestServer::received() const {
  std::lock_guard lock(_impl->mu);
  return _impl->received;
}
bool WssTestServer::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_impl->mu);
  return _impl->cv.wait_for(lock, timeout, [&] { return _impl->received.size() >= count; });
}
bool WssTestServer::wait_tls_failed(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_impl->mu);
  return _impl->cv.wait_for(lock, timeout, [&] { return _impl->tls_failed >= count; });
}

}  // namespace kelvaro::testing
