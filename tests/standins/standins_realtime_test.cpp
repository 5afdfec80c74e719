// The KIS real-time stand-in seen from outside, as a relay meets it: the real stand-in program,
// WebSocket clients that answer its heartbeats well, badly or not at all, open too often, ask
// for too much or share one app's key, and the admin port for what the stand-in saw.
//
// The lost-network case runs only under scripts/standin-netns.sh (its own CTest entry), which
// puts the stand-in behind a link the test can take down.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Sub-second heartbeats keep every case short; the time-out spans a few of them.
constexpr const char* HEARTBEAT_SEC = "0.1";
constexpr const char* PONG_TIMEOUT_SEC = "0.4";
// Long enough to see a connection that should be dropped by the time-out dropped several times
// over, even on a loaded machine.
constexpr auto WELL_PAST_TIMEOUT = 2s;
constexpr auto PATIENCE = 10s;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path state_dir() {
  static const fs::path dir = [] {
    const fs::path d =
        fs::temp_directory_path() / ("kelvaro-standins-test-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The state folder goes with the run, unless a test failed: its stand-in log is there.
class StateCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!::testing::UnitTest::GetInstance()->Passed()) return;
    std::error_code ignored;
    fs::remove_all(state_dir(), ignored);
  }
};
[[maybe_unused]] const auto* const state_cleanup =
    ::testing::AddGlobalTestEnvironment(new StateCleanup);

// ---- the stand-in program -------------------------------------------------------------------

struct Ports {
  std::string host = "127.0.0.1";
  std::string admin_host = "127.0.0.1";
  unsigned short realtime = 0;
  unsigned short admin = 0;
  unsigned short approval = 0;
  fs::path ca;
  fs::path state;  // the stand-in's state folder
};

Ports read_ports(const fs::path& file) {
  const json::object o = json::parse(read_text(file)).as_object();
  Ports p;
  p.realtime = static_cast<unsigned short>(o.at("realtime").as_int64());
  p.admin = static_cast<unsigned short>(o.at("admin").as_int64());
  p.approval = static_cast<unsigned short>(o.at("approval").as_int64());
  p.ca = std::string(o.at("ca").as_string());
  p.state = file.parent_path();
  return p;
}

// Runs `argv`, waits for it to end and gives its exit status (-1 when it had to be killed).
int run_to_end(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stderr);
    std::freopen("/dev/null", "w", stdout);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

