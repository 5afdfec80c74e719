// KIS's session rules, kept by the relay on its own: heartbeats answered with pong frames
// whatever the page does, dead connections given up and live quiet ones kept, reopening that
// backs off, and the reason of every end in the state the page gets. A real relay client
// against a WebSocket server standing in for KIS, with the relay's timing shortened.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvaro/relay/kis_ws.hpp"
#include "support/relay_support.hpp"
#include "support/ws_test_server.hpp"

namespace {

using kelvaro::relay::KisWsClient;
using kelvaro::relay::RelayState;
using kelvaro::relay::RelayTiming;
using kelvaro::testing::PushRecorder;
using kelvaro::testing::WsTestServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto SOON = 5s;

std::string heartbeat(int n) {
  return R"({"header":{"tr_id":"PINGPONG","datetime":"202501010930)" + std::to_string(10 + n % 50) +
         R"("}})";
}
const std::string IN_USE =
    R"({"header":{"tr_id":"H0STCNT0","tr_key":"005930","encrypt":"N"},)"
    R"("body":{"rt_cd":"9","msg_cd":"OPSP8996","msg1":"ALREADY IN USE appkey"}})";

RelayTiming quick() {
  RelayTiming t;
  t.retry_pause = 200ms;
  t.longest_pause = 1600ms;
  t.stable_after = 1s;
  t.in_use_pause = 1500ms;
  t.shortest_silence = 600ms;
  t.longest_silence = 1500ms;
  t.open_timeout = 2s;
  return t;
}

// What the state callback saw, with when each came.
class StateLog {
 public:
  // Notifies under the lock, and the destructor takes it once more: the delivery thread's last
  // call is then over before the log goes away.
  ~StateLog() { std::lock_guard lock(_mu); }
  void operator()(const RelayState& s) {
    std::lock_guard lock(_mu);
    _states.push_back({s, Clock::now()});
    _cv.notify_all();
  }
  struct Seen {
    RelayState state;
    Clock::time_point at;
  };
  std::vector<Seen> all() const {
    std::lock_guard lock(_mu);
    return _states;
  }
  // Waits for a state that `pred` accepts, among those from index `from` on; its index.
  template <typename Pred>
  std::optional<std::size_t> wait_for(Pred pred, std::size_t from = 0,
                                      std::chrono::milliseconds timeout = SOON) {
    std::unique_lock lock(_mu);
    std::optional<std::size_t> found;
    _cv.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < _states.size(); ++i) {
        if (pred(_states[i].state)) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex _mu;
  std::condition_variable _cv;
  std::vector<Seen> _states;
};

auto ended_for(const std::string& reason) {
  return [reason](const RelayState& s) { return !s.connected && s.reason == reason; };
}
auto connected_no(std::uint64_t n) {
  return [n](const RelayState& s) { return s.connected && s.connection == n; };
}

class RelaySessionRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { start_client(quick()); }
  void start_client(const RelayTiming& timing) {
    _kis = std::make_unique<KisWsClient>(_server.url(), timing);
    _kis->set_on_message([this](const std::string& t) { _page(t); });
    _kis->set_on_state([this](const RelayState& s) { _states(s); });
  }
  // Starts the client and waits until both ends count the connection as open.
  void connect() {
    _kis->start();
    ASSERT_TRUE(_kis->wait_connected(SOON));
    ASSERT_TRUE(_server.wait_open_now(1, SOON));
  }
  void TearDown() override {
    _page.release();
    _kis.reset();
    _server.set_reading_paused(false);
    kelvaro::testing::expect_relay_threads_gone();
  }

  WsTestServer _server;
  PushRecorder _page;
  StateLog _states;
  std::unique_ptr<KisWsClient> _kis;
};

TEST_F(RelaySessionRulesTest, HeartbeatsAreAnsweredWithPongFramesWhateverThePageDoes) {
  connect();
  // A page that stops answering: the first delivery stalls, and every later one waits behind it.
  _page.hold();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(_server.send_text(heartbeat(i)));
    ASSERT_TRUE(_server.wait_pongs(static_cast<std::size_t>(i) + 1, SOON)) << "heartbeat " << i;
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(heartbeat(i));
  EXPECT_EQ(_server.pong_payloads(), expected) << "each pong carries its heartbeat's text";
  _page.release();
  ASSERT_TRUE(_page.wait(5));
  EXPECT_EQ(_page.texts(), expected) << "the heartbeats still reach the page";
  EXPECT_EQ(_server.received_count(), 0u) << "no text goes to KIS for a heartbeat";
  EXPECT_EQ(_server.pings_received(), 0) << "the relay never pings KIS";
  EXPECT_EQ(_server.opened(), 1);
}

