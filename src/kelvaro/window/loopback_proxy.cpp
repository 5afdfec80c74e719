#include "kelvaro/window/loopback_proxy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/base/text.hpp"

namespace kelvaro::window {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
namespace net = boost::asio;

namespace {

// ---- the page's message -------------------------------------------------------------------------

// Visible ASCII, blanks and tabs: nothing that could end a header line.
bool is_header_value(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

bool is_request_target(std::string_view s) {
  if (s.empty() || s.front() != '/' || s.size() > LOOPBACK_MAX_TARGET_BYTES) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

// Headers that the engine sets itself and a page cannot set: the native side writes its own.
bool is_forbidden_request_header(std::string_view lower_name) {
  static constexpr std::string_view forbidden[] = {"accept-charset",
                                                   "accept-encoding",
                                                   "access-control-request-headers",
                                                   "access-control-request-method",
                                                   "connection",
                                                   "content-length",
                                                   "cookie",
                                                   "cookie2",
                                                   "date",
                                                   "dnt",
                                                   "expect",
                                                   "host",
                                                   "keep-alive",
                                                   "origin",
                                                   "referer",
                                                   "te",
                                                   "trailer",
                                                   "transfer-encoding",
                                                   "upgrade",
                                                   "user-agent",
                                                   "via"};
  for (std::string_view f : forbidden) {
    if (lower_name == f) return true;
  }
  return lower_name.starts_with("proxy-") || lower_name.starts_with("sec-");
}

// Response headers a cross-origin page may read without Access-Control-Expose-Headers.
bool is_safelisted_response_header(std::string_view lower_name) {
  static constexpr std::string_view safelisted[] = {
      "cache-control", "content-language", "content-length", "content-type",
      "expires",       "last-modified",    "pragma"};
  return std::find(std::begin(safelisted), std::end(safelisted), lower_name) !=
         std::end(safelisted);
}

std::string base64_encode(std::string_view bytes) {
  std::string out(beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// Padded base64 as btoa writes it; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(beast::detail::base64::decoded_size(text.size()), '\0');
  const auto [written, read] = beast::detail::base64::decode(out.data(), text.data(), text.size());
  const std::string_view padding = text.substr(read);
  if (padding.size() > 2 || padding.find_first_not_of('=') != std::string_view::npos) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

std::string error_reply(std::int64_t id, std::string_view why) {
  return json_text::write(json::object{{"id", id}, {"error", why}});
}

LoopbackMessage invalid_message() {
  return {LoopbackMessage::Kind::invalid, "bad loopback message", {}};
}

// Copies the page's headers into `out`, leaving out those the engine would set itself; the
// refusal's reason when one of them is not a header at all.
std::optional<std::string> read_headers(const json::value* headers,
                                        std::vector<std::pair<std::string, std::string>>& out) {
  if (headers == nullptr || !headers->is_array()) return std::nullopt;
  const json::array& list = headers->get_array();
  if (list.size() > LOOPBACK_MAX_HEADERS) return "too many headers";
  for (const auto& h : list) {
    const json::array* pair = h.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() ||
        !(*pair)[1].is_string()) {
      return "bad header";
    }
    const std::string_view name = (*pair)[0].get_string();
    const std::string_view value = (*pair)[1].get_string();
    if (!text::is_token(name) || !is_header_value(value)) return "bad header";
    if (is_forbidden_request_header(text::lower(name))) continue;
    out.emplace_back(name, value);
  }
  return std::nullopt;
}

// ---- the local server's answer ------------------------------------------------------------------

using Answer = bhttp::response<bhttp::string_body>;

// Reads one answer from the bytes the local server sends, in whatever pieces they come, up to
// the point where it is complete (then the rest is never read) or has failed. Interim (1xx)
// answers are passed over, as the engine would; the answer to HEAD has no body.
class AnswerReader {
 public:
  explicit AnswerReader(bool head_request) : _head_request(head_request) { start_answer(); }

  // Takes the next bytes; true once the answer is complete or has failed.
  bool feed(std::string_view bytes) {
    if (finished()) return true;
    _received += bytes.size();
    if (_received > LOOPBACK_MAX_ANSWER_BYTES) return fail("answer too large");
    const auto room = _buffer.prepare(bytes.size());
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(room.data()));
    _buffer.commit(bytes.size());
    return parse();
  }

  // The server closed the connection.
  void finish() {
    if (finished()) return;
    if (!_parser->got_some()) {
      fail("incomplete answer");
      return;
    }
    beast::error_code ec;
    _parser->put_eof(ec);
    if (ec == bhttp::error::partial_message) {
      fail(_parser->is_header_done() ? "answer cut short" : "incomplete answer");
    } else if (ec) {
      fail(error_text(ec));
    } else {
      _complete = true;
    }
  }

  bool finished() const { return _complete || !_error.empty(); }
  const std::string& error() const { return _error; }
  const Answer& answer() const { return _parser->get(); }

 private:
  void start_answer() {
    _parser.emplace();
    _parser->header_limit(static_cast<std::uint32_t>(LOOPBACK_MAX_ANSWER_HEAD_BYTES));
    _parser->body_limit(LOOPBACK_MAX_ANSWER_BYTES);
    // Not eager until the head is checked: a body must not be decoded before then.
    _parser->eager(false);
    if (_head_request) _parser->skip(true);
    _head_checked = false;
  }

  bool parse() {
    while (_buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = _parser->put(_buffer.data(), ec);
      _buffer.consume(used);
      if (ec == bhttp::error::need_more) return false;
      if (ec) return fail(error_text(ec));
      if (_parser->is_header_done() && !_head_checked) {
        _head_checked = true;
        if (!check_head()) return true;
        if (is_interim()) {
          start_answer();
          continue;
        }
        _parser->eager(true);
      }
      if (_parser->is_done()) {
        _complete = true;
        return true;
      }
      if (used == 0) return false;
    }
    return false;
  }

  bool is_interim() const {
    const unsigned status = _parser->get().result_int();
    return status / 100 == 1 && status != 101;
  }

  // False (and failed) when the head is one that is not read further.
  bool check_head() {
    const Answer& head = _parser->get();
    // The local server sends whole bodies with their length; it never encodes one.
    if (head.find(bhttp::field::transfer_encoding) != head.end()) {
      return !fail("unexpected transfer encoding");
    }
    // A switch of protocols was never asked for: what follows is not HTTP.
    if (head.result_int() == 101) return !fail("bad answer");
    return true;
  }

  static std::string error_text(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit) return "answer too large";
    if (ec == bhttp::error::header_limit) return "answer head too large";
    if (ec == bhttp::error::bad_transfer_encoding) return "unexpected transfer encoding";
    return "bad answer";
  }

  bool fail(std::string why) {
    _error = std::move(why);
    return true;
  }

  const bool _head_request;
  std::optional<bhttp::response_parser<bhttp::string_body>> _parser;
  beast::flat_buffer _buffer;
  std::size_t _received = 0;
  bool _head_checked = false;
  bool _complete = false;
  std::string _error;
};

// The reason phrase as received. Beast's reason() gives the standard phrase in place of an empty
// one, where the engine shows the page the empty one; the received text is kept by the fields,
// which let classes derived from them read it.
struct ReceivedReason : bhttp::fields {
  static std::string_view of(const bhttp::fields& fields) {
    return (fields.*&ReceivedReason::get_reason_impl)();
  }
};

// The reply the page's script expects for a complete answer: the answer as the engine would
// show it to a page of another origin.
std::string reply_from_answer(const LoopbackRequest& req, const Answer& answer) {
  // The engine refuses a cross-origin answer that does not name the page's origin (or "*"); the
  // page then sees a network error, never the answer. The first such header counts.
  const auto allow_origin = answer.find(bhttp::field::access_control_allow_origin);
  if (allow_origin == answer.end() ||
      (allow_origin->value() != "*" && allow_origin->value() != req.origin)) {
    return error_reply(req.id, "the local server did not allow the origin " + req.origin);
  }

  std::vector<std::string> exposed;
  bool expose_all = false;
  for (const auto& field : answer) {
    if (!text::ieq(field.name_string(), "access-control-expose-headers")) continue;
    std::string_view rest = field.value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (item == "*") expose_all = true;
      if (!item.empty()) exposed.push_back(text::lower(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  json::array visible;
  for (const auto& field : answer) {
    const std::string key = text::lower(field.name_string());
    const bool listed = std::find(exposed.begin(), exposed.end(), key) != exposed.end();
    if (is_safelisted_response_header(key) || listed ||
        (expose_all && key != "set-cookie" && key != "set-cookie2")) {
      visible.push_back(
          json::array{json::string(field.name_string()), json_text::repair_utf8(field.value())});
    }
  }
  json::object reply{{"id", req.id}};
  reply["status"] = answer.result_int();
  reply["statusText"] = json_text::repair_utf8(ReceivedReason::of(answer));
  reply["headers"] = std::move(visible);
  reply["body"] = base64_encode(answer.body());
  return json_text::write(reply);
}

std::string reply_of(const LoopbackRequest& req, const AnswerReader& reader) {
  return reader.error().empty() ? reply_from_answer(req, reader.answer())
                                : error_reply(req.id, reader.error());
}

// ---- the exchange with the local server ---------------------------------------------------------

// The request head and body, as the engine would send them for the page.
std::string request_text(const LoopbackRequest& req, const LoopbackProxy::Options& options) {
  std::string out;
  out.reserve(512 + req.body.size());
  out += req.method + " " + req.target + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1:" + std::to_string(options.port) + "\r\n";
  out += "Origin: " + req.origin + "\r\n";
  if (!options.user_agent.empty()) out += "User-Agent: " + options.user_agent + "\r\n";
  bool has_accept = false;
  for (const auto& [name, value] : req.headers) {
    if (text::ieq(name, "accept")) has_accept = true;
    out += name + ": " + value + "\r\n";
  }
  if (!has_accept) out += "Accept: */*\r\n";
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += req.body;
  return out;
}

// One request on a connection of its own, driven by an io_context of its own on the worker's
// thread. Every step (connect, the whole send, each read) has the time-out.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(net::io_context& io, const LoopbackRequest& req, const LoopbackProxy::Options& options)
      : _req(req),
        _options(options),
        _stream(io),
        _out(request_text(req, options)),
        _reader(req.method == "HEAD") {}

  void start() { do_connect(); }
  const std::string& reply() const { return _reply; }

 private:
  void do_connect() {
    _stream.expires_after(_options.timeout);
    const net::ip::tcp::endpoint local(net::ip::address_v4::loopback(),
                                       static_cast<unsigned short>(_options.port));
    _stream.async_connect(
        local, [self = shared_from_this()](const beast::error_code& ec) { self->on_connect(ec); });
  }
  void on_connect(const beast::error_code& ec) {
    if (ec) return fail("connect: " + ec.message());
    do_write();
  }

  void do_write() {
    _stream.expires_after(_options.timeout);
    net::async_write(_stream, net::buffer(_out),
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                       self->on_write(ec);
                     });
  }
  void on_write(const beast::error_code& ec) {
    if (ec) return fail("send: " + ec.message());
    _out.clear();
    do_read();
  }

  void do_read() {
    _stream.expires_after(_options.timeout);
    _stream.async_read_some(net::buffer(_chunk),
                            [self = shared_from_this()](const beast::error_code& ec,
                                                        std::size_t n) { self->on_read(ec, n); });
  }
  void on_read(const beast::error_code& ec, std::size_t n) {
    if (_reader.feed(std::string_view(_chunk.data(), n))) return done();
    if (ec == net::error::eof) {
      _reader.finish();
      return done();
    }
    if (ec) return fail("recv: " + ec.message());
    do_read();
  }

  void done() {
    _reply = reply_of(_req, _reader);
    _stream.close();
  }
  void fail(const std::string& why) {
    _reply = error_reply(_req.id, why);
    _stream.close();
  }

  const LoopbackRequest& _req;
  const LoopbackProxy::Options& _options;
  beast::tcp_stream _stream;
  std::string _out;
  std::array<char, 16 * 1024> _chunk{};
  AnswerReader _reader;
  std::string _reply;
};

std::string perform(const LoopbackRequest& req, const LoopbackProxy::Options& options) {
  try {
    net::io_context io(1);
    auto exchange = std::make_shared<Exchange>(io, req, options);
    exchange->start();
    io.run();
    return exchange->reply();
  } catch (const std::exception& e) {
    return error_reply(req.id, e.what());
  }
}

}  // namespace

// ---- the interface ------------------------------------------------------------------------------

LoopbackMessage read_loopback_message(std::string_view message, std::string_view page_token) {
  std::optional<json::value> parsed;
  try {
    parsed = json_text::parse(message);
  } catch (const json_text::JsonLimitExceeded&) {
    // Past the reader's limits: no usable message either.
  }
  if (!parsed || !parsed->is_object()) return invalid_message();
  const json::object& msg = parsed->get_object();
  if (msg.contains("hello")) {
    return {
        LoopbackMessage::Kind::reply, json_text::write(json::object{{"token", page_token}}), {}};
  }

  const json::value* id = msg.if_contains("id");
  if (id == nullptr || !id->is_int64()) return invalid_message();
  LoopbackMessage out{LoopbackMessage::Kind::request, {}, {}};
  LoopbackRequest& req = out.request;
  req.id = id->get_int64();
  auto refuse = [&](std::string_view why) {
    return LoopbackMessage{LoopbackMessage::Kind::reply, error_reply(req.id, why), {}};
  };

  const json::value* token = msg.if_contains("token");
  if (token == nullptr || !token->is_string() || token->get_string() != page_token) {
    return refuse("the page that sent this request is gone");
  }
  const json::value* method = msg.if_contains("method");
  const json::value* target = msg.if_contains("target");
  if (method == nullptr || !method->is_string() || !text::is_token(method->get_string()) ||
      method->get_string().size() > LOOPBACK_MAX_METHOD_BYTES) {
    return refuse("bad method");
  }
  if (target == nullptr || !target->is_string() || !is_request_target(target->get_string())) {
    return refuse("bad request target");
  }
  req.method = std::string(method->get_string());
  req.target = std::string(target->get_string());
  if (auto bad = read_headers(msg.if_contains("headers"), req.headers)) return refuse(*bad);
  const json::value* body = msg.if_contains("body");
  if (body != nullptr && body->is_string() && !body->get_string().empty()) {
    if (body->get_string().size() / 4 * 3 > LOOPBACK_MAX_BODY_BYTES + 3) {
      return refuse("body too large");
    }
    auto bytes = base64_decode(body->get_string());
    if (!bytes) return refuse("bad body");
    req.body = std::move(*bytes);
  }
  // Sent by the shell's world of the top frame, which the page cannot enter.
  const json::value* origin = msg.if_contains("origin");
  req.origin = origin != nullptr && origin->is_string() && !origin->get_string().empty() &&
                       is_header_value(origin->get_string())
                   ? std::string(origin->get_string())
                   : "null";
  return out;
}

std::string loopback_reply_for_answer(const LoopbackRequest& request, std::string_view answer) {
  AnswerReader reader(request.method == "HEAD");
  if (!reader.feed(answer)) reader.finish();
  return reply_of(request, reader);
}

struct LoopbackProxy::Shared {
  explicit Shared(Options o) : options(std::move(o)) {}
  const Options options;
  std::atomic<std::size_t> in_flight{0};
};

LoopbackProxy::LoopbackProxy(Options options)
    : _shared(std::make_shared<Shared>(std::move(options))) {}

LoopbackProxy::~LoopbackProxy() = default;

LoopbackProxy::Outcome LoopbackProxy::handle(std::string_view message, std::string_view page_token,
                                             Done done) {
  LoopbackMessage msg = read_loopback_message(message, page_token);
  if (msg.kind == LoopbackMessage::Kind::invalid) return {Outcome::Kind::invalid, msg.text};
  if (msg.kind == LoopbackMessage::Kind::reply) return {Outcome::Kind::reply, msg.text};

  const std::int64_t id = msg.request.id;
  if (_shared->in_flight.fetch_add(1) >= LOOPBACK_MAX_IN_FLIGHT) {
    _shared->in_flight.fetch_sub(1);
    return {Outcome::Kind::reply, error_reply(id, "too many requests to the local server at once")};
  }
  try {
    std::thread([shared = _shared, req = std::move(msg.request), done = std::move(done)] {
      os::name_this_thread("loopback-proxy");
      done(perform(req, shared->options));
      shared->in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    _shared->in_flight.fetch_sub(1);
    return {Outcome::Kind::reply,
            error_reply(id, std::string("cannot start the request: ") + e.what())};
  }
  return {Outcome::Kind::pending, {}};
}

}  // namespace kelvaro::window