class Standin {
 public:
  // A stand-in of the approval and real-time services on loopback, with `flags`.
  explicit Standin(const std::vector<std::string>& flags) {
    const fs::path ports = state_dir() / "ports.json";
    fs::remove(ports);
    std::vector<std::string> argv = {
        KELVARO_STANDINS,  "--state", state_dir().string(), "--services", "approval,realtime",
        "--approval-port", "0",       "--tick-rate",        "0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const fs::path log = state_dir() / "standins.log";
    _pid = ::fork();
    if (_pid == 0) {
      std::freopen(log.c_str(), "a", stderr);
      std::freopen("/dev/null", "w", stdout);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 400 && !fs::exists(ports); ++i) std::this_thread::sleep_for(25ms);
    if (!fs::exists(ports))
      throw std::runtime_error("the stand-in did not start: " + read_text(log));
    _ports = read_ports(ports);
  }
  // The stand-in that scripts/standin-netns.sh started behind a link of its own.
  explicit Standin(Ports ports) : _ports(std::move(ports)) {}
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;
  ~Standin() { stop(); }

  // Ends the stand-in as a script does; its exit status (-1 when a signal ended it instead).
  int stop() {
    if (_pid <= 0) return 0;
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(std::exchange(_pid, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const Ports& ports() const { return _ports; }

  // One admin request: the status and the JSON answer.
  std::pair<int, json::value> admin(http::verb method, const std::string& target,
                                    const std::string& body = "") const {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(5s);
    stream.connect(tcp::endpoint(net::ip::make_address(_ports.admin_host), _ports.admin));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, _ports.admin_host);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    boost::system::error_code ec;
    json::value v = json::parse(res.body(), ec);
    return {res.result_int(), ec ? json::value(res.body()) : v};
  }

  json::object post(const std::string& target, const std::string& body = "{}") const {
    auto [status, v] = admin(http::verb::post, target, body);
    EXPECT_EQ(status, 200) << target << " " << body << ": " << json::serialize(v);
    return v.is_object() ? v.as_object() : json::object{};
  }

  json::object realtime() const {
    return admin(http::verb::get, "/__standin/stats").second.at("realtime").as_object();
  }

  json::object connection(int id) const {
    const json::object seen = realtime();
    for (const auto& c : seen.at("connections").as_array()) {
      if (c.at("id").as_int64() == id) return c.as_object();
    }
    ADD_FAILURE() << "the stand-in has no connection " << id;
    return {};
  }

  int newest_connection() const {
    const json::object seen = realtime();
    const auto& conns = seen.at("connections").as_array();
    return conns.empty() ? 0 : static_cast<int>(conns.back().at("id").as_int64());
  }

  // An approval key from the approval stand-in, asked for as the program asks for one.
  std::string approval_key() const {
    const json::object creds =
        json::parse(read_text(_ports.state / "demo-credentials.json")).as_object();
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(_ports.ca.string());
    ctx.set_verify_mode(ssl::verify_peer);
    net::io_context ioc;
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    beast::get_lowest_layer(stream).expires_after(5s);
    beast::get_lowest_layer(stream).connect(
        tcp::endpoint(net::ip::make_address(_ports.host), _ports.approval));
    stream.handshake(ssl::stream_base::client);
    http::request<http::string_body> req{http::verb::post, "/oauth2/Approval", 11};
    req.set(http::field::host, _ports.host);
    req.set(http::field::content_type, "application/json; charset=utf-8");
    req.body() = json::serialize(json::object{{"grant_type", "client_credentials"},
                                              {"appkey", creds.at("app_key")},
                                              {"secretkey", creds.at("app_secret")}});
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return std::string(json::parse(res.body()).at("approval_key").as_string());
  }

 private:
  pid_t _pid = -1;
  Ports _ports;
};

// ---- a WebSocket client, as a relay would be -------------------------------------------------

enum class Answer {
  none,        // heartbeats go unanswered
  pong_frame,  // a pong frame carrying the heartbeat's text
  pong_other,  // a pong frame carrying something else
  text_echo,   // the heartbeat's text sent back
  first_only,  // the first heartbeat echoed, none after it
};

std::string subscribe_text(const std::string& key, const std::string& code,
                           const char* tr_type = "1") {
  return json::serialize(json::object{
      {"header", json::object{{"approval_key", key},
                              {"custtype", "P"},
                              {"tr_type", tr_type},
                              {"content-type", "utf-8"}}},
      {"body", json::object{{"input", json::object{{"tr_id", "H0STCNT0"}, {"tr_key", code}}}}}});
}

// Every client of a test shares one io_context, which the test runs while it waits, so that
// heartbeats are answered whatever the test is waiting for. Its reads and writes hold it.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Opens a connection from `from` (an address of this machine; "": any).
  static std::shared_ptr<Client> open(net::io_context& ioc, const Ports& ports,
                                      Answer answer = Answer::pong_frame,
                                      const std::string& from = "") {
    auto c = std::make_shared<Client>(ioc, answer);
    c->start(ports, from);
    return c;
  }

  Client(net::io_context& ioc, Answer answer) : _ws(ioc), _answer(answer) {}

  void start(const Ports& ports, const std::string& from) {
    auto& sock = beast::get_lowest_layer(_ws);
    sock.expires_after(5s);
    const tcp::endpoint to(net::ip::make_address(ports.host), ports.realtime);
    if (!from.empty()) {
      sock.socket().open(tcp::v4());
      sock.socket().bind(tcp::endpoint(net::ip::make_address(from), 0));
    }
    sock.socket().connect(to);
    websocket::response_type res;
    beast::error_code ec;
    _ws.handshake(res, ports.host + ":" + std::to_string(ports.realtime), "/tryitout/H0STCNT0", ec);
    if (!ec || ec == websocket::error::upgrade_declined) upgrade_status = res.result_int();
    if (ec) {
      ended = true;
      end_error = ec;
      return;
    }
    sock.expires_never();
    _ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    read_next();
  }

  bool open() const { return !ended; }
  // Ends the TCP connection as a client that goes away does.
  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(_ws).socket().close(ignored);
  }
  // The stand-in ended the TCP connection without a close frame (dropped, not closed).
  bool dropped() const { return ended && end_error != websocket::error::closed; }

  void send(std::string text) { queue(Out{Out::text, std::move(text)}); }
  void ping() { queue(Out{Out::ping, ""}); }

  // The JSON answers (texts with a body) received so far.
  std::vector<json::object> answers() const {
    std::vector<json::object> out;
    for (const auto& t : texts) {
      if (t.empty() || t[0] != '{') continue;
      json::object o = json::parse(t).as_object();
      if (o.contains("body")) out.push_back(std::move(o));
    }
    return out;
  }

  std::vector<std::string> texts;  // every text received
  std::size_t heartbeats = 0;
  std::size_t ticks = 0;
  std::size_t pongs = 0;
  int upgrade_status = 0;
  bool ended = false;
  beast::error_code end_error;

 private:
  struct Out {
    enum Kind { text, ping, pong } kind;
    std::string data;
  };

  void read_next() {
    _ws.async_read(_in, [this, self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        end_error = ec;
        close_socket();  // as any client does once the other side has gone
        return;
      }
      std::string text = beast::buffers_to_string(_in.data());
      _in.consume(_in.size());
      on_text(text);
      texts.push_back(std::move(text));
      read_next();
    });
  }

