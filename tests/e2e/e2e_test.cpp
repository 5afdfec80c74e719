// The whole road, end to end, as a user walks it: the real program (run_kelvaro) in a real
// window on a private Xvfb, its page served by the web application stand-in, its approval key
// from the KIS approval stand-in under the real host name, its ticks from the KIS real-time
// stand-in. The page is the stand-in's demo page in drive mode: the test asks it to click its
// buttons and reads back what the clicks got, and asks the stand-ins what they saw.
//
// The binary first re-runs itself through scripts/standin-env.sh, in a private mount and network
// namespace: the approval host name maps to 127.0.0.1, the CA bundle trusts the stand-in CA, and
// the fixed port 9443 cannot collide with anything else on the machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "support/eventually.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using kelvaro::testing::eventually;
using namespace std::chrono_literals;

constexpr const char* APPROVAL_LOG_LINE = "KIS Approval 요청 (local IP)";
constexpr int LOCAL_PORT = 17890;
// The relay waits 3 s before it reopens a connection; watching a little longer than that shows
// whether it would.
constexpr auto RECONNECT_WATCH = 4500ms;
// Enough ticks to see order over many messages, few enough for a quick test at TICK_RATE.
constexpr int MIN_TICKS = 60;
// KIS closing the connection to the subscriptions reaching the new one: the relay's pause before
// it reopens (3 s) and a local opening.
constexpr auto RESUBSCRIBED_WITHIN = 4s;
constexpr const char* TICK_RATE = "25";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ---- child processes ----------------------------------------------------------------------------

