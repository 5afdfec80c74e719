#include "support/https_test_server.hpp"

#include "support/loopback_listener.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/http_head.hpp"
#include "support/test_ca.hpp"

namespace kelvaro::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  return find_header(headers, name);
}

struct HttpsTestServer::Impl {
  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  Script script;
  std::vector<RecordedRequest> requests;
  std::vector<std::thread> connections;
  std::vector<int> open_fds;

  void accept_loop(Scheme scheme) {
    for (;;) {
      tcp::socket socket(ioc);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      const int fd = socket.native_handle();
      open_fds.push_back(fd);
      connections.emplace_back([this, scheme, s = std::move(socket), fd]() mutable {
        serve_connection(scheme, s);
        // Forget the descriptor before the socket closes, so stop() never shuts down a
        // descriptor number that was reused meanwhile.
        std::lock_guard done(mutex);
        open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
      });
    }
  }

  void serve_connection(Scheme scheme, tcp::socket& socket) {
    if (scheme == Scheme::http) {
      serve(socket);
      return;
    }
    asio::ssl::stream<tcp::socket&> stream(socket, ssl);
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;  // e.g. the client refused our certificate
    serve(stream);
  }

  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      beast::error_code ec;
      bhttp::read(stream, buffer, req, ec);
      if (ec) return;

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = req.body();

      Script current;
      {
        std::lock_guard lock(mutex);
        requests.push_back(rec);
        current = script;
      }
      const ScriptedReply reply = current ? current(rec) : ScriptedReply{};
      if (reply.stall.count() > 0) {
        std::unique_lock lock(mutex);
        if (wake.wait_for(lock, reply.stall, [this] { return stopping; })) return;
      }

      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      res.set(bhttp::field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }
};

HttpsTestServer::HttpsTestServer(Scheme scheme, const std::string& host)
    : _scheme(scheme), _host(host), _impl(std::make_unique<Impl>()) {
  if (scheme == Scheme::https) {
    const TestCa& ca = shared_test_ca();
    _impl->ssl.use_certificate_chain(
        asio::buffer(ca.server_cert_pem().data(), ca.server_cert_pem().size()));
    _impl->ssl.use_private_key(asio::buffer(ca.server_key_pem().data(), ca.server_key_pem().size()),
                               asio::ssl::context::pem);
  }
  _port = listen_on_loopback(_impl->acceptor, host);
  _impl->accept_thread = std::thread([this] { _impl->accept_loop(_scheme); });
}

HttpsTestServer::~HttpsTestServer() { stop(); }

std::string HttpsTestServer::origin() const {
  return std::string(_scheme == Scheme::https ? "https" : "http") + "://" + _host + ":" +
         std::to_string(_port);
}

std::string HttpsTestServer::url(const std::string& path) const { return origin() + path; }

void HttpsTestServer::reply_with(ScriptedReply reply) {
  reply_with([reply](const RecordedRequest&) { return reply; });
}

void HttpsTestServer::reply_with(Script script) {
  std::lock_guard lock(_impl->mutex);
  _impl->script = std::move(script);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->requests;
}

std::size_t HttpsTestServer::request_count() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->requests.size();
}

void HttpsTestServer::stop() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(_impl->mutex);
    if (_impl->stopping) return;
    _impl->stopping = true;
    // Unblocks the reads of open connections; their threads then end.
    for (int fd : _impl->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  _impl->wake.notify_all();
  // Unblocks accept() on Linux.
  ::shutdown(_impl->acceptor.native_handle(), SHUT_RDWR);
  if (_impl->accept_thread.joinable()) _impl->accept_thread.join();
  {
    std::lock_guard lock(_impl->mutex);
    connections.swap(_impl->connections);
  }
  for (auto& t : connections) t.join();
  beast::error_code ec;
  _impl->acceptor.close(ec);
}

}  // namespace kelvaro::testing