TEST_F(RelaySessionRulesTest, ALongHeartbeatIsAnsweredWithItsFirst125Bytes) {
  const std::string long_beat =
      R"({"header":{"tr_id":"PINGPONG","datetime":"20250101093000","pad":")" +
      std::string(200, 'x') + R"("}})";
  connect();
  ASSERT_TRUE(_server.send_text(long_beat));
  ASSERT_TRUE(_server.wait_pongs(1, SOON));
  EXPECT_EQ(_server.pong_payloads().front(), long_beat.substr(0, 125));
  ASSERT_TRUE(_page.wait(1));
  EXPECT_EQ(_page.texts().front(), long_beat);
}

TEST_F(RelaySessionRulesTest, ANonHeartbeatTextGetsNoPong) {
  connect();
  const std::vector<std::string> not_heartbeats = {
      R"({"header":{"tr_id":"H0STCNT0","note":"PINGPONG"}})", "0|PINGPONG|001|x",
      R"({"header":{"tr_id":"PINGPONG")", R"(["PINGPONG"])"};
  for (const std::string& text : not_heartbeats) {
    ASSERT_TRUE(_server.send_text(text));
  }
  ASSERT_TRUE(_server.send_text(heartbeat(0)));
  ASSERT_TRUE(_page.wait(5));
  ASSERT_TRUE(_server.wait_pongs(1, SOON));
  EXPECT_EQ(_server.pong_payloads(), std::vector<std::string>{heartbeat(0)});
}

// Heartbeats every 100 ms, then KIS goes silent with the socket open: the relay gives the
// connection up once heartbeats have been missing for a few intervals and opens a new one. A
// connection whose heartbeats go on, with no other message, is kept throughout.
TEST_F(RelaySessionRulesTest, SilenceAfterHeartbeatsEndsTheConnectionQuietButLiveDoesNot) {
  connect();
  Clock::time_point last_beat;
  const auto beat_for = [&](std::chrono::milliseconds span) {
    for (const auto until = Clock::now() + span; Clock::now() < until;) {
      if (!_server.send_text(heartbeat(0))) return false;
      last_beat = Clock::now();
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  ASSERT_TRUE(beat_for(3s)) << "quiet but live: five times the shortest silence limit";
  EXPECT_EQ(_server.opened(), 1);
  EXPECT_EQ(_server.open_now(), 1);

  _server.set_reading_paused(true);  // nothing sent, nothing read
  const auto ended = _states.wait_for(ended_for("heartbeat"));
  ASSERT_TRUE(ended);
  const auto seen = _states.all();
  // Counted from the last heartbeat's arrival, which came after it was sent.
  EXPECT_GE(seen[*ended].at - last_beat, 600ms) << "three intervals, at least 600 ms";
  EXPECT_LE(seen[*ended].at - last_beat, 2500ms);
  EXPECT_EQ(seen[*ended].state.retry_in, quick().retry_pause)
      << "a connection that was up a while is replaced after the short pause";
  _server.set_reading_paused(false);
  ASSERT_TRUE(_states.wait_for(connected_no(2), *ended));
}

TEST_F(RelaySessionRulesTest, AQuietServerThatNeverSentAHeartbeatIsNotTakenForDead) {
  connect();
  std::this_thread::sleep_for(2s);  // beyond the longest silence limit
  EXPECT_EQ(_server.opened(), 1);
  EXPECT_EQ(_server.open_now(), 1);
  EXPECT_TRUE(_kis->is_connected());
}

// A server that refuses every opening: the pauses between attempts double from the first one,
// each within 80-120 % of its value, up to the longest; the page learns each pause.
TEST_F(RelaySessionRulesTest, RefusedOpeningsAreRetriedAfterGrowingPauses) {
  _server.set_mode(WsTestServer::Mode::refuse);
  _kis->start();
  std::size_t from = 0;
  std::vector<std::chrono::milliseconds> announced;
  for (int i = 0; i < 6; ++i) {
    const auto at = _states.wait_for(ended_for("refused"), from, 5s);
    ASSERT_TRUE(at) << "attempt " << i;
    announced.push_back(*_states.all()[*at].state.retry_in);
    from = *at + 1;
  }
  const std::chrono::milliseconds base[] = {200ms, 400ms, 800ms, 1600ms, 1600ms, 1600ms};
  for (std::size_t i = 0; i < announced.size(); ++i) {
    EXPECT_GE(announced[i], base[i] * 8 / 10) << i;
    EXPECT_LE(announced[i], base[i] * 12 / 10) << i;
  }
  // The attempts kept to the pauses they announced.
  const auto seen = _states.all();
  EXPECT_GE(_server.tcp_accepted(), 6);
  EXPECT_LE(_server.tcp_accepted(), 8);
  // (each state is seen a moment after its pause began)
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, announced[i - 1] - 50ms) << i;
  }
  EXPECT_FALSE(_kis->is_connected());
}