// A child in a process group of its own (so that its own children, the web view's processes,
// stop with it), with standard output and error in a log file.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes,
        const fs::path& log, int pass_fd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      bool changed = false;
      for (const auto& c : env_changes) {
        const std::string cname = c[0] == '-' ? c.substr(1) : c.substr(0, c.find('='));
        changed = changed || cname == name;
      }
      if (!changed) env.push_back(kv);
    }
    for (const auto& c : env_changes) {
      if (c[0] != '-') env.push_back(c);
    }
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    _pid = ::fork();
    if (_pid == 0) {
      ::setpgid(0, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (pass_fd >= 0) ::dup2(pass_fd, 3);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : _pid(std::exchange(o._pid, -1)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    _pid = std::exchange(o._pid, -1);
    return *this;
  }
  ~Child() { stop(); }

  bool alive() {
    if (_pid <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
      ::kill(-_pid, SIGKILL);  // what it left behind in its group
      _pid = -1;
      return false;
    }
    return true;
  }

  // Ends the child and everything in its group: politely first, then for good.
  void stop() {
    if (_pid <= 0) return;
    ::kill(-_pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(_pid, nullptr, WNOHANG) == _pid) {
        ::kill(-_pid, SIGKILL);
        _pid = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(-_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    _pid = -1;
  }

 private:
  pid_t _pid = -1;
};

// ---- the stand-ins' admin port ------------------------------------------------------------------

json::value admin(int port, http::verb verb, const std::string& target,
                  const std::string& body = "", const std::string& host = "127.0.0.1") {
  net::io_context ioc;
  net::ip::tcp::socket s(ioc);
  s.connect({net::ip::make_address(host), static_cast<unsigned short>(port)});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return json::parse(res.body());
}

// ---- one world: stand-ins, a display, the program -----------------------------------------------

struct Credentials {
  std::string app_key;
  std::string app_secret;
};

class World {
 public:
  // `standin_options` come after the defaults, so they may override them.
  World(const std::string& name, const Credentials& registered, const Credentials& redeemed,
        const std::vector<std::string>& standin_options = {})
      : _root(fs::path(std::getenv("KELVARO_E2E_DIR")) / name) {
    fs::create_directories(_root);
    start_display();
    start_standins(registered, redeemed, standin_options);
  }

  ~World() {
    _program.stop();
    _standins.stop();
    _display.stop();
  }

  fs::path program_log(int run) const {
    return _root / ("kelvaro-" + std::to_string(run) + ".log");
  }

  fs::path root() const { return _root; }
  fs::path state_dir() const { return fs::path(std::getenv("KELVARO_E2E_DIR")) / "state"; }
  // Where the program's next start finds KIS's real-time service (default: the stand-in's).
  void set_realtime_url(std::string url) { _realtime_url = std::move(url); }

  // Starts (or restarts) the program with the same app-data folder every time.
  void start_program() {
    _program.stop();
    ++_runs;
    const fs::path home = _root / "home";
    fs::create_directories(home);
    const std::string url =
        "https://127.0.0.1:" + std::to_string(_web_port) + "/index_main_v4.php?drive=1";
    _program = Child(
        {KELVARO_RUN_KELVARO},
        {"-DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + _display_name, "HOME=" + home.string(),
         "APPDATA=" + (home / "AppData").string(), "XDG_DATA_HOME=" + (home / "data").string(),
         "XDG_CONFIG_HOME=" + (home / "config").string(),
         "XDG_CACHE_HOME=" + (home / "cache").string(), "NO_AT_BRIDGE=1",
         "WEBKIT_DISABLE_COMPOSITING_MODE=1", "VUMO_V4_URL=" + url,
         "VUMO_KIS_WS_URL=" + (_realtime_url.empty()
                                   ? "ws://127.0.0.1:" + std::to_string(_realtime_port)
                                   : _realtime_url),
         "VUMO_HANTU_PORT=" + std::to_string(LOCAL_PORT)},
        program_log(_runs));
  }

  void stop_program() { _program.stop(); }

  json::value get(const std::string& target) { return admin(_admin_port, http::verb::get, target); }
  json::object stats() { return get("/__standin/stats").as_object(); }
  json::value post(const std::string& target, const std::string& body = "") {
    return admin(_admin_port, http::verb::post, target, body);
  }

  // Has the page click through one step and answers what the click got.
  json::value drive(json::object command, std::chrono::milliseconds timeout = 40s) {
    const auto id =
        admin(_admin_port, http::verb::post, "/__standin/drive", json::serialize(command))
            .at("id")
            .as_int64();
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const json::value r = get("/__standin/drive/result?id=" + std::to_string(id));
      if (r.at("done").as_bool()) return r.at("result");
      if (!_program.alive()) break;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the page did not finish \"" + json::serialize(command) +
                             "\"; program log:\n" + read_text(program_log(_runs)));
  }

  json::value click(const char* action) { return drive({{"action", action}}); }

 private:
  void start_display() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    _display = Child(
        {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp"}, {},
        _root / "xvfb.log", fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty())
      throw std::runtime_error("Xvfb did not start: " + read_text(_root / "xvfb.log"));
    _display_name = ":" + number;
  }

  void start_standins(const Credentials& registered, const Credentials& redeemed,
                      const std::vector<std::string>& options) {
    const fs::path state = fs::path(std::getenv("KELVARO_E2E_DIR")) / "state";
    fs::remove(state / "ports.json");
    std::vector<std::string> argv = {KELVARO_STANDINS,
                                     "--state",
                                     state.string(),
                                     "--approval-port",
                                     "9443",
                                     "--app-key",
                                     registered.app_key,
                                     "--app-secret",
                                     registered.app_secret,
                                     "--redeem-app-key",
                                     redeemed.app_key,
                                     "--redeem-app-secret",
                                     redeemed.app_secret,
                                     "--tick-rate",
                                     TICK_RATE,
                                     "--ping-interval",
                                     "1"};
    argv.insert(argv.end(), options.begin(), options.end());
    _standins = Child(argv, {}, _root / "standins.log");
    if (!eventually([&] { return fs::exists(state / "ports.json"); }, 10s, 100ms)) {
      throw std::runtime_error("the stand-ins did not start: " + read_text(_root / "standins.log"));
    }
    const json::value ports = json::parse(read_text(state / "ports.json"));
    _web_port = static_cast<int>(ports.at("web").as_int64());
    _realtime_port = static_cast<int>(ports.at("realtime").as_int64());
    _admin_port = static_cast<int>(ports.at("admin").as_int64());
  }

  fs::path _root;
  Child _display;
  Child _standins;
  Child _program;
  std::string _display_name;
  std::string _realtime_url;
  int _web_port = 0, _realtime_port = 0, _admin_port = 0;
  int _runs = 0;
};

std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

const std::vector<std::string> NO_KEY_SHAPE = {"success", "issued", "approval_key", "expires_at",
                                               "remaining_sec"};
const std::vector<std::string> KEY_SHAPE = {"success",      "issued",     "cached",
                                            "approval_key", "expires_at", "remaining_sec"};

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Credentials shaped like real ones; made up per run, so finding them in a log means a leak.
Credentials fresh_credentials(const char* tag) {
  std::string stamp = std::to_string(now_unix()) + std::to_string(::getpid());
  return {std::string("PSe2e") + tag + stamp,
          std::string("secret-") + tag + "-" + stamp + "-Zx9Qk2VbT7mN4pLw8RcY1hD6fJ3sA0uE5gI"};
}

TEST(EndToEnd, WholeRoadInARealWindow) {
  const Credentials app = fresh_credentials("ok");
  World world("whole_road", app, app);
  world.start_program();

  // The page runs inside the desktop: the bridge is there, with the local server's port.
  const json::value bridge = world.click("bridge");
  ASSERT_TRUE(bridge.at("present").as_bool()) << json::serialize(bridge);
  EXPECT_EQ(bridge.at("value").at("port").as_int64(), LOCAL_PORT);

  // Nothing cached yet.
  const json::value before = world.click("status");
  EXPECT_EQ(before.at("status").as_int64(), 200);
  EXPECT_EQ(keys_of(before.at("body")), NO_KEY_SHAPE);
  EXPECT_FALSE(before.at("body").at("issued").as_bool());

  // Ticket, then issue: a fresh key from the approval stand-in, asked with the user's app.
  const std::int64_t asked_at = now_unix();
  const json::value issued = world.click("issue");
  ASSERT_EQ(issued.at("status").as_int64(), 200) << json::serialize(issued);
  const json::value& fresh = issued.at("body");
  EXPECT_EQ(keys_of(fresh), KEY_SHAPE);
  EXPECT_TRUE(fresh.at("issued").as_bool());
  EXPECT_FALSE(fresh.at("cached").as_bool());
  EXPECT_EQ(fresh.at("remaining_sec").as_int64(), 86400);
  EXPECT_GE(fresh.at("expires_at").as_int64(), asked_at + 86400);
  EXPECT_LE(fresh.at("expires_at").as_int64(), now_unix() + 86400);
  const std::string key(fresh.at("approval_key").as_string());
  ASSERT_FALSE(key.empty());

  json::object seen = world.stats();
  EXPECT_EQ(seen.at("web").at("redeemed").as_int64(), 1);
  const json::value& approval = seen.at("approval");
  EXPECT_EQ(approval.at("requests").as_int64(), 1);
  EXPECT_EQ(approval.at("granted").as_int64(), 1);
  EXPECT_EQ(approval.at("last").at("grant_type").as_string(), "client_credentials");
  EXPECT_EQ(approval.at("last").at("appkey").as_string(), app.app_key);
  EXPECT_TRUE(approval.at("last").at("secretkey_matches").as_bool());

  // Status now reports the cached key.
  const json::value cached = world.click("status");
  EXPECT_EQ(keys_of(cached.at("body")), KEY_SHAPE);
  EXPECT_TRUE(cached.at("body").at("cached").as_bool());
  EXPECT_EQ(cached.at("body").at("approval_key").as_string(), key);
  EXPECT_EQ(cached.at("body").at("expires_at"), fresh.at("expires_at"));
  EXPECT_GT(cached.at("body").at("remaining_sec").as_int64(), 86400 - 60);

  // A second issue redeems its ticket but takes the cached key: KIS is not asked again.
  const json::value again = world.click("issue");
  ASSERT_EQ(again.at("status").as_int64(), 200) << json::serialize(again);
  EXPECT_TRUE(again.at("body").at("cached").as_bool());
  EXPECT_EQ(again.at("body").at("approval_key").as_string(), key);
  seen = world.stats();
  EXPECT_EQ(seen.at("web").at("redeemed").as_int64(), 2);
  EXPECT_EQ(seen.at("approval").at("requests").as_int64(), 1);

  // Connect, then subscribe through the send route.
  const json::value connected = world.click("connect");
  ASSERT_EQ(connected.at("status").as_int64(), 200) << json::serialize(connected);
  EXPECT_EQ(json::serialize(connected.at("body")), R"({"success":true,"connected":true})");
  for (const char* code : {"005930", "000660"}) {
    const json::value sub = world.drive({{"action", "subscribe"}, {"code", code}});
    EXPECT_TRUE(sub.at("sent").as_bool()) << code << ": " << json::serialize(sub);
  }
  ASSERT_TRUE(
      eventually([&] { return world.click("ui").at("ticks").as_int64() >= MIN_TICKS; }, 30s, 100ms))
      << "ticks on the page: " << json::serialize(world.click("ui"));

  // The real-time stand-in got both subscriptions with the issued key and refused nothing.
  seen = world.stats();
  const json::value& conn = seen.at("realtime").at("connections").at(0);
  EXPECT_EQ(conn.at("refused").as_int64(), 0);
  EXPECT_EQ(conn.at("subscriptions").as_array().size(), 2u);
  const json::value wire = world.get("/__standin/realtime/log?conn=1");
  int subscribes = 0;
  for (const auto& text : wire.at("received").as_array()) {
    const json::value msg = json::parse(text.as_string());
    if (msg.at("header").as_object().if_contains("approval_key") == nullptr) continue;
    EXPECT_EQ(msg.at("header").at("approval_key").as_string(), key);
    EXPECT_EQ(msg.at("header").at("tr_type").as_string(), "1");
    EXPECT_EQ(msg.at("body").at("input").at("tr_id").as_string(), "H0STCNT0");
    ++subscribes;
  }
  EXPECT_EQ(subscribes, 2);

  // KIS closes the connection under the live subscriptions. With nothing done on the page, the
  // relay reopens it and subscribes again, exactly as the page did and before anything else
  // goes out on it; ticks resume, and the page's state callback saw it go and come back.
  const std::int64_t ticks_before = world.click("ui").at("ticks").as_int64();
  const auto closed_at = std::chrono::steady_clock::now();
  world.post("/__standin/realtime/close");
  ASSERT_TRUE(eventually(
      [&] {
        const json::value log = world.get("/__standin/realtime/log?conn=2");
        const json::value* received = log.as_object().if_contains("received");  // none yet
        return received != nullptr && received->as_array().size() >= 2;
      },
      RESUBSCRIBED_WITHIN, 50ms))
      << json::serialize(world.stats());
  EXPECT_LE(std::chrono::steady_clock::now() - closed_at, RESUBSCRIBED_WITHIN);
  const json::array first_wire = wire.at("received").as_array();
  const json::array replayed =
      world.get("/__standin/realtime/log?conn=2").at("received").as_array();
  std::vector<json::value> subscribed_first;
  for (const auto& text : first_wire) {
    if (json::parse(text.as_string()).at("header").as_object().contains("approval_key")) {
      subscribed_first.push_back(text);
    }
  }
  ASSERT_EQ(subscribed_first.size(), 2u);
  EXPECT_EQ(replayed[0], subscribed_first[0]);
  EXPECT_EQ(replayed[1], subscribed_first[1]);
  ASSERT_TRUE(eventually(
      [&] { return world.click("ui").at("ticks").as_int64() >= ticks_before + MIN_TICKS; }, 30s,
      100ms))
      << "ticks on the page: " << json::serialize(world.click("ui"));
  const json::value ui = world.click("ui");
  EXPECT_EQ(ui.at("reconnects").as_int64(), 1);
  EXPECT_EQ(ui.at("connection").as_string(), "연결됨");
  seen = world.stats();
  EXPECT_EQ(seen.at("realtime").at("connections").at(0).at("end").as_string(), "server_close");
  EXPECT_EQ(seen.at("realtime").at("connections").at(1).at("refused").as_int64(), 0);
  EXPECT_EQ(seen.at("realtime").at("connections").at(1).at("subscriptions").as_array().size(), 2u);

  // Disconnect: the stand-in sees a close frame, and the relay does not come back.
  const json::value gone = world.click("disconnect");
  EXPECT_EQ(json::serialize(gone.at("body")), R"({"success":true})");
  ASSERT_TRUE(eventually([&] { return world.stats().at("realtime").at("open").as_int64() == 0; },
                         5s, 100ms));
  std::this_thread::sleep_for(RECONNECT_WATCH);
  seen = world.stats();
  EXPECT_EQ(seen.at("realtime").at("connections_total").as_int64(), 2);
  EXPECT_EQ(seen.at("realtime").at("connections").at(1).at("end").as_string(), "client_close");
  EXPECT_EQ(seen.at("realtime").at("connections").at(1).at("close_code").as_int64(), 1000);

  // Every message the stand-in sent reached the page callback once, unchanged and in order:
  // all of the first connection's, which KIS ended, then the second's up to the disconnect
  // (what was still on the wire then may be lost).
  json::array sent = world.get("/__standin/realtime/log?conn=1").at("sent").as_array();
  const std::size_t sent_first = sent.size();
  const json::value second = world.get("/__standin/realtime/log?conn=2");
  for (const auto& text : second.at("sent").as_array()) sent.push_back(text);
  const json::array got = world.click("received").at("messages").as_array();
  ASSERT_LE(got.size(), sent.size());
  ASSERT_GT(got.size(), sent_first);
  std::size_t ticks = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], sent[i]) << "message " << i << " of " << got.size();
    if (got[i].as_string().starts_with("0|H0STCNT0|001|")) ++ticks;
  }
  EXPECT_GE(ticks, static_cast<std::size_t>(MIN_TICKS));
  EXPECT_GE(got.size() + 10, sent.size()) << "more than a few messages lost before the close";

  // The log: one approval request line, and no credential anywhere.
  const std::string log = read_text(world.program_log(1));
  EXPECT_EQ(count_of(log, APPROVAL_LOG_LINE), 1u) << log;
  EXPECT_EQ(log.find(app.app_key), std::string::npos) << log;
  EXPECT_EQ(log.find(app.app_secret), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;

  // A restart with the same app-data folder still reports the cached key.
  world.start_program();
  const json::value after = world.click("status");
  EXPECT_EQ(keys_of(after.at("body")), KEY_SHAPE);
  EXPECT_TRUE(after.at("body").at("cached").as_bool());
  EXPECT_EQ(after.at("body").at("approval_key").as_string(), key);
  EXPECT_EQ(after.at("body").at("expires_at"), fresh.at("expires_at"));
  EXPECT_EQ(world.stats().at("approval").at("requests").as_int64(), 1);
}