  void on_text(const std::string& text) {
    if (text.rfind("0|", 0) == 0) ++ticks;
    if (text.find("\"PINGPONG\"") == std::string::npos) return;
    ++heartbeats;
    switch (_answer) {
      case Answer::none:
        break;
      case Answer::pong_frame:
        queue(Out{Out::pong, text});
        break;
      case Answer::pong_other:
        queue(Out{Out::pong, "still here"});
        break;
      case Answer::text_echo:
        queue(Out{Out::text, text});
        break;
      case Answer::first_only:
        if (heartbeats == 1) queue(Out{Out::text, text});
        break;
    }
  }

  void queue(Out out) {
    _out.push_back(std::move(out));
    if (_out.size() == 1) write_next();
  }

  void write_next() {
    if (ended) return _out.clear();
    const Out& o = _out.front();
    auto done = [this, self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
      if (ec) return _out.clear();
      _out.pop_front();
      if (!_out.empty()) write_next();
    };
    if (o.kind == Out::text) {
      _ws.text(true);
      _ws.async_write(net::buffer(o.data), done);
    } else if (o.kind == Out::ping) {
      _ws.async_ping({}, [done](beast::error_code ec) { done(ec); });
    } else {
      _ws.async_pong(websocket::ping_data(o.data.substr(0, 125)),
                     [done](beast::error_code ec) { done(ec); });
    }
  }

  websocket::stream<beast::tcp_stream> _ws;
  Answer _answer;
  beast::flat_buffer _in;
  std::deque<Out> _out;
};

