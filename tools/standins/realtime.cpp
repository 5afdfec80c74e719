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

#include "http_service.hpp"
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
// Fixed-size ticks keep this many leading fields of the record: what a price table shows.
constexpr int PRICE_TABLE_FIELDS = 14;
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
      : _ws(std::move(socket)),
        _shared(std::move(shared)),
        _market(std::move(market)),
        _tick_timer(_ws.get_executor()),
        _ping_timer(_ws.get_executor()),
        _record(std::make_shared<RealtimeRecord>()) {}

  void run() {
    beast::get_lowest_layer(_ws).expires_after(std::chrono::seconds(30));
    http::async_read(beast::get_lowest_layer(_ws), _buffer, _upgrade,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_upgrade_request(ec);
                     });
  }

  void close_normally() {
    if (_closing || !_record->open) return;
    _closing = true;
    _record->end = "server_close";
    _ws.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) {});
  }

 private:
  void on_upgrade_request(beast::error_code ec) {
    if (ec) return;
    if (!websocket::is_upgrade(_upgrade)) {
      // Like the real endpoint, plain HTTP gets nothing useful here.
      auto res = std::make_shared<http::response<http::string_body>>(http::status::bad_request,
                                                                     _upgrade.version());
      res->set(http::field::content_type, "text/plain");
      res->body() = "WebSocket upgrade required\n";
      res->keep_alive(false);
      res->prepare_payload();
      http::async_write(beast::get_lowest_layer(_ws), *res,
                        [self = shared_from_this(), res](beast::error_code, std::size_t) {});
      return;
    }
    beast::get_lowest_layer(_ws).expires_never();
    _ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    _ws.read_message_max(MAX_REQUEST_BYTES);
    _ws.async_accept(_upgrade,
                     [self = shared_from_this()](beast::error_code aec) { self->on_accept(aec); });
  }

  void on_accept(beast::error_code ec) {
    if (ec) return;
    _record->id = static_cast<int>(_shared->realtime.size()) + 1;
    _record->record_limit = _shared->cfg.record_limit;
    _record->opened_at = unix_now();
    _shared->realtime.push_back(_record);
    sessions()[_record->id] = weak_from_this();
    schedule_tick();
    schedule_ping();
    read();
  }

  void read() {
    _ws.async_read(
        _in, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return finish(ec);
    std::string text = beast::buffers_to_string(_in.data());
    _in.consume(_in.size());
    _record->record_received(text);
    handle(text);
    read();
  }

  void finish(beast::error_code ec) {
    if (!_record->open) return;
    _record->open = false;
    if (_record->end.empty()) {
      _record->end = ec == websocket::error::closed ? "client_close" : "dropped";
    }
    _record->close_code = static_cast<int>(_ws.reason().code);
    _record->subscriptions.clear();
    _tick_timer.cancel();
    _ping_timer.cancel();
    sessions().erase(_record->id);
  }

  void handle(const std::string& text) {
    boost::system::error_code pec;
    json::value doc = json::parse(text, pec);
    const json::object* root = !pec && doc.is_object() ? &doc.as_object() : nullptr;
    const json::object* header = object_member(root, "header");
    if (text_member(header, "tr_id") == "PINGPONG") {
      ++_record->pongs_received;  // the client's echo of the heartbeat
      return;
    }
    const json::object* input = object_member(object_member(root, "body"), "input");
    const std::string tr_id = text_member(input, "tr_id");
    const std::string tr_key = text_member(input, "tr_key");
    if (root == nullptr || header == nullptr || input == nullptr) {
      return ack(tr_id, tr_key, BAD_JSON);
    }
    const std::string problem = _shared->check_approval_key(text_member(header, "approval_key"));
    if (!problem.empty()) {
      ++_record->refused;
      const std::string msg = "invalid approval : " + problem;
      return ack(tr_id, tr_key, Ack{"1", "OPSP0011", msg.c_str()});
    }
    const std::string tr_type = text_member(header, "tr_type");
    if (tr_type != "1" && tr_type != "2") return ack(tr_id, tr_key, BAD_TR_TYPE);
    if (tr_id != TR_STOCK_TICK) return ack(tr_id, tr_key, BAD_TR_ID);
    if (!is_stock_code(tr_key)) return ack(tr_id, tr_key, BAD_TR_KEY);

    auto& subs = _record->subscriptions;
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

  // Ticks are paced from absolute due times, so thousands a second keep their rate however long
  // each one takes to make; a feed that fell behind catches up rather than losing messages.
  void schedule_tick() {
    const double rate = _shared->cfg.tick_rate;
    if (rate <= 0) return;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
    if (_next_tick == std::chrono::steady_clock::time_point{}) {
      _next_tick = std::chrono::steady_clock::now();
    }
    _next_tick += period;
    _tick_timer.expires_at(_next_tick);
    _tick_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->_record->open) return;
      self->tick();
      self->schedule_tick();
    });
  }

  void tick() {
    const auto& subs = _record->subscriptions;
    if (subs.empty()) return;
    // Round robin over the subscribed codes, one execution per message.
    _next_sub = _next_sub % subs.size();
    const std::string& entry = subs[_next_sub++];
    const std::string code = entry.substr(entry.find(':') + 1);
    ++_record->data_sent;
    send(shape_tick(_market->next_tick(code)));
  }

  // The record as the configuration asks for it: cut to a fixed size, stamped, or as it is.
  std::string shape_tick(std::string record) {
    const Config& cfg = _shared->cfg;
    if (cfg.tick_bytes == 0 && !cfg.tick_stamp) return Market::frame(TR_STOCK_TICK, record);
    std::string stamp;
    if (cfg.tick_stamp) {
      const std::uint64_t seq = ++_shared->tick_seq;
      if (_record->first_seq == 0) _record->first_seq = seq;
      _record->last_seq = seq;
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
      stamp = "^" + std::to_string(seq) + "^" + std::to_string(us);
    }
    if (cfg.tick_bytes > 0) {
      // The fields a price table shows (code, time, price, sign, change, rate, ..., volumes).
      int separators = 0;
      for (std::size_t i = 0; i < record.size(); ++i) {
        if (record[i] == '^' && ++separators == PRICE_TABLE_FIELDS) {
          record.resize(i);
          break;
        }
      }
      std::string text = Market::frame(TR_STOCK_TICK, record);
      const std::size_t used = text.size() + stamp.size() + 1;
      if (used <= cfg.tick_bytes) text += "^" + std::string(cfg.tick_bytes - used, '0');
      return text + stamp;
    }
    return Market::frame(TR_STOCK_TICK, record) + stamp;
  }

  void schedule_ping() {
    const double every = _shared->cfg.ping_interval_sec;
    if (every <= 0) return;
    _ping_timer.expires_after(std::chrono::milliseconds(static_cast<long>(every * 1000)));
    _ping_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->_record->open) return;
      ++self->_record->pings_sent;
      self->send(json::serialize(json::object{
          {"header", json::object{{"tr_id", "PINGPONG"}, {"datetime", datetime_now()}}}}));
      self->schedule_ping();
    });
  }

  void send(std::string text) {
    if (!_record->open || _closing) return;
    _record->record_sent(text);
    _out.push_back(std::move(text));
    if (_out.size() == 1) write_next();
  }

  void write_next() {
    _ws.text(true);
    _ws.async_write(net::buffer(_out.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->_out.clear();
                        return;
                      }
                      self->_out.pop_front();
                      if (!self->_out.empty() && !self->_closing) self->write_next();
                    });
  }

  websocket::stream<beast::tcp_stream> _ws;
  std::shared_ptr<Shared> _shared;
  std::shared_ptr<Market> _market;
  net::steady_timer _tick_timer;
  net::steady_timer _ping_timer;
  std::shared_ptr<RealtimeRecord> _record;
  beast::flat_buffer _buffer;
  http::request<http::string_body> _upgrade;
  beast::flat_buffer _in;
  std::deque<std::string> _out;
  std::size_t _next_sub = 0;
  std::chrono::steady_clock::time_point _next_tick{};
  bool _closing = false;
};

class WsListener : public std::enable_shared_from_this<WsListener> {
 public:
  WsListener(net::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<Shared> shared)
      : _ioc(ioc),
        _acceptor(std::move(acceptor)),
        _shared(std::move(shared)),
        _market(std::make_shared<Market>(_shared->cfg.seed)) {}

  void accept() {
    _acceptor.async_accept(
        net::make_strand(_ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
          if (ec == net::error::operation_aborted) return;
          if (!ec) std::make_shared<WsSession>(std::move(s), self->_shared, self->_market)->run();
          self->accept();
        });
  }

 private:
  net::io_context& _ioc;
  tcp::acceptor _acceptor;
  std::shared_ptr<Shared> _shared;
  std::shared_ptr<Market> _market;
};

}  // namespace

unsigned short serve_realtime(net::io_context& ioc, unsigned short port,
                              std::shared_ptr<Shared> shared) {
  tcp::acceptor acceptor = listen_on_loopback(ioc, port);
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