TEST(EndToEnd, WrongDemoCredentialsShowThe502Message) {
  const Credentials app = fresh_credentials("reg");
  Credentials wrong = app;
  wrong.app_secret = "not-" + app.app_secret;
  World world("wrong_credentials", app, wrong);
  world.start_program();

  const json::value r = world.click("issue");
  ASSERT_EQ(r.at("status").as_int64(), 502) << json::serialize(r);
  const json::value& body = r.at("body");
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"success", "issued", "message"}));
  EXPECT_FALSE(body.at("success").as_bool());
  const std::string message(body.at("message").as_string());
  EXPECT_TRUE(message.starts_with("한투 approval_key 발급 실패 HTTP 403: ")) << message;
  EXPECT_NE(message.find("EGW00105"), std::string::npos) << message;
  // What the user reads on the page.
  const std::string shown(world.click("ui").at("approval_message").as_string());
  EXPECT_NE(shown.find("HTTP 502"), std::string::npos) << shown;
  EXPECT_NE(shown.find(message), std::string::npos) << shown;

  const json::object seen = world.stats();
  EXPECT_EQ(seen.at("approval").at("refused").as_int64(), 1);
  EXPECT_FALSE(seen.at("approval").at("last").at("secretkey_matches").as_bool());
  // Nothing was cached.
  EXPECT_EQ(keys_of(world.click("status").at("body")), NO_KEY_SHAPE);
  const std::string log = read_text(world.program_log(1));
  EXPECT_EQ(log.find(wrong.app_secret), std::string::npos) << log;
}

