#include "kelvaro/relay/kis_ws.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/relay/liveness.hpp"
#include "kelvaro/relay/ws_connection.hpp"

namespace kelvaro::relay {
namespace json = boost::json;
namespace {

// Incoming messages are held whole in memory; KIS messages are far smaller than this.
constexpr std::size_t MAX_MESSAGE_BYTES = 8388608;
// KIS's heartbeat is a short JSON text; KIS's control texts (acknowledgements, heartbeats,
// refusals) start with '{', its data messages with '0' or '1'.
constexpr std::size_t LONGEST_CONTROL_TEXT = 1024;
// A connection is given up after this many heartbeat intervals without anything arriving.
constexpr int SILENT_HEARTBEATS = 3;
// More time than this asleep while a connection was open means that it slept with the system.
constexpr std::chrono::milliseconds SLEPT{2'000};
// How long start() waits for a worker that was told to stop before it starts a new one anyway.
constexpr std::chrono::milliseconds OLD_WORKER_WAIT{2'000};
// A send waits at most this long for its message's write to start: a peer that stops reading
// fills the socket buffers, and must not hold a request thread of the local server for ever. A
// write that has started is waited for, since the message may still reach KIS; the connection
// gives it up once it has stalled for as long (WsConnection::Options::write_stall_timeout).
constexpr std::chrono::milliseconds SEND_BOUND{10'000};
// Messages received but not yet handed to the callback take at most this many bytes before the
// worker stops reading and TCP holds KIS back. One message of the largest size fits whole; at
// the size of a typical quote (a few hundred bytes) it is tens of thousands of messages, far
// more than a page that keeps up at all ever has waiting, while the memory stays of the order of
// what a single largest message already takes.
constexpr std::size_t DELIVERY_QUEUE_BYTES = MAX_MESSAGE_BYTES;
// Each waiting message counts this much beside its text (its share of the queue itself), so
// that a flood of empty messages is bounded too.
constexpr std::size_t QUEUED_MESSAGE_OVERHEAD = 64;
// Read buffers kept for reuse: enough for the reader never to wait for one in a steady stream,
// and none larger than the connection itself keeps between messages.
constexpr std::size_t SPARE_BUFFERS = 64;
constexpr std::size_t SPARE_BUFFER_BYTES = 64 * 1024;
// wait_connected() takes any time; beyond this it is as good as for ever, and adding it to the
// clock cannot overflow.
constexpr std::chrono::seconds LONGEST_WAIT_SEC{10'000'000};

// Ill-formed UTF-8 in a binary message is repaired piece by piece into one buffer sized up
// front. Repairing it whole grows the result by doubling, which for a message near the size
// limit holds three copies of it at once.
constexpr std::size_t REPAIR_PIECE_BYTES = 64 * 1024;

std::string decode_binary(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16 + 16);
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = std::min(bytes.size(), start + REPAIR_PIECE_BYTES);
    // Cut only before ASCII or a lead byte: no sequence, whole or broken, spans such a byte.
    while (end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) ++end;
    out += json_text::repair_utf8(bytes.substr(start, end - start));
    start = end;
  }
  return out;
}

spdlog::logger& logger() {
  static const auto l = log::get("kelvaro.kis_ws");
  return *l;
}

// header.tr_id of a KIS control text, or nothing when `text` is no such text.
std::optional<std::string> control_member(std::string_view text, std::string_view object,
                                          std::string_view member) {
  if (text.empty() || text.front() != '{' || text.size() > LONGEST_CONTROL_TEXT) return {};
  try {
    const auto doc = json_text::parse(text);
    const json::object* root = doc ? doc->if_object() : nullptr;
    const json::value* outer = root ? root->if_contains(object) : nullptr;
    const json::object* o = outer ? outer->if_object() : nullptr;
    const json::value* v = o ? o->if_contains(member) : nullptr;
    if (v == nullptr || !v->is_string()) return {};
    return std::string(v->get_string());
  } catch (const std::exception&) {
    return {};
  }
}

bool is_heartbeat(std::string_view text) {
  return text.find("PINGPONG") != std::string_view::npos &&
         control_member(text, "header", "tr_id") == "PINGPONG";
}

bool is_in_use_answer(std::string_view text) {
  return text.find("OPSP8996") != std::string_view::npos &&
         control_member(text, "body", "msg_cd") == "OPSP8996";
}

const char* reason_of(WsEnd end) {
  switch (end) {
    case WsEnd::network:
      return "network";
    case WsEnd::silent:
      return "heartbeat";
    case WsEnd::closed:
    case WsEnd::failure:
      break;
  }
  return "closed";
}

}  // namespace

struct KisWsClient::Impl : std::enable_shared_from_this<Impl> {
  // One relay worker. `ended` is guarded by _sync.
  struct Worker {
    bool ended = false;
    std::uint64_t number = 0;
  };
  // A received message, or a change of the connection, waiting for its callback.
  struct Queued {
    std::string data;
    bool binary = false;
    bool is_state = false;
    RelayState state;
    std::uint64_t serial = 0;  // of the connection a state change is about (see _published)
    std::uint64_t worker = 0;  // of the worker whose opening failed (serial 0)
  };