// The test's side: the stand-in, the clients' io_context, and waiting while it runs.
class RealtimeTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& flags) { _standin = std::make_unique<Standin>(flags); }
  Standin& standin() { return *_standin; }

  std::shared_ptr<Client> connect(Answer answer = Answer::pong_frame,
                                  const std::string& from = "") {
    const int before = standin().newest_connection();
    auto c = Client::open(ioc, standin().ports(), answer, from);
    // The stand-in records a connection once its side of the opening is done.
    if (c->open()) {
      EXPECT_TRUE(run_until([&] { return standin().newest_connection() > before; }));
    }
    return c;
  }

  // Runs the clients until `pred` holds or `timeout` passed; the last look is after the time.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = PATIENCE) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ioc.restart();
      ioc.run_for(10ms);
    }
    return true;
  }

  void run_for(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
  }

  // Sends `text` and returns the answer that follows it.
  json::object request(Client& c, const std::string& text) {
    const std::size_t before = c.answers().size();
    c.send(text);
    EXPECT_TRUE(run_until([&] { return c.answers().size() > before || c.ended; }))
        << "no answer to " << text;
    const auto all = c.answers();
    return all.size() > before ? all[before] : json::object{};
  }

  static std::string code(const json::object& answer) {
    return std::string(answer.at("body").at("msg_cd").as_string());
  }

  net::io_context ioc;

 private:
  std::unique_ptr<Standin> _standin;
};

// ---- heartbeats ------------------------------------------------------------------------------

TEST_F(RealtimeTest, HeartbeatAnswersKeepAConnectionAndTheirAbsenceDropsIt) {
  struct Case {
    const char* name;
    Answer answer;
    bool dropped;
    // What the stand-in counted: pong frames, those carrying a heartbeat, text echoes.
    bool pong_frames, pong_frames_heartbeat, text_echoes;
  };
  const Case cases[] = {
      {"unanswered", Answer::none, true, false, false, false},
      {"pong frames", Answer::pong_frame, false, true, true, false},
      {"pong frames with another payload", Answer::pong_other, false, true, false, false},
      {"text echoes", Answer::text_echo, false, false, false, true},
      {"answered once, then not", Answer::first_only, true, false, false, true},
  };
  start({"--ping-interval", HEARTBEAT_SEC, "--pong-timeout", PONG_TIMEOUT_SEC});
  std::vector<std::pair<std::shared_ptr<Client>, int>> clients;
  for (const auto& c : cases) {
    auto client = connect(c.answer);
    clients.emplace_back(std::move(client), standin().newest_connection());
  }
  run_for(WELL_PAST_TIMEOUT);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& [client, id] = clients[i];
    const json::object conn = standin().connection(id);
    EXPECT_GE(conn.at("pings_sent").as_int64(), 2);
    if (cases[i].dropped) {
      EXPECT_TRUE(client->dropped()) << client->end_error.message();
      EXPECT_EQ(conn.at("end").as_string(), "pong_timeout");
      EXPECT_FALSE(conn.at("open").as_bool());
    } else {
      EXPECT_TRUE(client->open()) << client->end_error.message();
      EXPECT_TRUE(conn.at("open").as_bool());
      EXPECT_EQ(conn.at("end").as_string(), "");
    }
    EXPECT_EQ(conn.at("pong_frames").as_int64() > 0, cases[i].pong_frames);
    EXPECT_EQ(conn.at("pong_frames_heartbeat").as_int64() > 0, cases[i].pong_frames_heartbeat);
    EXPECT_EQ(conn.at("text_echoes").as_int64() > 0, cases[i].text_echoes);
    EXPECT_EQ(conn.at("client_pings").as_int64(), 0);
  }
}

TEST_F(RealtimeTest, HeartbeatTimeoutTurnedOnForARunningConnection) {
  start({"--ping-interval", HEARTBEAT_SEC});
  auto client = connect(Answer::none);
  const int id = standin().newest_connection();
  run_for(1s);
  ASSERT_TRUE(client->open()) << "dropped with no time-out set";

  const json::object settings =
      standin().post("/__standin/realtime/config", R"({"pong_timeout":0.3})");
  EXPECT_EQ(settings.at("pong_timeout").to_number<double>(), 0.3);
  EXPECT_TRUE(run_until([&] { return client->ended; }));
  EXPECT_TRUE(client->dropped());
  EXPECT_EQ(standin().connection(id).at("end").as_string(), "pong_timeout");
}