// ---- KIS's session rules through the program ------------------------------------------------

// Issues a key, connects and subscribes one code on the page, and waits for its first ticks.
void open_feed(World& world) {
  const json::value issued = world.click("issue");
  ASSERT_EQ(issued.at("status").as_int64(), 200) << json::serialize(issued);
  const json::value connected = world.click("connect");
  ASSERT_EQ(connected.at("status").as_int64(), 200) << json::serialize(connected);
  const json::value sub = world.drive({{"action", "subscribe"}, {"code", "005930"}});
  ASSERT_TRUE(sub.at("sent").as_bool()) << json::serialize(sub);
  ASSERT_TRUE(
      eventually([&] { return world.click("ui").at("ticks").as_int64() >= 10; }, 30s, 100ms))
      << json::serialize(world.click("ui"));
}

json::object connection(World& world, std::size_t index) {
  return world.stats().at("realtime").at("connections").at(index).as_object();
}

// The connection states the page was given, in order of arrival.
json::array page_states(World& world) { return world.click("states").at("states").as_array(); }

// Whether one of the page's audited ranges of feed numbers holds all of [first, last].
bool audited(const json::value& audit, std::int64_t first, std::int64_t last) {
  for (const auto& r : audit.at("ranges").as_array()) {
    if (r.at(0).as_int64() <= first && last <= r.at(1).as_int64()) return true;
  }
  return false;
}