  // What the worker learns on one connection, on its driving thread.
  struct Session {
    std::shared_ptr<WsConnection> conn;
    std::chrono::steady_clock::time_point last_heartbeat{};
    bool in_use = false;  // KIS answered that the app key is in use elsewhere
  };

  Impl(std::string u, RelayTiming t) : url(std::move(u)), timing(t) {}

  const std::string url;
  const RelayTiming timing;

  // Serialises start(), including its wait for an old worker. The worker never takes it.
  std::mutex _lock;

  // The short-held synchronisation of the fields below. Never held while opening, sending,
  // closing or calling the callback, nor together with _dmu; waits on _changed release it.
  mutable std::mutex _sync;
  std::condition_variable _changed;  // _stop set, _connected set, a worker ended

  // The current worker's stop request. An older worker counts as told to stop once it is no
  // longer _thread, whatever _stop says.
  bool _stop = false;
  std::shared_ptr<Worker> _thread;
  std::shared_ptr<WsConnection> _ws;
  std::shared_ptr<const OnMessage> _on_message;
  std::shared_ptr<const OnRelayState> _on_state;
  std::shared_ptr<const OnOpen> _on_open;
  bool _connected = false;
  // Connections published so far, and how many there were at the latest start(): a waiter
  // counts a connection that came and went before it could look. Each published connection's
  // serial is the count after it, so serials grow across workers.
  std::uint64_t _published = 0;
  std::uint64_t _published_at_start = 0;
  std::uint64_t _workers = 0;  // started so far; each worker's number is the count after it
  bool _resumed = false;       // the system woke; the worker reopens at once

  // The worker's alone (one at a time runs its connections): the longest interval between two
  // heartbeats seen so far, kept across connections so that a new one is watched from its start.
  // Atomic because a worker that was told to stop may still be reading its last messages.
  std::atomic<std::int64_t> _heartbeat_gap_ms{0};
  std::minstd_rand _jitter{std::random_device{}()};  // under _sync

  // The delivery queue and its thread, guarded by _dmu (short-held, never with _sync).
  std::mutex _dmu;
  std::condition_variable _dcv;  // a message queued, a worker ended
  std::deque<Queued> _queue;
  std::size_t _queued_bytes = 0;
  std::shared_ptr<WsConnection> _paused;  // its reading waits for room in the queue
  int _feeders = 0;                       // workers not yet ended
  bool _delivering = false;               // a delivery thread runs
  bool _idle = false;                     // the delivery thread waits for _dcv
  // Buffers of delivered messages, handed back to the reader: a moved-out read buffer would
  // otherwise grow again from nothing for every message.
  std::vector<std::string> _spare;

  // Only the (one running) delivery thread uses these; the next one starts after it under _dmu.
  // The serial of the connection last reported connected while it still is (0: none), and of
  // the newest one ever reported: a state change of an older connection is stale.
  std::uint64_t _shown_serial = 0;
  std::uint64_t _newest_serial = 0;
  std::uint64_t _newest_failed_worker = 0;

  // Under _sync.
  bool told_to_stop(const Worker& me) const { return _stop || _thread.get() != &me; }
  bool told_to_stop_now(const Worker& me) const {
    std::lock_guard lock(_sync);
    return told_to_stop(me);
  }