TEST_F(RealtimeTest, ClientPingsAreCountedAndDropTheConnectionWhenSoSet) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "--drop-on-client-ping" : "client pings allowed");
    std::vector<std::string> flags = {"--ping-interval", HEARTBEAT_SEC};
    if (drop) flags.push_back("--drop-on-client-ping");
    start(flags);
    auto client = connect();
    const int id = standin().newest_connection();
    client->ping();
    if (drop) {
      EXPECT_TRUE(run_until([&] { return client->ended; }));
      EXPECT_TRUE(client->dropped());
      EXPECT_EQ(standin().connection(id).at("end").as_string(), "client_ping");
    } else {
      EXPECT_TRUE(run_until([&] { return client->pongs > 0; }));
      run_for(300ms);
      EXPECT_TRUE(client->open());
    }
    EXPECT_EQ(standin().connection(id).at("client_pings").as_int64(), 1);
  }
}

// ---- subscriptions: one session per app, 41 per session ---------------------------------------

TEST_F(RealtimeTest, OneSessionPerAppKey) {
  start({"--ping-interval", "0"});
  const std::string key1 = standin().approval_key();
  const std::string key2 = standin().approval_key();  // another key of the same app
  auto a = connect();
  const int a_id = standin().newest_connection();
  auto b = connect();
  const int b_id = standin().newest_connection();

  EXPECT_EQ(code(request(*a, subscribe_text(key1, "005930"))), "OPSP0000");
  const json::object refused = request(*b, subscribe_text(key2, "000660"));
  EXPECT_EQ(refused.at("body").at("rt_cd").as_string(), "9");
  EXPECT_EQ(code(refused), "OPSP8996");
  EXPECT_EQ(refused.at("body").at("msg1").as_string(), "ALREADY IN USE appkey");
  // The session's own connection may use any key of its app.
  EXPECT_EQ(code(request(*a, subscribe_text(key2, "000660"))), "OPSP0000");

  // Once the first connection holds nothing, the second may open the session.
  EXPECT_EQ(code(request(*a, subscribe_text(key1, "005930", "2"))), "OPSP0001");
  EXPECT_EQ(code(request(*a, subscribe_text(key2, "000660", "2"))), "OPSP0001");
  EXPECT_EQ(code(request(*b, subscribe_text(key2, "000660"))), "OPSP0000");
  EXPECT_EQ(code(request(*a, subscribe_text(key1, "005930"))), "OPSP8996");

  // A connection that ends gives the session up.
  b->close_socket();
  run_until([&] { return !standin().connection(b_id).at("open").as_bool(); });
  EXPECT_EQ(code(request(*a, subscribe_text(key1, "005930"))), "OPSP0000");
  auto c = connect();
  EXPECT_EQ(code(request(*c, subscribe_text(key1, "035420"))), "OPSP8996");

  // Switched off on the running stand-in: a second session is allowed.
  EXPECT_FALSE(standin()
                   .post("/__standin/realtime/config", R"({"one_session_per_key":false})")
                   .at("one_session_per_key")
                   .as_bool());
  EXPECT_EQ(code(request(*c, subscribe_text(key1, "035420"))), "OPSP0000");

  EXPECT_EQ(standin().connection(a_id).at("refusals").at("in_use").as_int64(), 1);
  EXPECT_EQ(standin().connection(b_id).at("refusals").at("in_use").as_int64(), 1);
  EXPECT_EQ(standin().realtime().at("blocked").as_int64(), 0);
}