// KIS drops a connection whose heartbeats go unanswered within 1.5 s; it sends one every 0.5 s.
// The program answers them itself, so neither a page that never echoes nor a page whose
// script is stuck loses the connection, and a page that echoes still has its echo delivered.
TEST(EndToEnd, HeartbeatsAreAnsweredWhateverThePageDoes) {
  const Credentials app = fresh_credentials("hb");
  World world("heartbeats", app, app,
              {"--ping-interval", "0.5", "--pong-timeout", "1.5", "--drop-on-client-ping"});
  world.start_program();
  open_feed(world);
  ASSERT_FALSE(world.drive({{"action", "echo_heartbeats"}, {"on", false}}).at("on").as_bool());

  const auto answered = [&] { return connection(world, 0).at("pong_frames_heartbeat").as_int64(); };
  const auto expect_one_live_connection = [&](const char* phase) {
    const json::object seen = world.stats();
    EXPECT_EQ(seen.at("realtime").at("connections_total").as_int64(), 1)
        << phase << ": " << json::serialize(seen);
    const json::object& conn = seen.at("realtime").at("connections").at(0).as_object();
    EXPECT_TRUE(conn.at("open").as_bool()) << phase << ": " << json::serialize(conn);
    EXPECT_EQ(conn.at("client_pings").as_int64(), 0) << phase;
  };

  // A page that never echoes: thirty heartbeat periods.
  const std::int64_t echoes_before = connection(world, 0).at("text_echoes").as_int64();
  const std::int64_t answered_before = answered();
  std::this_thread::sleep_for(15s);
  expect_one_live_connection("page not echoing");
  EXPECT_GE(answered() - answered_before, 20);
  EXPECT_EQ(connection(world, 0).at("text_echoes").as_int64(), echoes_before);

  // A page stuck in a long script for 8 s: sixteen periods with nothing from the page.
  const std::int64_t ticks_before = world.click("ui").at("ticks").as_int64();
  const std::int64_t answered_before_stall = answered();
  world.drive({{"action", "stall"}, {"ms", 8000}});
  std::this_thread::sleep_for(10s);
  expect_one_live_connection("page stalled");
  EXPECT_GE(answered() - answered_before_stall, 12);
  // What arrived meanwhile is delivered once the page runs again.
  EXPECT_TRUE(eventually(
      [&] { return world.click("ui").at("ticks").as_int64() >= ticks_before + 50; }, 20s, 200ms));

  // A page that echoes: its echo reaches KIS as before, beside the program's own answer.
  world.drive({{"action", "echo_heartbeats"}, {"on", true}});
  EXPECT_TRUE(eventually(
      [&] { return connection(world, 0).at("text_echoes").as_int64() > echoes_before + 3; }, 10s,
      200ms))
      << json::serialize(connection(world, 0));
  expect_one_live_connection("page echoing");
}