  void start() {
    std::lock_guard start_guard(_lock);
    std::shared_ptr<Worker> old;
    {
      std::lock_guard lock(_sync);
      _published_at_start = _published;
      if (_thread && !_thread->ended) {
        if (!_stop) return;  // running, opening or pausing: leave it be
        old = _thread;
      }
    }
    if (old) {
      // The worker was told to stop and is still finishing: make sure it does, briefly wait.
      std::shared_ptr<WsConnection> ws;
      {
        std::lock_guard lock(_sync);
        _stop = true;
        ws = _ws;
      }
      _changed.notify_all();
      if (ws) ws->close();
      std::unique_lock lock(_sync);
      _changed.wait_for(lock, OLD_WORKER_WAIT, [&] { return old->ended; });
    }
    auto worker = std::make_shared<Worker>();
    {
      std::lock_guard lock(_sync);
      worker->number = ++_workers;
      _stop = false;
      _connected = false;
      _ws.reset();  // an old worker's connection is no longer ours to hand out
      _thread = worker;
    }
    {
      std::lock_guard lock(_dmu);
      ++_feeders;
    }
    try {
      {
        std::lock_guard lock(_dmu);
        if (!_delivering) {
          std::thread([self = shared_from_this()] { self->_deliver_loop(); }).detach();
          _delivering = true;
        }
      }
      std::thread([self = shared_from_this(), worker] { self->_run(worker); }).detach();
    } catch (...) {
      _worker_gone();
      {
        std::lock_guard lock(_sync);
        worker->ended = true;
      }
      _changed.notify_all();
      throw;
    }
  }

  void stop() {
    std::shared_ptr<WsConnection> ws;
    {
      // One step: a worker about to publish either sees the request or is seen here.
      std::lock_guard lock(_sync);
      _stop = true;
      ws = _ws;
      _connected = false;
    }
    _changed.notify_all();
    if (ws) ws->close();  // ends the worker's receiving; never throws
  }

  bool send(const std::string& text) {
    std::shared_ptr<WsConnection> ws;
    {
      std::lock_guard lock(_sync);
      if (!_ws || !_connected) return false;
      ws = _ws;
    }
    try {
      ws->send_text(text, SEND_BOUND);
      return true;
    } catch (const std::exception& e) {
      logger().warn("KIS WS send 실패: {}", log::printable(e.what()));
      return false;
    }
  }

  void system_resumed() {
    std::shared_ptr<WsConnection> ws;
    {
      std::lock_guard lock(_sync);
      if (_stop || !_thread || _thread->ended) return;
      _resumed = true;
      ws = _ws;
    }
    logger().info("KIS WS: 절전에서 깨어나 연결을 새로 엽니다");
    _changed.notify_all();
    if (ws) ws->close();
  }

  bool wait_connected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_sync);
    const std::uint64_t since = _published_at_start;
    const auto connected = [&] { return !_stop && (_connected || _published > since); };
    if (timeout <= std::chrono::milliseconds::zero()) return connected();
    return _changed.wait_for(lock, std::min<std::chrono::milliseconds>(timeout, LONGEST_WAIT_SEC),
                             connected);
  }

  bool is_connected() const {
    std::lock_guard lock(_sync);
    return _connected && !_stop;
  }

  template <typename Fn>
  void set_callback(std::shared_ptr<const Fn>& slot, Fn cb) {
    auto stored = cb ? std::make_shared<const Fn>(std::move(cb)) : nullptr;
    std::lock_guard lock(_sync);
    slot = std::move(stored);
  }

  template <typename Fn>
  std::shared_ptr<const Fn> callback(const std::shared_ptr<const Fn>& slot) const {
    std::lock_guard lock(_sync);
    return slot;
  }

  // On the worker's connection thread: queues one received message for the callback; false once
  // this worker is told to stop (the message is then not delivered and receiving ends).
  bool receive(const Worker& me, Session& session, std::string& data, bool binary) {
    const std::shared_ptr<WsConnection>& conn = session.conn;
    if (!binary && !data.empty() && data.front() == '{') control_text(session, data);
    {
      std::lock_guard lock(_sync);
      if (told_to_stop(me)) return false;
      if (!_on_message) return true;  // nobody listens: dropped
    }
    bool full = false;
    bool wake = false;
    {
      std::lock_guard lock(_dmu);
      _queued_bytes += data.size() + QUEUED_MESSAGE_OVERHEAD;
      Queued& q = _queue.emplace_back();
      q.data = std::move(data);
      q.binary = binary;
      if (!_spare.empty()) {
        data = std::move(_spare.back());
        _spare.pop_back();
      }
      if (_queued_bytes >= DELIVERY_QUEUE_BYTES) {
        full = true;
        _paused = conn;  // the delivery thread resumes it once there is room again
      }
      // A busy delivery thread finds the message when it comes back for more: waking it for
      // every message would cost a system call each.
      wake = _idle;
    }
    if (wake) _dcv.notify_all();
    if (full) conn->pause_reading();
    return true;
  }