TEST_F(RealtimeTest, FortyOneSubscriptionsPerSessionAndRepeatsAreNotErrors) {
  start({"--ping-interval", "0"});
  const std::string key = standin().approval_key();
  auto client = connect();
  const int id = standin().newest_connection();
  const auto code_of = [](int i) {
    char b[8];
    std::snprintf(b, sizeof b, "9%05d", i);
    return std::string(b);
  };
  for (int i = 0; i < 41; ++i) {
    ASSERT_EQ(code(request(*client, subscribe_text(key, code_of(i)))), "OPSP0000") << i;
  }
  const json::object over = request(*client, subscribe_text(key, code_of(41)));
  EXPECT_EQ(code(over), "OPSP0008");
  EXPECT_EQ(over.at("body").at("rt_cd").as_string(), "1");
  EXPECT_EQ(over.at("body").at("msg1").as_string(), "MAX SUBSCRIBE OVER");
  EXPECT_EQ(over.at("header").at("tr_key").as_string(), code_of(41));

  // A repeat at the limit is still only a repeat.
  const json::object again = request(*client, subscribe_text(key, code_of(0)));
  EXPECT_EQ(code(again), "OPSP0002");
  EXPECT_EQ(again.at("body").at("rt_cd").as_string(), "1");
  EXPECT_EQ(again.at("body").at("msg1").as_string(), "ALREADY IN SUBSCRIBE");

  // A freed place takes the refused code.
  EXPECT_EQ(code(request(*client, subscribe_text(key, code_of(7), "2"))), "OPSP0001");
  EXPECT_EQ(code(request(*client, subscribe_text(key, code_of(41)))), "OPSP0000");

  const json::object conn = standin().connection(id);
  EXPECT_EQ(conn.at("refusals").at("max_subscribe").as_int64(), 1);
  EXPECT_EQ(conn.at("subscriptions").as_array().size(), 41u);
  EXPECT_TRUE(client->open());
}

// ---- loop blocks -----------------------------------------------------------------------------

TEST_F(RealtimeTest, TooManyOpeningsFromOneAddressAreRefusedForAWhile) {
  start({"--ping-interval", "0", "--block-after", "3:30:0.8"});
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect(Answer::none, "127.0.0.1"));
    EXPECT_TRUE(clients.back()->open()) << "opening " << i + 1;
  }
  for (int i = 0; i < 2; ++i) {
    auto refused = connect(Answer::none, "127.0.0.1");
    EXPECT_FALSE(refused->open());
    EXPECT_EQ(refused->upgrade_status, 403);
  }
  // Another address is not blocked.
  EXPECT_TRUE(connect(Answer::none, "127.0.0.2")->open());
  json::object seen = standin().realtime();
  EXPECT_EQ(seen.at("blocks").as_int64(), 1);
  EXPECT_EQ(seen.at("blocked").as_int64(), 2);

  run_for(1200ms);
  EXPECT_TRUE(connect(Answer::none, "127.0.0.1")->open()) << "still blocked after the block";
  // The open connections were never touched.
  for (const auto& c : clients) EXPECT_TRUE(c->open());
}

TEST_F(RealtimeTest, TooManySessionOpeningsOfOneAppDropTheConnection) {
  start({"--ping-interval", "0", "--block-after", "2:30:60", "--one-session-per-key", "off"});
  const std::string key = standin().approval_key();
  // Each from an address of its own, so that only the app's count can block.
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(connect(Answer::none, "127.0.0." + std::to_string(10 + i)));
  EXPECT_EQ(code(request(*clients[0], subscribe_text(key, "005930"))), "OPSP0000");
  EXPECT_EQ(code(request(*clients[1], subscribe_text(key, "000660"))), "OPSP0000");
  // A connection's later subscribes are not openings.
  EXPECT_EQ(code(request(*clients[1], subscribe_text(key, "035420"))), "OPSP0000");
  for (int i : {2, 3}) {
    SCOPED_TRACE(i);
    clients[i]->send(subscribe_text(key, "005380"));
    EXPECT_TRUE(run_until([&] { return clients[i]->ended; }));
    EXPECT_TRUE(clients[i]->dropped());
    EXPECT_TRUE(clients[i]->answers().empty());
  }
  const json::object seen = standin().realtime();
  EXPECT_EQ(seen.at("blocks").as_int64(), 1);
  EXPECT_EQ(seen.at("blocked").as_int64(), 2);
  const auto& conns = seen.at("connections").as_array();
  EXPECT_EQ(conns.at(2).at("end").as_string(), "blocked");
  EXPECT_EQ(conns.at(2).at("refusals").at("blocked").as_int64(), 1);
  EXPECT_TRUE(clients[0]->open());
  EXPECT_TRUE(clients[1]->open());
}