// KIS stops sending (the socket stays open, heartbeats and ticks stop). The program notices from
// the heartbeats' silence and replaces the connection within a minute; the stamped feed resumes
// with nothing repeated or out of order, and the page is told why and when.
TEST(EndToEnd, SilentKisIsReplacedAndTheFeedResumesOnce) {
  const Credentials app = fresh_credentials("silent");
  World world("silent", app, app, {"--ping-interval", "0.5", "--tick-stamp"});
  world.start_program();
  open_feed(world);
  // Up long enough to count as a connection that held.
  std::this_thread::sleep_for(11s);
  ASSERT_GT(world.click("audit").at("count").as_int64(), 30);

  const auto silenced_at = std::chrono::steady_clock::now();
  world.post("/__standin/realtime/silent");
  ASSERT_TRUE(eventually(
      [&] {
        const json::array conns = world.stats().at("realtime").at("connections").as_array();
        return conns.size() >= 2 && conns.at(1).at("subscriptions").as_array().size() == 1;
      },
      60s, 200ms))
      << json::serialize(world.stats());
  EXPECT_LE(std::chrono::steady_clock::now() - silenced_at, 60s);

  const std::int64_t count_after = world.click("audit").at("count").as_int64();
  ASSERT_TRUE(eventually(
      [&] { return world.click("audit").at("count").as_int64() >= count_after + 50; }, 20s, 200ms));
  const json::object seen = world.stats();
  EXPECT_EQ(seen.at("realtime").at("connections_total").as_int64(), 2) << json::serialize(seen);
  const json::value& first = seen.at("realtime").at("connections").at(0);
  const json::value& second = seen.at("realtime").at("connections").at(1);
  EXPECT_TRUE(first.at("silent").as_bool());
  const json::value audit = world.click("audit");
  EXPECT_EQ(audit.at("duplicates").as_int64(), 0) << json::serialize(audit);
  EXPECT_EQ(audit.at("out_of_order").as_int64(), 0) << json::serialize(audit);
  // Everything the silent connection wrote before it fell silent reached the page, and the new
  // one's feed from its first tick.
  ASSERT_TRUE(audit.at("ranges_complete").as_bool());
  EXPECT_TRUE(audited(audit, first.at("written_first_seq").as_int64(),
                      first.at("written_last_seq").as_int64()))
      << json::serialize(audit) << "\n"
      << json::serialize(first);
  EXPECT_TRUE(audited(audit, second.at("written_first_seq").as_int64(),
                      second.at("written_first_seq").as_int64()))
      << json::serialize(audit) << "\n"
      << json::serialize(second);

  // The page's state callback: lost for silent heartbeats, the next attempt 3 s on (the
  // connection had held), then connected again with nothing pending.
  const json::array states = page_states(world);
  std::optional<std::size_t> lost;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (!states[i].at("connected").as_bool()) lost = lost.value_or(i);
  }
  ASSERT_TRUE(lost.has_value()) << json::serialize(states);
  const json::object& down = states[*lost].as_object();
  EXPECT_EQ(down.at("reason"), "heartbeat") << json::serialize(states);
  EXPECT_EQ(down.at("retry_in_ms").as_int64(), 3000) << json::serialize(states);
  ASSERT_GT(states.size(), *lost + 1) << json::serialize(states);
  const json::object& up = states[*lost + 1].as_object();
  EXPECT_TRUE(up.at("connected").as_bool()) << json::serialize(states);
  EXPECT_FALSE(up.contains("retry_in_ms")) << json::serialize(states);
  EXPECT_EQ(up.at("reconnects").as_int64(), 1) << json::serialize(states);
  EXPECT_EQ(up.at("resubscribed").as_int64(), 1) << json::serialize(states);
  // The 3 s pause was kept: the new connection came no sooner.
  EXPECT_GE(up.at("at").as_int64() - down.at("at").as_int64(), 2900) << json::serialize(states);
}