  // On the worker's connection: what the relay itself does with KIS's control texts.
  void control_text(Session& session, const std::string& text) {
    if (is_heartbeat(text)) {
      // Answered before the page sees it: the page may be stalled, throttled or gone.
      session.conn->queue_pong(text);
      const auto now = std::chrono::steady_clock::now();
      if (session.last_heartbeat != std::chrono::steady_clock::time_point{}) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - session.last_heartbeat);
        if (gap.count() > _heartbeat_gap_ms.load()) {
          _heartbeat_gap_ms = gap.count();
          session.conn->set_silence_limit(silence_limit());
        }
      }
      session.last_heartbeat = now;
    } else if (!session.in_use && is_in_use_answer(text)) {
      // Another session holds the key: this one gets nothing, and asking again at once is
      // the loop that gets a key blocked. The answer still reaches the page.
      session.in_use = true;
      logger().warn(
          "KIS WS: 같은 앱키로 다른 곳에서 접속 중입니다 (OPSP8996); 잠시 뒤 다시 엽니다");
      session.conn->close();
    }
  }

  // Silence after which a connection counts as dead, from the heartbeats seen; zero before any
  // two were seen, since a server that sends none must not be taken for dead.
  std::chrono::milliseconds silence_limit() const {
    const std::chrono::milliseconds gap{_heartbeat_gap_ms.load()};
    if (gap <= std::chrono::milliseconds::zero()) return {};
    const auto bounded =
        std::clamp(gap * SILENT_HEARTBEATS, timing.shortest_silence, timing.longest_silence);
    return std::max(bounded, gap + gap / 2);
  }

  // The pause before the next opening, and the count of quick failures in a row after it.
  std::chrono::milliseconds next_pause(const std::string& reason, bool stable, int& failures) {
    if (reason == "resumed") {
      failures = 0;
      return std::chrono::milliseconds::zero();
    }
    std::chrono::milliseconds pause = timing.retry_pause;
    if (stable) {
      failures = 0;
    } else {
      for (int i = 0; i < failures && pause < timing.longest_pause; ++i) pause *= 2;
      pause = std::min(pause, timing.longest_pause);
      ++failures;
    }
    std::lock_guard lock(_sync);  // the jitter's generator
    if (!stable) {
      std::uniform_real_distribution<double> spread(0.8, 1.2);
      pause = std::chrono::milliseconds(
          static_cast<std::int64_t>(static_cast<double>(pause.count()) * spread(_jitter)));
    }
    if (reason == "in_use" && pause < timing.in_use_pause) {
      std::uniform_real_distribution<double> spread(1.0, 1.2);
      pause = std::chrono::milliseconds(static_cast<std::int64_t>(
          static_cast<double>(timing.in_use_pause.count()) * spread(_jitter)));
    }
    return pause;
  }

  // On the worker: queues a change of connection `serial` behind the messages queued so far.
  // Never waits for room: a change is tiny, and holding it back would reorder it.
  void _queue_state(const RelayState& state, std::uint64_t serial, std::uint64_t worker = 0) {
    bool wake = false;
    {
      std::lock_guard lock(_dmu);
      _queued_bytes += QUEUED_MESSAGE_OVERHEAD;
      Queued& q = _queue.emplace_back();
      q.is_state = true;
      q.state = state;
      q.serial = serial;
      q.worker = worker;
      wake = _idle;
    }
    if (wake) _dcv.notify_all();
  }

  void _worker_gone() {
    {
      std::lock_guard lock(_dmu);
      --_feeders;
    }
    _dcv.notify_all();
  }

  // The delivery thread: hands the queued messages to the callback, one at a time, in order.
  // It takes everything queued at once and counts it out of the queue only once all of it has
  // been handed over, so the queue and the batch together stay within DELIVERY_QUEUE_BYTES.
  // Ends once no worker is left and the queue is empty.
  void _deliver_loop() {
    os::name_this_thread("kis-deliver");
    std::deque<Queued> batch;
    for (;;) {
      {
        std::unique_lock lock(_dmu);
        while (_queue.empty() && _feeders > 0) {
          _idle = true;
          _dcv.wait(lock);
          _idle = false;
        }
        if (_queue.empty()) {
          _delivering = false;
          return;
        }
        batch.swap(_queue);
      }
      std::size_t bytes = 0;
      for (Queued& m : batch) {
        bytes += m.data.size() + QUEUED_MESSAGE_OVERHEAD;
        hand_over(m);
      }
      std::shared_ptr<WsConnection> resume;
      {
        std::lock_guard lock(_dmu);
        _queued_bytes -= bytes;
        if (_paused && _queued_bytes < DELIVERY_QUEUE_BYTES) resume = std::move(_paused);
        for (Queued& m : batch) {
          if (_spare.size() >= SPARE_BUFFERS) break;
          if (m.is_state || m.data.capacity() > SPARE_BUFFER_BYTES) continue;
          m.data.clear();
          _spare.push_back(std::move(m.data));
        }
      }
      batch.clear();
      if (resume) resume->resume_reading();
    }
  }

  void hand_over(Queued& m) {
    if (m.is_state) return hand_over_state(m);
    const std::shared_ptr<const OnMessage> cb = callback(_on_message);
    if (!cb) return;  // the callback was taken away: dropped
    if (m.binary && !json_text::is_valid_utf8(m.data)) m.data = decode_binary(m.data);
    try {
      (*cb)(m.data);
    } catch (...) {
      log::error_with_details(logger(), spdlog::level::err, "on_message", std::current_exception());
    }
  }

  void hand_over_state(const Queued& m) {
    if (m.state.connected) {
      if (m.serial <= _newest_serial) return;  // an older worker's, overtaken by a newer one
      _newest_serial = _shown_serial = m.serial;
    } else if (m.serial == 0) {
      // An opening that failed: news only while no connection is shown and no newer worker
      // has reported.
      if (_shown_serial != 0 || m.worker < _newest_failed_worker) return;
      {
        std::lock_guard lock(_sync);
        if (_thread == nullptr || _thread->number != m.worker) return;
      }
      _newest_failed_worker = m.worker;
    } else {
      if (m.serial != _shown_serial) return;  // its "connected" was never shown, or is stale
      _shown_serial = 0;
    }
    const std::shared_ptr<const OnRelayState> cb = callback(_on_state);
    if (!cb) return;
    try {
      (*cb)(m.state);
    } catch (...) {
      log::error_with_details(logger(), spdlog::level::err, "on_state", std::current_exception());
    }
  }

  // On the worker, before connection number `number` is published: runs the open hook with a
  // send that queues on `conn`. How many texts it queued.
  std::size_t do_open_hook(const std::shared_ptr<WsConnection>& conn, std::uint64_t number) {
    const std::shared_ptr<const OnOpen> hook = callback(_on_open);
    if (!hook) return 0;
    struct Sending {
      std::atomic<bool> open{true};
      std::atomic<std::size_t> queued{0};
    };
    auto sending = std::make_shared<Sending>();
    const SendFn send = [conn, sending](const std::string& text) {
      if (!sending->open.load() || !conn->queue_text(text)) return false;
      ++sending->queued;
      return true;
    };
    try {
      (*hook)(number, send);
    } catch (...) {
      log::error_with_details(logger(), spdlog::level::err, "on_open", std::current_exception());
    }
    sending->open = false;
    return sending->queued.load();
  }

  void _run(const std::shared_ptr<Worker>& me) {
    os::name_this_thread("kis-ws");
    WsConnection::Options options;
    options.open_timeout = timing.open_timeout;
    options.max_message_bytes = MAX_MESSAGE_BYTES;
    std::uint64_t opened = 0;
    int failures = 0;  // openings that failed and connections that ended quickly, in a row
    for (;;) {
      {
        std::lock_guard lock(_sync);
        if (told_to_stop(*me)) break;
        _resumed = false;
      }
      logger().info("KIS WS 연결 → {}", log::printable(url));
      std::string reason = "refused";
      bool stable = false;
      const std::chrono::milliseconds asleep_before = time_suspended();
      try {
        options.silence_limit = silence_limit();
        Session session;
        session.conn = WsConnection::open(url, options);
        const std::shared_ptr<WsConnection>& conn = session.conn;
        RelayState state{true, ++opened, 0, {}, {}};
        if (!told_to_stop_now(*me)) state.replayed = do_open_hook(conn, state.connection);
        std::uint64_t serial = 0;
        {
          std::lock_guard lock(_sync);
          if (!told_to_stop(*me)) {
            _ws = conn;
            _connected = true;
            _resumed = false;  // this connection was opened after the wake-up
            serial = ++_published;
          }
        }
        if (serial != 0) {
          _changed.notify_all();
          logger().info("KIS WS 연결됨");
          _queue_state(state, serial);
          const auto opened_at = std::chrono::steady_clock::now();
          const WsMessageHandler on_message = [this, &me, &session](std::string& data,
                                                                    bool binary) {
            return receive(*me, session, data, binary);
          };
          reason = "closed";
          try {
            conn->run(on_message);  // returns closed; throws on an abnormal end
          } catch (const WsError& e) {
            reason = reason_of(e.end());
            logger().warn("KIS WS 종료/실패: {}", log::printable(e.what()));
          } catch (const std::exception& e) {
            logger().warn("KIS WS 종료/실패: {}", log::printable(e.what()));
          }
          stable = std::chrono::steady_clock::now() - opened_at >= timing.stable_after;
          if (session.in_use) reason = "in_use";
          // Its end is reported whichever way it ended, behind the last message it queued.
          reason = end_reason(*me, reason, asleep_before);
          state = RelayState{false, state.connection, state.replayed, reason, {}};
          if (reason != "stopped") state.retry_in = next_pause(reason, stable, failures);
          _queue_state(state, serial);
          if (!wait_to_reopen(*me, state.retry_in)) break;
          continue;
        }
        // Told to stop while opening: the new connection is closed at once, quietly.
        conn->close();
        try {
          conn->run({});
        } catch (const std::exception&) {
        }
      } catch (const std::exception& e) {
        logger().warn("KIS WS 종료/실패: {}", log::printable(e.what()));
      } catch (...) {
        logger().warn("KIS WS 종료/실패: {}", "unknown failure");
      }
      reason = end_reason(*me, reason, asleep_before);
      if (reason == "stopped") break;
      RelayState state{false, opened, 0, reason, next_pause(reason, false, failures)};
      _queue_state(state, 0, me->number);
      if (!wait_to_reopen(*me, state.retry_in)) break;
    }
    {
      std::lock_guard lock(_sync);
      if (_thread == me) {
        _ws.reset();
        _connected = false;
      }
      me->ended = true;
    }
    _changed.notify_all();
    _worker_gone();
  }

  // Why the connection ended, or the opening failed, with what only the worker's state says:
  // a stop, a wake-up from sleep (told, or seen on the clocks).
  std::string end_reason(const Worker& me, std::string seen,
                         std::chrono::milliseconds asleep_before) {
    std::lock_guard lock(_sync);
    if (_thread.get() == &me) {
      _ws.reset();
      _connected = false;
    }
    if (told_to_stop(me)) return "stopped";
    if (_resumed || time_suspended() - asleep_before > SLEPT) return "resumed";
    return seen;
  }

  // Waits `pause` (or until the system wakes, which cuts it short); false when told to stop.
  bool wait_to_reopen(const Worker& me, std::optional<std::chrono::milliseconds> pause) {
    if (!pause) return false;
    std::unique_lock lock(_sync);
    if (told_to_stop(me)) return false;
    logger().info("KIS WS: {} ms 뒤 다시 연결", pause->count());
    _changed.wait_for(lock, *pause, [&] { return told_to_stop(me) || _resumed; });
    return !told_to_stop(me);
  }
};

