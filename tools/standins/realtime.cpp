#include "realtime.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "market.hpp"

namespace kelvaro::standins {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;

namespace {

// The real service allows this many registrations per session.
constexpr std::size_t MAX_SUBSCRIPTIONS = 41;
// Requests are small JSON objects; anything bigger is a misbehaving client.
constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;

// Acknowledgement codes, shaped like the real service's.
struct Ack {
  const char* rt_cd;
  const char* msg_cd;
  const char* msg1;
};
constexpr Ack SUBSCRIBED{"0", "OPSP0000", "SUBSCRIBE SUCCESS"};
constexpr Ack UNSUBSCRIBED{"0", "OPSP0001", "UNSUBSCRIBE SUCCESS"};
constexpr Ack ALREADY{"1", "OPSP0002", "ALREADY IN SUBSCRIBE"};
constexpr Ack NOT_SUBSCRIBED{"1", "OPSP0003", "UNSUBSCRIBE ERROR(not found!)"};
constexpr Ack BAD_JSON{"9", "OPSP9999", "JSON PARSING ERROR : invalid json format"};
constexpr Ack BAD_TR_ID{"9", "OPSP0007", "invalid tr_id"};
constexpr Ack BAD_TR_TYPE{"9", "OPSP0009", "invalid tr_type"};
constexpr Ack BAD_TR_KEY{"9", "OPSP0010", "invalid tr_key"};
constexpr Ack TOO_MANY{"1", "OPSP0008", "MAX SUBSCRIBE OVER"};

std::string datetime_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[20];
  std::strftime(b, sizeof b, "%Y%m%d%H%M%S", &tm);
  return b;
}

std::string text_member(const json::object* o, std::string_view key) {
  if (o == nullptr) return "";
  const auto* v = o->if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}

const json::object* object_member(const json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const auto* v = o->if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

bool is_stock_code(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

class WsSession;
// Open sessions, so that the admin port can close them.
std::map<int, std::weak_ptr<WsSession>>& sessions() {
  static std::map<int, std::weak_ptr<WsSession>> s;
  return s;
}

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::shared_ptr<Shared> shared, std::shared_ptr<Market> market)
      : ws_(std::move(socket)),
        shared_(std::move(shared)),
        market_(std::move(market)),
        tick_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        record_(std::make_shared<RealtimeRecord>()) {}

  void run() {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    http::async_read(beast::get_lowest_layer(ws_), buffer_, upgrade_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_upgrade_request(ec);
                     });
  }