// KIS refuses every opening after a connection that held is dropped. The program's attempts
// space out (3 s, then 3, 6, 12, 24 s, each give or take a fifth): in the first 31 s exactly
// four, the fourth due between 19.8 s and 28.2 s and the fifth not before 39 s, where a flat
// 3 s pause would make ten. The stand-in's loop block (more than 5 openings in 30 s) never
// starts, and the page sees each refusal with its pause.
TEST(EndToEnd, RefusedOpeningsBackOffBelowTheLoopBlock) {
  const Credentials app = fresh_credentials("refuse");
  World world("refused", app, app, {"--block-after", "5:30:300"});
  world.start_program();
  open_feed(world);
  std::this_thread::sleep_for(11s);

  world.post("/__standin/realtime/refuse", R"({"count":1000})");
  world.post("/__standin/realtime/drop");
  std::this_thread::sleep_for(31s);

  const json::object seen = world.stats();
  const json::object& realtime = seen.at("realtime").as_object();
  const std::int64_t attempts = realtime.at("openings_refused").as_int64();
  EXPECT_EQ(attempts, 4) << json::serialize(realtime);
  EXPECT_EQ(realtime.at("blocks").as_int64(), 0) << json::serialize(realtime);
  EXPECT_EQ(realtime.at("blocked").as_int64(), 0) << json::serialize(realtime);
  EXPECT_EQ(realtime.at("connections_total").as_int64(), 1);

  // What the page was told: the drop (3 s, the connection had held), then each refusal with a
  // pause that doubles from 3 s, give or take a fifth; each next attempt came when announced.
  const json::array states = page_states(world);
  std::vector<json::object> down;
  for (const auto& s : states) {
    if (!s.at("connected").as_bool()) down.push_back(s.as_object());
  }
  ASSERT_EQ(down.size(), static_cast<std::size_t>(attempts) + 1) << json::serialize(states);
  EXPECT_NE(down[0].at("reason"), "refused") << json::serialize(states);
  EXPECT_EQ(down[0].at("retry_in_ms").as_int64(), 3000) << json::serialize(states);
  std::int64_t base = 3000;
  for (std::size_t i = 1; i < down.size(); ++i, base *= 2) {
    SCOPED_TRACE("refusal " + std::to_string(i) + ": " + json::serialize(down[i]));
    EXPECT_EQ(down[i].at("reason"), "refused");
    EXPECT_FALSE(down[i].at("connected").as_bool());
    const std::int64_t retry = down[i].at("retry_in_ms").as_int64();
    EXPECT_GE(retry, base * 8 / 10);
    EXPECT_LE(retry, base * 12 / 10);
    const std::int64_t waited = down[i].at("at").as_int64() - down[i - 1].at("at").as_int64();
    const std::int64_t announced = down[i - 1].at("retry_in_ms").as_int64();
    EXPECT_GE(waited, announced - 100);
    EXPECT_LE(waited, announced + 2000);
  }
}