KisWsClient::KisWsClient() : KisWsClient(config::settings().KIS_WS_URL) {}

KisWsClient::KisWsClient(std::string url, RelayTiming timing)
    : _impl(std::make_shared<Impl>(std::move(url), timing)) {}

KisWsClient::~KisWsClient() {
  // A worker still finishing keeps the state alive on its own, but must not call back into
  // whatever the callback referred to.
  _impl->set_callback<OnMessage>(_impl->_on_message, nullptr);
  _impl->set_callback<OnRelayState>(_impl->_on_state, nullptr);
  _impl->set_callback<OnOpen>(_impl->_on_open, nullptr);
  _impl->stop();
}

void KisWsClient::set_on_message(OnMessage cb) {
  _impl->set_callback(_impl->_on_message, std::move(cb));
}
void KisWsClient::set_on_state(OnRelayState cb) {
  _impl->set_callback(_impl->_on_state, std::move(cb));
}
void KisWsClient::set_on_open(OnOpen hook) {
  _impl->set_callback(_impl->_on_open, std::move(hook));
}
bool KisWsClient::is_connected() const { return _impl->is_connected(); }
void KisWsClient::start() { _impl->start(); }
void KisWsClient::stop() { _impl->stop(); }
bool KisWsClient::send(const std::string& text) { return _impl->send(text); }
void KisWsClient::system_resumed() { _impl->system_resumed(); }
bool KisWsClient::wait_connected(std::chrono::milliseconds timeout) {
  return _impl->wait_connected(timeout);
}

}  // namespace kelvaro::relay
