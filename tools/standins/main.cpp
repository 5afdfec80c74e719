// kelvaro_standins: local stand-ins of the web application, the KIS approval service and the
// KIS real-time service, all on 127.0.0.1, in one process so that the real-time stand-in knows
// which approval keys the approval stand-in issued.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json.hpp>

#include "certs.hpp"
#include "realtime.hpp"
#include "services.hpp"
#include "shared.hpp"

namespace {
namespace net = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace kelvaro::standins;

constexpr const char* USAGE = R"(usage: kelvaro_standins --state DIR [options]

Local stand-ins of the web application (https), the KIS approval service (https) and the KIS
real-time service (ws), bound to 127.0.0.1 unless --listen says otherwise. The throw-away CA,
the server certificate, the demo app credentials and the issued approval keys are kept in DIR
and reused.

  --state DIR             state folder (created if missing)
  --services LIST         comma-separated: web,approval,realtime (default: all three)
  --web-port N            web application, https (default 0: any free port)
  --approval-port N       KIS approval service, https (default 9443)
  --realtime-port N       KIS real-time service, ws (default 0: any free port)
  --admin-port N          loopback admin port for tests, http (default 0: any free port)
  --listen ADDR           the IP address the three services bind (default 127.0.0.1; a
                          private network namespace's own address, see
                          scripts/standin-netns.sh)
  --admin-listen ADDR     the IP address the admin port binds (default 127.0.0.1)
  --app-key K             the app registered with the approval service
  --app-secret S          (default: random, kept in DIR/demo-credentials.json)
  --redeem-app-key K      what the web application's redeem endpoint hands out
  --redeem-app-secret S   (default: the registered app; others give the failure road)
  --tick-rate R           data messages per second per real-time connection (default 10)
  --tick-bytes N          every data message exactly N bytes (default 0: the whole record)
  --tick-stamp            data messages end in "^<seq>^<monotonic us>" (for benchmarks)
  --record-limit N        messages kept per connection for the admin port (default 20000)
  --ping-interval SEC     PINGPONG heartbeat interval (default 10; 0 turns it off)

The real-time service's session rules (seconds may be fractions; each can be changed on a
running stand-in: POST /__standin/realtime/config, below):
  --pong-timeout SEC      drop a connection (no close frame) whose heartbeat has gone
                          unanswered this long: answered by a WebSocket pong frame, whatever
                          its payload, or by a text whose header.tr_id is "PINGPONG"
                          (default 0: never)
  --drop-on-client-ping   drop a connection that sends a WebSocket ping of its own
  --one-session-per-key on|off
                          refuse a subscribe (OPSP8996 "ALREADY IN USE appkey") while another
                          open connection holds subscriptions made with a key of the same app;
                          a silent connection holds none (default on)
  --block-after N:WINDOW:BLOCK
                          at most N openings within WINDOW seconds per client address (the
                          upgrade; more are answered 403) and per app (a connection's first
                          subscribe; more drop the connection): the one past N and every
                          further one for BLOCK seconds are refused (default: no blocks)
  --drop-every MIN:MAX    drop every real-time connection (no close frame, after its queued
                          messages are written) MIN to MAX seconds after it opened (uniform)
  --refuse-chance P       after the first drop, refuse each opening with chance P (0..1):
                          the upgrade answered with HTTP 503, or the connection closed at once
  --ticket-ttl SEC        life of an issue ticket (default 60)
  --seed N                seed of the simulated market, the drops and the refusals
                          (default: from the clock)
  --web-root DIR          demo page files (default: the source tree's tools/standins/web)
  --init                  create the certificates and credentials, then exit

When listening, prints one JSON line with the ports and writes it to DIR/ports.json.

The admin port (http, for tests):
  GET  /__standin/stats             what each service saw, as JSON; per real-time connection:
                                    pings_sent, pong_frames (pong_frames_heartbeat: those
                                    carrying a heartbeat's text), text_echoes, client_pings,
                                    refusals {in_use, max_subscribe, blocked}, silent, open and
                                    end ("client_close", "dropped", "server_close",
                                    "server_drop", "pong_timeout", "client_ping", "blocked");
                                    realtime.blocks, realtime.blocked and realtime.settings
  GET  /__standin/summary           counters as name=value lines
  GET  /__standin/realtime/log?conn=N   every text sent and received on connection N
  POST /__standin/realtime/close    close every connection with a close frame
  POST /__standin/realtime/drop     {"conns":[ids]} (absent or empty: all open ones): drop
                                    them without a close frame, silent ones included
  POST /__standin/realtime/silent   {"conns":[ids]} (absent or empty: all open ones): they go
                                    silent: socket open, nothing sent or read from then on
  POST /__standin/realtime/refuse   {"count":N}: refuse the next N openings (HTTP 503 and
                                    closed at once, in turn)
  POST /__standin/realtime/config   any of {"ping_interval":SEC, "pong_timeout":SEC,
                                    "drop_on_client_ping":BOOL, "one_session_per_key":BOOL,
                                    "block_after":"N:WINDOW:BLOCK" or null}; answers the
                                    settings now in force
)";

[[noreturn]] void usage_error(const std::string& why) {
  std::cerr << "kelvaro_standins: " << why << "\n\n" << USAGE;
  std::exit(2);
}

unsigned short port_arg(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  const long p = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || p < 0 || p > 65535) usage_error(flag + ": not a port: " + v);
  return static_cast<unsigned short>(p);
}

