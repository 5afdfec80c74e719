#include "http_service.hpp"

#include <chrono>
#include <iostream>
#include <type_traits>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace kelvaro::standins {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A request head and body must arrive within this; a kept-alive connection idles this long.
constexpr auto READ_TIMEOUT = std::chrono::seconds(60);
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
// The stand-ins take small JSON bodies only.
constexpr std::uint64_t BODY_LIMIT = 1024 * 1024;

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool TLS = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  Session(Stream stream, std::shared_ptr<const Handler> handler, std::string server_name)
      : _stream(std::move(stream)), _handler(std::move(handler)), _server(std::move(server_name)) {}

  void run() {
    if constexpr (TLS) {
      beast::get_lowest_layer(_stream).expires_after(HANDSHAKE_TIMEOUT);
      _stream.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  void read() {
    _parser.emplace();
    _parser->body_limit(BODY_LIMIT);
    beast::get_lowest_layer(_stream).expires_after(READ_TIMEOUT);
    http::async_read(_stream, _buffer, *_parser,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    if (ec) return;
    const Request req = _parser->release();
    try {
      _res = (*_handler)(req);
    } catch (const std::exception& e) {
      std::cerr << "standins: handler failed: " << e.what() << '\n';
      _res = make_response(req, http::status::internal_server_error, "text/plain", "error\n");
    }
    _res.set(http::field::server, _server);
    _res.prepare_payload();
    http::async_write(_stream, _res,
                      [self = this->shared_from_this(), keep = _res.keep_alive()](
                          beast::error_code wec, std::size_t) {
                        if (wec) return;
                        if (!keep) return self->close();
                        self->read();
                      });
  }

  void close() {
    if constexpr (TLS) {
      beast::get_lowest_layer(_stream).expires_after(std::chrono::seconds(5));
      _stream.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      _stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  Stream _stream;
  std::shared_ptr<const Handler> _handler;
  std::string _server;
  beast::flat_buffer _buffer;
  std::optional<http::request_parser<http::string_body>> _parser;
  Response _res;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<net::ssl::context> tls,
           std::shared_ptr<const Handler> handler, std::string server_name)
      : _ioc(ioc),
        _acceptor(std::move(acceptor)),
        _tls(std::move(tls)),
        _handler(std::move(handler)),
        _server(std::move(server_name)) {}

  void accept() {
    _acceptor.async_accept(net::make_strand(_ioc),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             if (ec == net::error::operation_aborted) return;
                             if (!ec) self->start(std::move(socket));
                             self->accept();
                           });
  }

 private:
  void start(tcp::socket socket) {
    if (_tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          beast::ssl_stream<beast::tcp_stream>(std::move(socket), *_tls), _handler, _server)
          ->run();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), _handler,
                                                   _server)
          ->run();
    }
  }

  net::io_context& _ioc;
  tcp::acceptor _acceptor;
  std::shared_ptr<net::ssl::context> _tls;
  std::shared_ptr<const Handler> _handler;
  std::string _server;
};

}  // namespace

tcp::acceptor listen_on(net::io_context& ioc, const std::string& address, unsigned short port) {
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint ep(net::ip::make_address(address), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor;
}

unsigned short serve_http(net::io_context& ioc, const std::string& address, unsigned short port,
                          std::shared_ptr<net::ssl::context> tls, Handler handler,
                          std::string server_name) {
  tcp::acceptor acceptor = listen_on(ioc, address, port);
  const unsigned short bound = acceptor.local_endpoint().port();
  std::make_shared<Listener>(ioc, std::move(acceptor), std::move(tls),
                             std::make_shared<const Handler>(std::move(handler)),
                             std::move(server_name))
      ->accept();
  return bound;
}

Response make_response(const Request& req, http::status status, std::string_view content_type,
                       std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, http::status status, const boost::json::value& body) {
  return make_response(req, status, "application/json; charset=utf-8",
                       boost::json::serialize(body));
}

std::string target_path(std::string_view target) {
  const auto q = target.find_first_of("?#");
  return std::string(target.substr(0, q));
}

std::string query_param(std::string_view target, std::string_view name) {
  auto ref = boost::urls::parse_origin_form(target);
  if (!ref) return "";
  for (const auto& p : ref->params()) {
    if (p.key == name) return p.value;
  }
  return "";
}

}  // namespace kelvaro::standins