// The network between the program and KIS vanishes (scripts/standin-netns.sh puts a second
// real-time stand-in behind a link that goes down: nothing passes, no FIN, no reset). The
// program notices without any help from the network, the link comes back, and the connection
// is replaced within a minute of the loss with the feed resuming once. KIS drops the old
// session itself once its heartbeats go unanswered, as it would.
TEST(EndToEnd, LostNetworkIsNoticedAndReplaced) {
  const Credentials app = fresh_credentials("net");
  World world("lost_network", app, app);
  world.start_program();
  // The key first: the stand-in behind the link knows the keys issued before it starts.
  const json::value issued = world.click("issue");
  ASSERT_EQ(issued.at("status").as_int64(), 200) << json::serialize(issued);

  const fs::path net_state = world.root() / "netns-state";
  fs::copy(world.state_dir(), net_state, fs::copy_options::recursive);
  fs::remove(net_state / "ports.json");
  const fs::path env_file = world.root() / "netns.env";
  Child far(
      {"/bin/bash", std::string(KELVARO_SOURCE_DIR) + "/scripts/standin-netns.sh", "--here",
       KELVARO_STANDINS, net_state.string(), "--services", "realtime", "--tick-rate", TICK_RATE,
       "--tick-stamp", "--ping-interval", "0.5", "--pong-timeout", "1.5", "--", "/bin/sh", "-c",
       "env > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 600", env_file.string()},
      {}, world.root() / "netns-standin.log");
  if (!eventually([&] { return fs::exists(env_file); }, 20s, 100ms)) {
    GTEST_SKIP() << "no private network behind a link here: "
                 << read_text(world.root() / "netns-standin.log");
  }
  std::map<std::string, std::string> env;
  {
    std::istringstream lines(read_text(env_file));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (line.starts_with("KELVARO_NETNS_")) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  const json::value ports = json::parse(read_text(env.at("KELVARO_NETNS_PORTS")));
  const int far_admin = static_cast<int>(ports.at("admin").as_int64());
  const std::string admin_host = env.at("KELVARO_NETNS_ADMIN_ADDR");
  const auto far_stats = [&] {
    return admin(far_admin, http::verb::get, "/__standin/stats", "", admin_host)
        .at("realtime")
        .as_object();
  };
  const auto link = [&](const char* how) {
    const std::string cmd = "KELVARO_NETNS_LINK=" + env.at("KELVARO_NETNS_LINK") + " bash " +
                            KELVARO_SOURCE_DIR + "/scripts/standin-netns.sh link " + how;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };

  world.set_realtime_url("ws://" + env.at("KELVARO_NETNS_ADDR") + ":" +
                         std::to_string(ports.at("realtime").as_int64()));
  world.start_program();
  // The reloaded page takes the cached key again.
  ASSERT_TRUE(world.click("issue").at("body").at("cached").as_bool());
  const json::value connected = world.click("connect");
  ASSERT_EQ(connected.at("status").as_int64(), 200) << json::serialize(connected);
  ASSERT_TRUE(world.drive({{"action", "subscribe"}, {"code", "005930"}}).at("sent").as_bool());
  std::this_thread::sleep_for(11s);
  ASSERT_GT(world.click("audit").at("count").as_int64(), 30) << json::serialize(far_stats()) << "\n"
                                                             << json::serialize(page_states(world));

  const auto lost_at = std::chrono::steady_clock::now();
  link("down");
  const auto noticed = [&] {
    for (const auto& s : page_states(world)) {
      if (!s.at("connected").as_bool()) return true;
    }
    return false;
  };
  // Its heartbeats' silence (15 s at the least) or TCP keep-alive (15 s + 3 x 5 s), whichever
  // comes first.
  const bool seen = eventually(noticed, 45s, 200ms);
  link("up");
  ASSERT_TRUE(seen) << json::serialize(page_states(world));
  ASSERT_TRUE(eventually(
      [&] {
        const json::array conns = far_stats().at("connections").as_array();
        return conns.size() >= 2 && conns.back().at("subscriptions").as_array().size() == 1;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(
          60s - (std::chrono::steady_clock::now() - lost_at)),
      200ms))
      << json::serialize(far_stats());
  EXPECT_LE(std::chrono::steady_clock::now() - lost_at, 60s);

  const std::int64_t count_after = world.click("audit").at("count").as_int64();
  ASSERT_TRUE(eventually(
      [&] { return world.click("audit").at("count").as_int64() >= count_after + 50; }, 20s, 200ms));
  const json::value audit = world.click("audit");
  EXPECT_EQ(audit.at("duplicates").as_int64(), 0) << json::serialize(audit);
  EXPECT_EQ(audit.at("out_of_order").as_int64(), 0) << json::serialize(audit);
  // The new connection holds: a few more heartbeat periods, no third one.
  std::this_thread::sleep_for(5s);
  const json::object realtime = far_stats();
  EXPECT_EQ(realtime.at("connections_total").as_int64(), 2) << json::serialize(realtime);
  EXPECT_TRUE(realtime.at("connections").at(1).at("open").as_bool()) << json::serialize(realtime);
  EXPECT_EQ(realtime.at("connections").at(0).at("end"), "pong_timeout")
      << json::serialize(realtime);
  EXPECT_EQ(realtime.at("blocks").as_int64(), 0);
  for (const auto& s : page_states(world)) {
    if (s.at("connected").as_bool()) continue;
    const std::string reason(s.at("reason").as_string());
    EXPECT_TRUE(reason == "heartbeat" || reason == "network" || reason == "refused")
        << json::serialize(s);
  }
}

// Re-runs this binary inside the namespace of scripts/standin-env.sh, with a scratch folder
// that holds the stand-ins' CA (the namespace's CA bundle must include it from the start).
int run_in_namespace(int argc, char** argv) {
  char tmpl[] = "/tmp/kelvaro-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path state = dir / "state";
  const std::string init =
      std::string(KELVARO_STANDINS) + " --state " + state.string() + " --init > /dev/null";
  if (std::system(init.c_str()) != 0) {
    std::fprintf(stderr, "e2e: the stand-ins could not make their CA\n");
    return 1;
  }
  std::vector<std::string> args = {"/bin/bash",
                                   std::string(KELVARO_SOURCE_DIR) + "/scripts/standin-env.sh",
                                   "--net",
                                   "--ca",
                                   (state / "ca.crt").string(),
                                   "--dir",
                                   (dir / "ns").string(),
                                   "--",
                                   fs::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::setenv("KELVARO_E2E_DIR", dir.c_str(), 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (std::getenv("KELVARO_E2E_KEEP") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    std::fprintf(stderr, "e2e: kept %s\n", dir.c_str());
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strstr(argv[i], "gtest_list_tests");
  if (!listing && std::getenv("KELVARO_E2E_DIR") == nullptr) return run_in_namespace(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