// ---- silence ---------------------------------------------------------------------------------

TEST_F(RealtimeTest, ASilentConnectionStaysOpenAndSaysNothing) {
  start({"--ping-interval", HEARTBEAT_SEC, "--tick-rate", "50"});
  const std::string key = standin().approval_key();
  auto quiet = connect();
  const int quiet_id = standin().newest_connection();
  auto other = connect();
  const int other_id = standin().newest_connection();
  EXPECT_EQ(code(request(*quiet, subscribe_text(key, "005930"))), "OPSP0000");
  ASSERT_TRUE(run_until([&] { return quiet->ticks > 5 && quiet->heartbeats > 1; }));

  const json::object silenced = standin().post("/__standin/realtime/silent",
                                               "{\"conns\":[" + std::to_string(quiet_id) + "]}");
  EXPECT_EQ(json::serialize(silenced.at("silent")), "[" + std::to_string(quiet_id) + "]");
  run_for(100ms);  // a message on its way when it went silent
  const std::size_t heard = quiet->texts.size();
  // Nothing sent, nothing read: no ticks, no heartbeats, no answer to a request or a ping.
  quiet->send(subscribe_text(key, "000660"));
  quiet->ping();
  run_for(800ms);
  EXPECT_EQ(quiet->texts.size(), heard);
  EXPECT_EQ(quiet->pongs, 0u);
  EXPECT_TRUE(quiet->open()) << quiet->end_error.message();
  json::object conn = standin().connection(quiet_id);
  EXPECT_TRUE(conn.at("silent").as_bool());
  EXPECT_TRUE(conn.at("open").as_bool());
  EXPECT_EQ(conn.at("received").as_int64(), 1);  // the first subscribe only

  // The other connection goes on, and may take the app's session over.
  EXPECT_FALSE(standin().connection(other_id).at("silent").as_bool());
  EXPECT_EQ(code(request(*other, subscribe_text(key, "000660"))), "OPSP0000");
  EXPECT_TRUE(run_until([&] { return other->ticks > 5; }));

  // Dropped at last: its socket closes without a close frame.
  EXPECT_EQ(json::serialize(standin()
                                .post("/__standin/realtime/drop",
                                      "{\"conns\":[" + std::to_string(quiet_id) + "]}")
                                .at("dropped")),
            "[" + std::to_string(quiet_id) + "]");
  EXPECT_TRUE(run_until([&] { return quiet->ended; }));
  EXPECT_TRUE(quiet->dropped());
  conn = standin().connection(quiet_id);
  EXPECT_EQ(conn.at("end").as_string(), "server_drop");
  EXPECT_FALSE(conn.at("open").as_bool());
  EXPECT_TRUE(other->open());

  // A stand-in stopped while a connection is silent ends as cleanly as any other.
  standin().post("/__standin/realtime/silent");
  run_for(100ms);
  EXPECT_TRUE(standin().connection(other_id).at("silent").as_bool());
  EXPECT_EQ(standin().stop(), 0);
}

TEST_F(RealtimeTest, AdminRequestsRefuseOpeningsOnWord) {
  start({"--ping-interval", "0"});
  EXPECT_EQ(standin().post("/__standin/realtime/refuse", R"({"count":2})").at("refuse_next"), 2);
  auto first = connect(Answer::none);
  auto second = connect(Answer::none);
  auto third = connect(Answer::none);
  EXPECT_FALSE(first->open());
  EXPECT_EQ(first->upgrade_status, 503);
  EXPECT_FALSE(second->open());
  EXPECT_EQ(second->upgrade_status, 0);  // closed before any answer
  EXPECT_TRUE(third->open());
  EXPECT_EQ(standin().realtime().at("openings_refused").as_int64(), 2);
}

// ---- settings that are not ---------------------------------------------------------------------