  void close_normally() {
    if (closing_ || !record_->open) return;
    closing_ = true;
    record_->end = "server_close";
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) {});
  }

 private:
  void on_upgrade_request(beast::error_code ec) {
    if (ec) return;
    if (!websocket::is_upgrade(upgrade_)) {
      // Like the real endpoint, plain HTTP gets nothing useful here.
      auto res = std::make_shared<http::response<http::string_body>>(http::status::bad_request,
                                                                     upgrade_.version());
      res->set(http::field::content_type, "text/plain");
      res->body() = "WebSocket upgrade required\n";
      res->keep_alive(false);
      res->prepare_payload();
      http::async_write(beast::get_lowest_layer(ws_), *res,
                        [self = shared_from_this(), res](beast::error_code, std::size_t) {});
      return;
    }
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(MAX_REQUEST_BYTES);
    ws_.async_accept(upgrade_,
                     [self = shared_from_this()](beast::error_code aec) { self->on_accept(aec); });
  }

  void on_accept(beast::error_code ec) {
    if (ec) return;
    record_->id = static_cast<int>(shared_->realtime.size()) + 1;
    record_->opened_at = unix_now();
    shared_->realtime.push_back(record_);
    sessions()[record_->id] = weak_from_this();
    schedule_tick();
    schedule_ping();
    read();
  }

  void read() {
    ws_.async_read(
        in_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return finish(ec);
    std::string text = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    record_->record_received(text);
    handle(text);
    read();
  }

  void finish(beast::error_code ec) {
    if (!record_->open) return;
    record_->open = false;
    if (record_->end.empty()) {
      record_->end = ec == websocket::error::closed ? "client_close" : "dropped";
    }
    record_->close_code = static_cast<int>(ws_.reason().code);
    record_->subscriptions.clear();
    tick_timer_.cancel();
    ping_timer_.cancel();
    sessions().erase(record_->id);
  }

  void handle(const std::string& text) {
    boost::system::error_code pec;
    json::value doc = json::parse(text, pec);
    const json::object* root = !pec && doc.is_object() ? &doc.as_object() : nullptr;
    const json::object* header = object_member(root, "header");
    if (text_member(header, "tr_id") == "PINGPONG") {
      ++record_->pongs_received;  // the client's echo of the heartbeat
      return;
    }
    const json::object* input = object_member(object_member(root, "body"), "input");
    const std::string tr_id = text_member(input, "tr_id");
    const std::string tr_key = text_member(input, "tr_key");
    if (root == nullptr || header == nullptr || input == nullptr) {
      return ack(tr_id, tr_key, BAD_JSON);
    }
    const std::string problem = shared_->check_approval_key(text_member(header, "approval_key"));
    if (!problem.empty()) {
      ++record_->refused;
      const std::string msg = "invalid approval : " + problem;
      return ack(tr_id, tr_key, Ack{"1", "OPSP0011", msg.c_str()});
    }
    const std::string tr_type = text_member(header, "tr_type");
    if (tr_type != "1" && tr_type != "2") return ack(tr_id, tr_key, BAD_TR_TYPE);
    if (tr_id != TR_STOCK_TICK) return ack(tr_id, tr_key, BAD_TR_ID);
    if (!is_stock_code(tr_key)) return ack(tr_id, tr_key, BAD_TR_KEY);

    auto& subs = record_->subscriptions;
    const std::string entry = tr_id + ":" + tr_key;
    const auto it = std::find(subs.begin(), subs.end(), entry);
    if (tr_type == "1") {
      if (it != subs.end()) return ack(tr_id, tr_key, ALREADY);
      if (subs.size() >= MAX_SUBSCRIPTIONS) return ack(tr_id, tr_key, TOO_MANY);
      subs.push_back(entry);
      ack(tr_id, tr_key, SUBSCRIBED, true);
    } else {
      if (it == subs.end()) return ack(tr_id, tr_key, NOT_SUBSCRIBED);
      subs.erase(it);
      ack(tr_id, tr_key, UNSUBSCRIBED, true);
    }
  }

  void ack(const std::string& tr_id, const std::string& tr_key, const Ack& a,
           bool with_output = false) {
    json::object body{{"rt_cd", a.rt_cd}, {"msg_cd", a.msg_cd}, {"msg1", a.msg1}};
    if (with_output) {
      // The real service hands out the AES key and IV of encrypted feeds here.
      body["output"] = json::object{{"iv", random_hex(16)}, {"key", random_hex(32)}};
    }
    json::object msg{
        {"header", json::object{{"tr_id", tr_id}, {"tr_key", tr_key}, {"encrypt", "N"}}},
        {"body", std::move(body)}};
    send(json::serialize(msg));
  }

  void schedule_tick() {
    const double rate = shared_->cfg.tick_rate;
    if (rate <= 0) return;
    tick_timer_.expires_after(std::chrono::microseconds(static_cast<long>(1e6 / rate)));
    tick_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->record_->open) return;
      self->tick();
      self->schedule_tick();
    });
  }

  void tick() {
    const auto& subs = record_->subscriptions;
    if (subs.empty()) return;
    // Round robin over the subscribed codes, one execution per message.
    next_sub_ = next_sub_ % subs.size();
    const std::string& entry = subs[next_sub_++];
    const std::string code = entry.substr(entry.find(':') + 1);
    ++record_->data_sent;
    send(Market::frame(TR_STOCK_TICK, market_->next_tick(code)));
  }

  void schedule_ping() {
    const double every = shared_->cfg.ping_interval_sec;
    if (every <= 0) return;
    ping_timer_.expires_after(std::chrono::milliseconds(static_cast<long>(every * 1000)));
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->record_->open) return;
      ++self->record_->pings_sent;
      self->send(json::serialize(json::object{
          {"header", json::object{{"tr_id", "PINGPONG"}, {"datetime", datetime_now()}}}}));
      self->schedule_ping();
    });
  }

  void send(std::string text) {
    if (!record_->open || closing_) return;
    record_->record_sent(text);
    out_.push_back(std::move(text));
    if (out_.size() == 1) write_next();
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->out_.clear();
                        return;
                      }
                      self->out_.pop_front();
                      if (!self->out_.empty() && !self->closing_) self->write_next();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Market> market_;
  net::steady_timer tick_timer_;
  net::steady_timer ping_timer_;
  std::shared_ptr<RealtimeRecord> record_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> upgrade_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  std::size_t next_sub_ = 0;
  bool closing_ = false;
};

class WsListener : public std::enable_shared_from_this<WsListener> {
 public:
  WsListener(net::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<Shared> shared)
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        shared_(std::move(shared)),
        market_(std::make_shared<Market>(shared_->cfg.seed)) {}

  void accept() {
    acceptor_.async_accept(
        net::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
          if (ec == net::error::operation_aborted) return;
          if (!ec) std::make_shared<WsSession>(std::move(s), self->shared_, self->market_)->run();
          self->accept();
        });
  }

 private:
  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Market> market_;
};

}  // namespace

unsigned short serve_realtime(net::io_context& ioc, unsigned short port,
                              std::shared_ptr<Shared> shared) {
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  const unsigned short bound = acceptor.local_endpoint().port();
  std::make_shared<WsListener>(ioc, std::move(acceptor), std::move(shared))->accept();
  return bound;
}

void close_all_realtime(Shared&) {
  for (auto& [id, weak] : std::map<int, std::weak_ptr<WsSession>>(sessions())) {
    if (auto s = weak.lock()) s->close_normally();
  }
}

}  // namespace kelvaro::standins