double number_arg(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || d < 0) usage_error(flag + ": not a number: " + v);
  return d;
}

std::string address_arg(const std::string& flag, const std::string& v) {
  boost::system::error_code ec;
  net::ip::make_address(v, ec);
  if (ec) usage_error(flag + ": not an IP address: " + v);
  return v;
}

// "MIN:MAX" in seconds, 0 < MIN <= MAX.
std::pair<std::chrono::milliseconds, std::chrono::milliseconds> span_arg(const std::string& flag,
                                                                         const std::string& v) {
  const auto colon = v.find(':');
  if (colon == std::string::npos) usage_error(flag + ": not MIN:MAX: " + v);
  const auto ms = [](double sec) {
    return std::chrono::milliseconds(static_cast<long long>(sec * 1000));
  };
  const auto min = ms(number_arg(flag, v.substr(0, colon)));
  const auto max = ms(number_arg(flag, v.substr(colon + 1)));
  if (min.count() <= 0 || max < min) usage_error(flag + ": need 0 < MIN <= MAX: " + v);
  return {min, max};
}

// The demo app's credentials: random once, then the same for every run with this state folder,
// so that a program's cached approval key and the stand-in agree across runs.
std::pair<std::string, std::string> demo_credentials(const fs::path& state) {
  const fs::path file = state / "demo-credentials.json";
  std::ifstream in(file);
  if (in) {
    std::stringstream s;
    s << in.rdbuf();
    boost::system::error_code ec;
    const json::value v = json::parse(s.str(), ec);
    if (!ec && v.is_object() && v.as_object().contains("app_key") &&
        v.as_object().contains("app_secret")) {
      return {std::string(v.at("app_key").as_string()),
              std::string(v.at("app_secret").as_string())};
    }
  }
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Shaped like real app credentials: "PS" and 34 characters; a long base64-like secret.
  std::pair<std::string, std::string> c{"PS" + random_text(34, alnum),
                                        random_text(180, alnum + "+/")};
  write_file(file, json::serialize(json::object{{"app_key", c.first}, {"app_secret", c.second}}),
             true);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  cfg.web_root = KELVARO_STANDINS_WEB_DIR;
  std::set<std::string> services = {"web", "approval", "realtime"};
  unsigned short web_port = 0, approval_port = 9443, realtime_port = 0, admin_port = 0;
  std::string listen_address = LOOPBACK, admin_address = LOOPBACK;
  bool init_only = false;
  std::optional<std::string> app_key, app_secret, redeem_key, redeem_secret;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      return 0;
    } else if (a == "--state") {
      cfg.state_dir = value();
    } else if (a == "--services") {
      services.clear();
      std::stringstream list(value());
      for (std::string s; std::getline(list, s, ',');) {
        if (s != "web" && s != "approval" && s != "realtime") usage_error("unknown service " + s);
        services.insert(s);
      }
    } else if (a == "--web-port") {
      web_port = port_arg(a, value());
    } else if (a == "--approval-port") {
      approval_port = port_arg(a, value());
    } else if (a == "--realtime-port") {
      realtime_port = port_arg(a, value());
    } else if (a == "--admin-port") {
      admin_port = port_arg(a, value());
    } else if (a == "--listen") {
      listen_address = address_arg(a, value());
    } else if (a == "--admin-listen") {
      admin_address = address_arg(a, value());
    } else if (a == "--app-key") {
      app_key = value();
    } else if (a == "--app-secret") {
      app_secret = value();
    } else if (a == "--redeem-app-key") {
      redeem_key = value();
    } else if (a == "--redeem-app-secret") {
      redeem_secret = value();
    } else if (a == "--tick-rate") {
      cfg.tick_rate = number_arg(a, value());
    } else if (a == "--tick-bytes") {
      cfg.tick_bytes = static_cast<std::size_t>(number_arg(a, value()));
    } else if (a == "--tick-stamp") {
      cfg.tick_stamp = true;
    } else if (a == "--record-limit") {
      cfg.record_limit = static_cast<std::size_t>(number_arg(a, value()));
    } else if (a == "--ping-interval") {
      cfg.ping_interval_sec = number_arg(a, value());
    } else if (a == "--pong-timeout") {
      cfg.pong_timeout_sec = number_arg(a, value());
    } else if (a == "--drop-on-client-ping") {
      cfg.drop_on_client_ping = true;
    } else if (a == "--one-session-per-key") {
      const std::string v = value();
      if (v != "on" && v != "off") usage_error(a + ": on or off, not " + v);
      cfg.one_session_per_key = v == "on";
    } else if (a == "--block-after") {
      const std::string v = value();
      const auto rule = parse_block_rule(v);
      if (!rule) usage_error(a + ": not N:WINDOW:BLOCK (N >= 1, times > 0): " + v);
      cfg.block = *rule;
    } else if (a == "--drop-every") {
      std::tie(cfg.drop_min, cfg.drop_max) = span_arg(a, value());
    } else if (a == "--refuse-chance") {
      cfg.refuse_chance = number_arg(a, value());
      if (cfg.refuse_chance > 1) usage_error(a + ": not a chance between 0 and 1");
    } else if (a == "--ticket-ttl") {
      cfg.ticket_ttl_sec = static_cast<int>(number_arg(a, value()));
    } else if (a == "--seed") {
      cfg.seed = static_cast<std::uint64_t>(number_arg(a, value()));
    } else if (a == "--web-root") {
      cfg.web_root = value();
    } else if (a == "--init") {
      init_only = true;
    } else {
      usage_error("unknown option " + a);
    }
  }
  if (cfg.state_dir.empty()) usage_error("--state is required");

  // Whoever started the stand-ins (the demo script, a test) takes them along when it goes.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  try {
    fs::create_directories(cfg.state_dir);
    const CertFiles certs = ensure_certificates(cfg.state_dir);
    const auto [demo_key, demo_secret] = demo_credentials(cfg.state_dir);
    if (init_only) {
      std::cout << certs.ca_cert.string() << std::endl;
      return 0;
    }
    cfg.app_key = app_key.value_or(demo_key);
    cfg.app_secret = app_secret.value_or(demo_secret);
    cfg.redeem_app_key = redeem_key.value_or(cfg.app_key);
    cfg.redeem_app_secret = redeem_secret.value_or(cfg.app_secret);
    if (cfg.seed == 0) {
      cfg.seed =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }

    auto shared = std::make_shared<Shared>(cfg);
    net::io_context ioc(1);
    auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                     net::ssl::context::no_tlsv1_1);
    tls->use_certificate_chain_file(certs.server_cert.string());
    tls->use_private_key_file(certs.server_key.string(), net::ssl::context::pem);

    const fs::path ports_file = cfg.state_dir / "ports.json";
    std::error_code ec;
    fs::remove(ports_file, ec);

    json::object ports;
    if (services.count("web")) {
      ports["web"] = serve_http(ioc, listen_address, web_port, tls, web_handler(shared), "Apache");
    }
    if (services.count("approval")) {
      ports["approval"] = serve_http(ioc, listen_address, approval_port, tls,
                                     approval_handler(shared), "KIS-Gateway");
    }
    if (services.count("realtime")) {
      ports["realtime"] = serve_realtime(ioc, listen_address, realtime_port, shared);
    }
    ports["admin"] =
        serve_http(ioc, admin_address, admin_port, nullptr, admin_handler(shared), "standins");
    ports["ca"] = certs.ca_cert.string();
    ports["pid"] = static_cast<std::int64_t>(::getpid());

    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });

    const std::string line = json::serialize(ports);
    write_file(ports_file, line + "\n");
    std::cout << line << std::endl;
    ioc.run();
    release_realtime();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvaro_standins: " << e.what() << '\n';
    return 1;
  }
}