TEST_F(RealtimeTest, MalformedSettingsAreRefusedWhole) {
  start({"--ping-interval", "0", "--pong-timeout", "5"});
  const char* bodies[] = {
      R"({"pong_timeout":-1})",
      R"({"pong_timeout":"3"})",
      R"({"drop_on_client_ping":1})",
      R"({"block_after":"3:10"})",
      R"({"block_after":"0:10:10"})",
      R"({"block_after":"2.5:10:10"})",
      R"({"block_after":"3:10:x"})",
      R"({"pong_timeout":1,"ping_every":2})",
      R"({"one_session_per_key":false,"block_after":7})",
      R"([1,2])",
      "not json",
  };
  const json::object before = standin().realtime().at("settings").as_object();
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(standin().admin(http::verb::post, "/__standin/realtime/config", body).first, 400);
  }
  for (const char* body : {R"({"conns":"1"})", R"({"conns":[1.5]})", "{"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(standin().admin(http::verb::post, "/__standin/realtime/silent", body).first, 400);
    EXPECT_EQ(standin().admin(http::verb::post, "/__standin/realtime/drop", body).first, 400);
  }
  EXPECT_EQ(
      standin().admin(http::verb::post, "/__standin/realtime/refuse", R"({"count":-1})").first,
      400);
  EXPECT_EQ(standin().realtime().at("settings").as_object(), before);
}

TEST(StandinFlags, MalformedSessionRuleFlagsStopTheProgram) {
  const std::vector<std::vector<std::string>> cases = {
      {"--pong-timeout", "-1"},     {"--pong-timeout", "soon"},
      {"--block-after", "3:10"},    {"--block-after", "0:10:10"},
      {"--block-after", "3:-1:10"}, {"--one-session-per-key", "maybe"},
      {"--listen", "localhost"},    {"--admin-listen", "127.0.0.1:80"},
  };
  for (const auto& flags : cases) {
    SCOPED_TRACE(flags[0] + " " + flags[1]);
    std::vector<std::string> argv = {KELVARO_STANDINS, "--state", state_dir().string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    EXPECT_EQ(run_to_end(argv), 2);
  }
}

// ---- a network that vanishes (under scripts/standin-netns.sh) -----------------------------------

TEST_F(RealtimeTest, ALostNetworkEndsNothingUntilItComesBack) {
  const char* ports_file = std::getenv("KELVARO_NETNS_PORTS");
  if (ports_file == nullptr) GTEST_SKIP() << "runs under scripts/standin-netns.sh only";
  Ports ports = read_ports(ports_file);
  ports.host = std::getenv("KELVARO_NETNS_ADDR");
  ports.admin_host = std::getenv("KELVARO_NETNS_ADMIN_ADDR");
  Standin far(ports);
  const auto link = [](const char* how) {
    const std::string script = std::string(KELVARO_SOURCE_DIR) + "/scripts/standin-netns.sh";
    ASSERT_EQ(run_to_end({"/bin/bash", script, "link", how}), 0) << "link " << how;
  };

  auto conn = Client::open(ioc, ports, Answer::pong_frame);
  Client& client = *conn;
  ASSERT_TRUE(client.open());
  const int id = far.newest_connection();
  client.send(subscribe_text(far.approval_key(), "005930"));
  ASSERT_TRUE(run_until([&] { return client.ticks > 5 && client.heartbeats > 1; }));

  link("down");
  run_for(300ms);  // what was already on its way
  const std::size_t heard = client.texts.size();
  // Nothing arrives and nothing ends on our side: no FIN, no reset.
  run_for(1500ms);
  EXPECT_EQ(client.texts.size(), heard);
  EXPECT_TRUE(client.open()) << client.end_error.message();
  // The stand-in's side gives the connection up once its heartbeats go unanswered ...
  EXPECT_TRUE(run_until([&] { return !far.connection(id).at("open").as_bool(); }));
  EXPECT_EQ(far.connection(id).at("end").as_string(), "pong_timeout");
  EXPECT_TRUE(client.open()) << "the end reached us through a link that is down";

  // ... and we hear of it only once the link is back.
  link("up");
  EXPECT_TRUE(run_until([&] { return client.ended; }, 30s));
  EXPECT_TRUE(client.dropped());
}

}  // namespace
