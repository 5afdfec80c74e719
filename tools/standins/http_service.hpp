// A small HTTP/1.1 server on Boost.Beast, plain or over TLS, that hands every request to one
// handler function and writes its answer. Everything runs on the caller's io_context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/value.hpp>

namespace kelvaro::standins {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Handler = std::function<Response(const Request&)>;

// The address every service binds unless told otherwise.
inline constexpr const char* LOOPBACK = "127.0.0.1";

// An acceptor listening on address:port (an IP address; port 0: any free port), address reuse
// on. Throws when the address is not one or the bind fails.
boost::asio::ip::tcp::acceptor listen_on(boost::asio::io_context& ioc, const std::string& address,
                                         unsigned short port);

// Binds address:port (0: any free port) and serves until the io_context stops. `tls` null
// serves plain HTTP. Returns the bound port. Throws when the bind fails.
unsigned short serve_http(boost::asio::io_context& ioc, const std::string& address,
                          unsigned short port, std::shared_ptr<boost::asio::ssl::context> tls,
                          Handler handler, std::string server_name);

// Answer builders; keep-alive follows the request.
Response make_response(const Request& req, boost::beast::http::status status,
                       std::string_view content_type, std::string body);
Response json_response(const Request& req, boost::beast::http::status status,
                       const boost::json::value& body);

// The path of a request target (no query), and one query parameter ("" when absent).
std::string target_path(std::string_view target);
std::string query_param(std::string_view target, std::string_view name);

}  // namespace kelvaro::standins
