#include "realtime.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <random>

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
// Messages waiting for their write before the feed pauses. A client that holds the feed back
// (its TCP window full) would otherwise have every due tick queued here: at 5,000 a second that
// is some 100 MB a minute. Paused ticks are still due, so the feed catches up once the client
// reads again.
constexpr std::size_t MAX_QUEUED_MESSAGES = 4096;
// A dropped connection's client normally closes its end at once on seeing ours end; one that
// does not is closed after this.
constexpr auto DROP_LINGER = std::chrono::seconds(5);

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
// A second session of one app. The real service names neither the request's tr_id nor its
// tr_key in this answer.
constexpr Ack IN_USE{"9", "OPSP8996", "ALREADY IN USE appkey"};
constexpr const char* IN_USE_TR_ID = "(null)";
// A pong frame is matched against this many of the latest heartbeats (one may be on its way
// while the client answers the one before).
constexpr std::size_t HEARTBEATS_REMEMBERED = 4;

std::chrono::steady_clock::duration seconds_of(double sec) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(sec));
}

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
// Open sessions, so that the admin port can reach them.
std::map<int, std::weak_ptr<WsSession>>& sessions() {
  static std::map<int, std::weak_ptr<WsSession>> s;
  return s;
}
// Silent sessions have no operation pending that would keep them alive; they are kept here
// (socket open) until the admin port drops them or the process ends.
std::map<int, std::shared_ptr<WsSession>>& silent_sessions() {
  static std::map<int, std::shared_ptr<WsSession>> s;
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
        _drop_timer(_ws.get_executor()),
        _pong_timer(_ws.get_executor()),
        _record(std::make_shared<RealtimeRecord>()) {}

  void run() {
    beast::error_code aec;
    const auto peer = beast::get_lowest_layer(_ws).socket().remote_endpoint(aec);
    if (!aec && !_shared->admit_opening("addr:" + peer.address().to_string())) {
      _refusal = Refusal::blocked;
    } else {
      _refusal = draw_refusal();
    }
    if (_refusal == Refusal::close_at_once) {
      ++_shared->openings_refused;
      beast::error_code ec;
      beast::get_lowest_layer(_ws).socket().close(ec);
      return;
    }
    beast::get_lowest_layer(_ws).expires_after(std::chrono::seconds(30));
    http::async_read(beast::get_lowest_layer(_ws), _buffer, _upgrade,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_upgrade_request(ec);
                     });
  }

  void close_normally() {
    if (_closing || _dropping || _silent || !_record->open) return;
    _closing = true;
    _record->end = "server_close";
    _ws.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) {});
  }

  // Without a close frame. A silent connection's socket is closed at once (nothing more is
  // written to it); any other writes what it has queued first.
  void drop() {
    if (!_record->open || _dropping) return;
    if (!_silent) return begin_drop("server_drop");
    _record->end = "server_drop";
    ++_shared->drops;
    beast::error_code ignored;
    beast::get_lowest_layer(_ws).socket().close(ignored);
    end_record();
    silent_sessions().erase(_record->id);
  }

  // The socket stays open, and nothing more is sent or read: no ticks, no heartbeats, no
  // answers to the client's frames (not even to its pings or its close). A message being
  // written is finished first, so the client never holds half a frame.
  void go_silent() {
    if (!_record->open || _silent) return;
    _silent = true;
    _record->silent = true;
    _tick_timer.cancel();
    _ping_timer.cancel();
    _drop_timer.cancel();
    _pong_timer.cancel();
    _tick_parked = false;
    silent_sessions()[_record->id] = shared_from_this();
    if (_out.size() > 1) _out.erase(_out.begin() + 1, _out.end());
    if (_out.empty()) stop_reading();
  }

 private:
  // Answers the upgrade request with `status` and a plain text, then (`end_sending`) ends our
  // side of the connection.
  void refuse(http::status status, const char* text, bool end_sending) {
    auto res = std::make_shared<http::response<http::string_body>>(status, _upgrade.version());
    res->set(http::field::content_type, "text/plain");
    res->body() = text;
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(
        beast::get_lowest_layer(_ws), *res,
        [self = shared_from_this(), res, end_sending](beast::error_code, std::size_t) {
          if (!end_sending) return;
          beast::error_code ignored;
          beast::get_lowest_layer(self->_ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
  }

  void on_upgrade_request(beast::error_code ec) {
    if (ec) return;
    if (_refusal == Refusal::blocked) {
      // The service's answer to a client that opens and closes in a loop: refused for a while.
      return refuse(http::status::forbidden, "Forbidden\n", true);
    }
    if (!websocket::is_upgrade(_upgrade)) {
      // Like the real endpoint, plain HTTP gets nothing useful here.
      return refuse(http::status::bad_request, "WebSocket upgrade required\n", false);
    }
    if (_refusal == Refusal::unavailable) {
      ++_shared->openings_refused;
      return refuse(http::status::service_unavailable, "Service Unavailable\n", true);
    }
    beast::get_lowest_layer(_ws).expires_never();
    // No idle limit and no pings of our own: the service keeps a quiet connection, and its
    // only liveness check is the PINGPONG heartbeat (cfg.pong_timeout_sec).
    websocket::stream_base::timeout limits =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    _ws.set_option(limits);
    _ws.read_message_max(MAX_REQUEST_BYTES);
    // Called from inside this stream's reads, which hold the session.
    _ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) on_pong_frame(payload);
      if (kind == websocket::frame_type::ping) on_client_ping();
    });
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
    schedule_drop();
    read();
  }

  void read() {
    _ws.async_read(
        _in, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (_silent) return;
    if (ec) return finish(ec);
    std::string text = beast::buffers_to_string(_in.data());
    _in.consume(_in.size());
    _record->record_received(text);
    handle(text);
    read();
  }

  void finish(beast::error_code ec) {
    if (!_record->open) return;
    if (_record->end.empty()) {
      _record->end = ec == websocket::error::closed ? "client_close" : "dropped";
    }
    _record->close_code = static_cast<int>(_ws.reason().code);
    end_record();
  }

  void end_record() {
    _record->open = false;
    _record->subscriptions.clear();
    _record->app.clear();
    _tick_timer.cancel();
    _ping_timer.cancel();
    _drop_timer.cancel();
    _pong_timer.cancel();
    sessions().erase(_record->id);
  }

  // Aborts the pending read; the stream is never used again, but the socket stays open.
  void stop_reading() {
    beast::error_code ignored;
    beast::get_lowest_layer(_ws).socket().cancel(ignored);
  }

  // ---- heartbeats -----------------------------------------------------------------------------

  void on_pong_frame(beast::string_view payload) {
    if (_silent) return;
    ++_record->pong_frames;
    const std::string text(payload.data(), payload.size());
    if (std::find(_heartbeats.begin(), _heartbeats.end(), text) != _heartbeats.end()) {
      ++_record->pong_frames_heartbeat;
    }
    heartbeat_answered();
  }

  void on_client_ping() {
    if (_silent) return;
    ++_record->client_pings;
    if (!_shared->cfg.drop_on_client_ping) return;
    // Not from inside the read that is answering the ping.
    net::post(_ws.get_executor(), [self = shared_from_this()] {
      if (self->_record->open && !self->_silent && !self->_dropping) {
        self->begin_drop("client_ping");
      }
    });
  }

  void heartbeat_answered() {
    _awaiting_answer = false;
    ++_pong_generation;  // a check already due finds nothing to do
    _pong_timer.cancel();
  }

  void on_heartbeat_sent(const std::string& text) {
    _heartbeats.push_back(text);
    if (_heartbeats.size() > HEARTBEATS_REMEMBERED) _heartbeats.pop_front();
    if (!_awaiting_answer) {
      _awaiting_answer = true;
      _unanswered_since = std::chrono::steady_clock::now();
      ++_pong_generation;
    }
    check_answer_later();
  }

  // Drops the connection once its oldest unanswered heartbeat is cfg.pong_timeout_sec old (the
  // setting is read again here, so the admin port can turn it on for a running connection).
  void check_answer_later() {
    const double timeout = _shared->cfg.pong_timeout_sec;
    if (timeout <= 0 || !_awaiting_answer || _pong_armed == _pong_generation) return;
    _pong_armed = _pong_generation;
    _pong_timer.expires_at(_unanswered_since + seconds_of(timeout));
    _pong_timer.async_wait(
        [self = shared_from_this(), gen = _pong_generation](beast::error_code ec) {
          if (ec || gen != self->_pong_generation || !self->_awaiting_answer) return;
          if (!self->_record->open || self->_silent || self->_dropping || self->_closing) return;
          if (self->_shared->cfg.pong_timeout_sec <= 0) return;
          self->begin_drop("pong_timeout");
        });
  }

  // ---- drops and refusals -------------------------------------------------------------------

  enum class Refusal { none, unavailable, close_at_once, blocked };

  // Openings the admin port asked to refuse; otherwise, by chance, only openings after a drop
  // (the first connection of a run always opens).
  Refusal draw_refusal() {
    if (_shared->refuse_next > 0) {
      // Both ways in turn, the last one closing at once.
      return --_shared->refuse_next % 2 == 0 ? Refusal::close_at_once : Refusal::unavailable;
    }
    const double chance = _shared->cfg.refuse_chance;
    if (chance <= 0 || _shared->drops == 0) return Refusal::none;
    if (std::uniform_real_distribution<double>(0, 1)(_shared->rng) >= chance) return Refusal::none;
    return std::bernoulli_distribution(0.5)(_shared->rng) ? Refusal::unavailable
                                                          : Refusal::close_at_once;
  }

  void schedule_drop() {
    const Config& cfg = _shared->cfg;
    if (cfg.drop_max.count() <= 0) return;
    const auto after = std::chrono::milliseconds(std::uniform_int_distribution<long long>(
        cfg.drop_min.count(), cfg.drop_max.count())(_shared->rng));
    _drop_timer.expires_after(after);
    _drop_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->_record->open || self->_closing) return;
      self->begin_drop("server_drop");
    });
  }

  // From here on nothing more is queued; what is queued is still written, then our side of the
  // TCP connection ends without a close frame. Every message written so far reaches the client.
  void begin_drop(const char* why) {
    _dropping = true;
    _record->end = why;
    ++_shared->drops;
    _tick_timer.cancel();
    _ping_timer.cancel();
    _pong_timer.cancel();
    _tick_parked = false;
    if (_out.empty()) end_sending();
  }

  // Half-close, so that the kernel sends what it holds and then the FIN; closing at once could
  // answer the client's late bytes with a reset, which may discard data it has not read yet.
  void end_sending() {
    beast::error_code ec;
    beast::get_lowest_layer(_ws).socket().shutdown(tcp::socket::shutdown_send, ec);
    _drop_timer.expires_after(DROP_LINGER);
    _drop_timer.async_wait([self = shared_from_this()](beast::error_code tec) {
      if (tec) return;
      beast::error_code ignored;
      beast::get_lowest_layer(self->_ws).socket().close(ignored);
    });
  }

  void handle(const std::string& text) {
    boost::system::error_code pec;
    json::value doc = json::parse(text, pec);
    const json::object* root = !pec && doc.is_object() ? &doc.as_object() : nullptr;
    const json::object* header = object_member(root, "header");
    if (text_member(header, "tr_id") == "PINGPONG") {
      ++_record->text_echoes;  // the client's echo of the heartbeat
      heartbeat_answered();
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
      const std::string app = _shared->app_of_key(text_member(header, "approval_key"));
      // A connection's first subscribe opens a session of its app, which the loop block counts.
      if (!_app_opening_counted) {
        _app_opening_counted = true;
        if (!_shared->admit_opening("app:" + app)) {
          ++_record->refusals.blocked;
          return begin_drop("blocked");
        }
      }
      if (_shared->cfg.one_session_per_key && session_elsewhere(app)) {
        ++_record->refusals.in_use;
        return ack(IN_USE_TR_ID, "", IN_USE);
      }
      if (it != subs.end()) return ack(tr_id, tr_key, ALREADY);
      if (subs.size() >= MAX_SUBSCRIPTIONS) {
        ++_record->refusals.max_subscribe;
        return ack(tr_id, tr_key, TOO_MANY);
      }
      if (subs.empty()) _record->app = app;
      subs.push_back(entry);
      ack(tr_id, tr_key, SUBSCRIBED, true);
    } else {
      if (it == subs.end()) return ack(tr_id, tr_key, NOT_SUBSCRIBED);
      subs.erase(it);
      if (subs.empty()) _record->app.clear();
      ack(tr_id, tr_key, UNSUBSCRIBED, true);
    }
  }

  // Another open connection holds subscriptions of `app`. A silent one does not: the service
  // has given it up, though its socket is still open.
  bool session_elsewhere(const std::string& app) const {
    for (const auto& r : _shared->realtime) {
      if (r == _record || !r->open || r->silent || r->subscriptions.empty()) continue;
      if (r->app == app) return true;
    }
    return false;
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
      if (ec || !self->_record->open || self->_dropping) return;
      self->on_tick_due();
    });
  }

  void on_tick_due() {
    if (_out.size() >= MAX_QUEUED_MESSAGES) {
      _tick_parked = true;  // resumed by the write that makes room
      return;
    }
    tick();
    schedule_tick();
  }

  void tick() {
    const auto& subs = _record->subscriptions;
    if (subs.empty()) return;
    // Round robin over the subscribed codes, one execution per message.
    _next_sub = _next_sub % subs.size();
    const std::string& entry = subs[_next_sub++];
    const std::string code = entry.substr(entry.find(':') + 1);
    ++_record->data_sent;
    std::uint64_t seq = 0;
    if (_shared->cfg.tick_stamp) {
      seq = ++_shared->tick_seq;
      if (_record->first_seq == 0) _record->first_seq = seq;
      _record->last_seq = seq;
    }
    send(shape_tick(_market->next_tick(code), seq), Kind::data, seq);
  }

  // The record as the configuration asks for it: cut to a fixed size, stamped with `seq`, or as
  // it is.
  std::string shape_tick(std::string record, std::uint64_t seq) {
    const Config& cfg = _shared->cfg;
    if (cfg.tick_bytes == 0 && !cfg.tick_stamp) return Market::frame(TR_STOCK_TICK, record);
    std::string stamp;
    if (cfg.tick_stamp) {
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
      if (ec || !self->_record->open || self->_silent || self->_dropping) return;
      ++self->_record->pings_sent;
      std::string text = json::serialize(json::object{
          {"header", json::object{{"tr_id", "PINGPONG"}, {"datetime", datetime_now()}}}});
      self->on_heartbeat_sent(text);
      self->send(std::move(text));
      self->schedule_ping();
    });
  }

  enum class Kind { control, data };
  struct Outgoing {
    std::string text;
    Kind kind;
    std::uint64_t seq;  // 0: not stamped
  };

  void send(std::string text, Kind kind = Kind::control, std::uint64_t seq = 0) {
    if (!_record->open || _closing || _dropping || _silent) return;
    _record->record_sent(text);
    _out.push_back(Outgoing{std::move(text), kind, seq});
    if (_out.size() == 1) write_next();
  }

  void write_next() {
    _ws.text(true);
    _ws.async_write(
        net::buffer(_out.front().text),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(beast::error_code ec) {
    if (ec) {
      _out.clear();
      return;
    }
    if (_silent) {
      // The message that was being written when the connection went silent.
      const Outgoing& last = _out.front();
      if (last.kind == Kind::data) ++_record->data_written;
      if (last.seq != 0) {
        if (_record->written_first_seq == 0) _record->written_first_seq = last.seq;
        _record->written_last_seq = last.seq;
      }
      _out.clear();
      stop_reading();
      return;
    }
    const Outgoing& done = _out.front();
    if (done.kind == Kind::data) ++_record->data_written;
    if (done.seq != 0) {
      if (_record->written_first_seq == 0) _record->written_first_seq = done.seq;
      _record->written_last_seq = done.seq;
    }
    _out.pop_front();
    if (!_out.empty() && !_closing) write_next();
    if (_out.empty() && _dropping) end_sending();
    if (_tick_parked && _out.size() < MAX_QUEUED_MESSAGES / 2) {
      _tick_parked = false;
      on_tick_due();
    }
  }

  websocket::stream<beast::tcp_stream> _ws;
  std::shared_ptr<Shared> _shared;
  std::shared_ptr<Market> _market;
  net::steady_timer _tick_timer;
  net::steady_timer _ping_timer;
  net::steady_timer _drop_timer;  // the drop, then the linger after it
  net::steady_timer _pong_timer;  // the oldest unanswered heartbeat's deadline
  std::shared_ptr<RealtimeRecord> _record;
  beast::flat_buffer _buffer;
  http::request<http::string_body> _upgrade;
  beast::flat_buffer _in;
  std::deque<Outgoing> _out;
  std::size_t _next_sub = 0;
  std::chrono::steady_clock::time_point _next_tick{};
  bool _closing = false;
  bool _dropping = false;
  bool _tick_parked = false;  // a tick was due while the write queue was full
  bool _silent = false;
  bool _app_opening_counted = false;
  Refusal _refusal = Refusal::none;
  // Heartbeats: the latest texts sent, and whether one is waiting for its answer since when.
  std::deque<std::string> _heartbeats;
  bool _awaiting_answer = false;
  std::chrono::steady_clock::time_point _unanswered_since{};
  std::uint64_t _pong_generation = 0;  // which wait for an answer is current
  std::uint64_t _pong_armed = 0;       // the wait the timer is set for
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

unsigned short serve_realtime(net::io_context& ioc, const std::string& address, unsigned short port,
                              std::shared_ptr<Shared> shared) {
  tcp::acceptor acceptor = listen_on(ioc, address, port);
  const unsigned short bound = acceptor.local_endpoint().port();
  std::make_shared<WsListener>(ioc, std::move(acceptor), std::move(shared))->accept();
  return bound;
}

void close_all_realtime(Shared&) {
  for (auto& [id, weak] : std::map<int, std::weak_ptr<WsSession>>(sessions())) {
    if (auto s = weak.lock()) s->close_normally();
  }
}

namespace {

template <class Action>
std::vector<int> for_chosen(const std::vector<int>& ids, Action action) {
  std::vector<int> done;
  for (auto& [id, weak] : std::map<int, std::weak_ptr<WsSession>>(sessions())) {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    if (auto s = weak.lock()) {
      action(*s);
      done.push_back(id);
    }
  }
  return done;
}

}  // namespace

std::vector<int> silence_realtime(Shared&, const std::vector<int>& ids) {
  return for_chosen(ids, [](WsSession& s) { s.go_silent(); });
}

void release_realtime() { silent_sessions().clear(); }

std::vector<int> drop_realtime(Shared&, const std::vector<int>& ids) {
  return for_chosen(ids, [](WsSession& s) { s.drop(); });
}

}  // namespace kelvaro::standins