// Connections that end as soon as they open count like refusals; one that stayed up a while
// resets the pause.
TEST_F(RelaySessionRulesTest, ConnectionsThatEndAtOnceBackOffAndAStableOneResetsThePause) {
  _server.set_mode(WsTestServer::Mode::bounce);
  _kis->start();
  std::size_t from = 0;
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 3; ++i) {
    const auto at = _states.wait_for(ended_for("closed"), from);
    ASSERT_TRUE(at) << i;
    pauses.push_back(*_states.all()[*at].state.retry_in);
    from = *at + 1;
  }
  EXPECT_GE(pauses[2], 800ms * 8 / 10) << "the third quick end waits four times the first pause";

  _server.set_mode(WsTestServer::Mode::accept);
  const auto up = _states.wait_for([](const RelayState& s) { return s.connected; }, from);
  ASSERT_TRUE(up);
  std::this_thread::sleep_for(1200ms);  // past stable_after
  ASSERT_TRUE(_server.drop_session());
  const auto dropped = _states.wait_for(ended_for("closed"), *up + 1);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(_states.all()[*dropped].state.retry_in, quick().retry_pause);
}

TEST_F(RelaySessionRulesTest, KeyInUseElsewhereEndsTheConnectionAndWaitsLonger) {
  connect();
  ASSERT_TRUE(_server.send_text(IN_USE));
  const auto ended = _states.wait_for(ended_for("in_use"));
  ASSERT_TRUE(ended);
  const auto seen = _states.all();
  EXPECT_GE(*seen[*ended].state.retry_in, quick().in_use_pause);
  ASSERT_TRUE(_page.wait(1));
  EXPECT_EQ(_page.texts().front(), IN_USE) << "the page still gets KIS's answer";
  ASSERT_TRUE(_states.wait_for(connected_no(2), *ended, 4s));
  EXPECT_GE(_states.all().back().at - seen[*ended].at, quick().in_use_pause);
  EXPECT_TRUE(_server.wait_opened(2, SOON));
}

TEST_F(RelaySessionRulesTest, WakingFromSleepReplacesTheConnectionAtOnce) {
  connect();
  _kis->system_resumed();
  const auto ended = _states.wait_for(ended_for("resumed"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(_states.all()[*ended].state.retry_in, 0ms);
  ASSERT_TRUE(_states.wait_for(connected_no(2), *ended, 2s));
}

TEST_F(RelaySessionRulesTest, WakingFromSleepCutsAPauseShort) {
  RelayTiming slow = quick();
  slow.retry_pause = 5s;
  start_client(slow);
  _server.set_mode(WsTestServer::Mode::refuse);
  _kis->start();
  ASSERT_TRUE(_states.wait_for(ended_for("refused")));
  ASSERT_EQ(_server.tcp_accepted(), 1);
  _server.set_mode(WsTestServer::Mode::accept);
  const auto woke = Clock::now();
  _kis->system_resumed();
  ASSERT_TRUE(_kis->wait_connected(SOON));
  EXPECT_LT(Clock::now() - woke, 2s) << "the pause was at least 4 s";
}

TEST_F(RelaySessionRulesTest, AStopSaysStoppedWithNoRetry) {
  connect();
  _kis->stop();
  const auto ended = _states.wait_for([](const RelayState& s) { return !s.connected; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(_states.all()[*ended].state.reason, "stopped");
  EXPECT_FALSE(_states.all()[*ended].state.retry_in);
}

}  // namespace
