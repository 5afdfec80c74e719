// Pushes into the real page of a WebKitGTK window, and the program's own memory.
//
//   window_push throughput [messages] [rounds]  push_kis of 200-byte texts from a background thread
//   as
//                                        fast as the shell takes them, beside the same number
//                                        of trivial scripts (the shell's own ceiling)
//   window_push sustained [seconds] [rate]  push_kis at a steady rate; the web process's
//                                        resident memory every 5 s
//   window_push rss-app | rss-bare       resident memory of this process after the page has
//                                        loaded, idle: the whole program (run) or a bare window
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/shell/app.hpp"
#include "kelvaro/shell/bridge.hpp"
#include "kelvaro/window/window.hpp"
#include "lib/figures.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/window_harness.hpp"
#include "support/window_page_server.hpp"

namespace app = kelvaro::app;
namespace window = kelvaro::window;
using kelvaro::testing::free_port;
using kelvaro::testing::page_html;
using kelvaro::testing::PageServer;
using namespace std::chrono_literals;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Resident memory of a process in MiB (VmRSS), 0 when it is gone.
double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Parent process id and short name of a process.
bool stat_of(pid_t pid, pid_t& parent, std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  rest >> state >> parent;
  return true;
}

// The web processes that this process started (directly or through the sandbox launcher).
std::vector<pid_t> web_processes() {
  std::map<pid_t, std::pair<pid_t, std::string>> all;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      pid_t parent = 0;
      std::string name;
      if (stat_of(pid, parent, name)) all[pid] = {parent, name};
    }
    closedir(d);
  }
  std::vector<pid_t> out;
  const pid_t self = getpid();
  for (const auto& [pid, info] : all) {
    if (info.second.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t up = info.first; up > 1;) {
      if (up == self) {
        out.push_back(pid);
        break;
      }
      auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.first;
    }
  }
  return out;
}

// Counts arrivals and their delays; reports once `expected` have arrived.
const char* const COUNTER_PAGE =
    "<h1>push benchmark</h1><script>"
    "var expected = 0, count = 0, first = 0, last = 0, delays = [];"
    "function arrived(sent) {"
    "  var now = performance.timeOrigin + performance.now();"
    "  if (count === 0) first = now;"
    "  last = now; delays.push(now - sent);"
    "  if (++count === expected) {"
    "    delays.sort(function (a, b) { return a - b; });"
    "    report('done', {count: count, first: first, last: last,"
    "                    p50: delays[Math.floor(count * 0.5)],"
    "                    p99: delays[Math.min(count - 1, Math.floor(count * 0.99))]});"
    "  }"
    "}"
    "function __reset(n) { expected = n; count = 0; delays = []; }"
    "window.__t = arrived;"
    "window.__VUMO_DESKTOP_ON_KIS__ = function (text) { arrived(parseFloat(text)); };"
    "report('loaded', {});"
    "</script>";

// A 200-byte text that starts with the time it was pushed, like a KIS real-time record.
std::string message(double sent) {
  char head[32];
  std::snprintf(head, sizeof head, "%.3f|", sent);
  std::string text = head;
  text += "0|H0STCNT0|001|005930^093015^71500^2^500^0.70^71420.15^71300^71600^71200^71500^71400^";
  while (text.size() < 200) text += "12^";
  text.resize(200);
  return text;
}

struct Figures {
  double rate = 0;  // messages per second
  double p50 = 0;   // delay from push to page callback, ms
  double p99 = 0;
  double web_us = 0;  // CPU time of the web process per message, µs
  double own_us = 0;  // CPU time of this process per message, µs
};

// CPU time (user + system) of a process so far, in µs.
double cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double web_cpu_us() {
  double total = 0;
  for (pid_t p : web_processes()) total += cpu_us(p);
  return total;
}

struct Bench {
  kelvaro::testing::TempDir dir;
  const kelvaro::config::Settings& settings = kelvaro::testing::install_window_settings(dir.path());
  PageServer site;
  app::WindowHolder holder;
  app::DesktopApi api;
  std::unique_ptr<window::Window> window;

  Bench() {
    site.page("/", page_html(COUNTER_PAGE));
    window::WindowProperties props = app::window_properties(site.url("/"), api);
    props.loopback_port = 0;
    window = window::create_window(props);
    holder.set(window.get());
    window->on_loaded([this] { app::on_loaded(holder); });
  }

  void drive(const std::function<void()>& driver) {
    window::GuiOptions o;
    o.user_agent = settings.USER_AGENT;
    kelvaro::testing::drive_window(*window, o, driver);
  }

  // Calls `push` `n` times from this thread, each handing one script to the window as fast as
  // it takes them, and waits until the page has counted them all.
  template <class Push>
  Figures run(int n, Push push) {
    const std::size_t before = site.reports("done").size();
    window->evaluate("__reset(" + std::to_string(n) + ")");  // runs before the first of them
    const double web0 = web_cpu_us();
    const double own0 = cpu_us(getpid());
    const double start = now_ms();
    for (int i = 0; i < n; ++i) push();
    const auto done = site.wait_reports("done", before + 1, 300s);
    if (done.size() <= before) {
      std::fprintf(stderr, "window_push: the page did not count every message\n");
      std::exit(1);
    }
    const auto& r = done.back();
    Figures f;
    f.rate = n / ((r.at("last").to_number<double>() - start) / 1000.0);
    f.p50 = r.at("p50").to_number<double>();
    f.p99 = r.at("p99").to_number<double>();
    f.web_us = (web_cpu_us() - web0) / n;
    f.own_us = (cpu_us(getpid()) - own0) / n;
    return f;
  }
};

Figures median(std::vector<Figures> all) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const auto& f : all) v.push_back(f.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Figures m;
  m.rate = mid(&Figures::rate);
  m.p50 = mid(&Figures::p50);
  m.p99 = mid(&Figures::p99);
  m.web_us = mid(&Figures::web_us);
  m.own_us = mid(&Figures::own_us);
  return m;
}

void print(const char* what, const Figures& f) {
  std::printf(
      "  %-26s %7.0f msg/s  p50 %6.1f ms  p99 %6.1f ms  CPU/msg: web %5.1f us, ours %5.1f us\n",
      what, f.rate, f.p50, f.p99, f.web_us, f.own_us);
}

int throughput(int n, int rounds) {
  Bench b;
  std::vector<Figures> ceilings, scripts, pushes;
  auto trivial = [&] {
    char script[48];
    std::snprintf(script, sizeof script, "__t(%.3f)", now_ms());
    b.window->evaluate(script);
  };
  auto push = [&] { app::push_kis(b.holder, message(now_ms())); };
  auto prebuilt = [&] { b.window->evaluate(app::push_script(message(now_ms()))); };
  b.drive([&] {
    b.site.wait_report("loaded");
    // Warm-up: the page's script engine and the shell's buffers.
    b.run(n / 10, push);
    b.run(n / 10, trivial);
    // Alternating rounds, so that a busy moment of the machine hits both alike.
    for (int r = 0; r < rounds; ++r) {
      ceilings.push_back(b.run(n, trivial));
      scripts.push_back(b.run(n, prebuilt));
      pushes.push_back(b.run(n, push));
    }
  });
  const Figures ceiling = median(ceilings);
  const Figures same = median(scripts);
  const Figures pushed = median(pushes);
  std::printf("push into the page: %d messages from one background thread, median of %d rounds\n",
              n, rounds);
  print("ceiling: trivial scripts", ceiling);
  print("the push scripts, prebuilt", same);
  print("push_kis: 200-byte texts", pushed);
  std::printf(
      "  push_kis/trivial %.2f (target >= 0.90); push_kis/prebuilt %.2f; "
      "%.0f msg/s (target >= 20000); p99 %.1f ms (target < 50)\n",
      pushed.rate / ceiling.rate, pushed.rate / same.rate, pushed.rate, pushed.p99);
  using kelvaro::bench::record_figure;
  record_figure("push_rate", pushed.rate, "msg/s", ceiling.rate,
                "ratio >= 0.9 (trivial scripts as baseline) and value >= 20000");
  record_figure("push_rate_prebuilt", pushed.rate, "msg/s", same.rate,
                "information: push_kis vs the same scripts built in advance");
  record_figure("push_p99_ms", pushed.p99, "ms", ceiling.p99, "value < 50");
  record_figure("push_p50_ms", pushed.p50, "ms", ceiling.p50, "information");
  record_figure("push_cpu_web_us", pushed.web_us, "us/msg", ceiling.web_us,
                "information: the web process's CPU per message vs trivial scripts");
  record_figure("push_cpu_own_us", pushed.own_us, "us/msg", ceiling.own_us,
                "information: our CPU per message vs trivial scripts");
  return 0;
}

int sustained(int seconds, int rate) {
  Bench b;
  std::vector<std::pair<int, double>> samples;
  std::vector<double> own;
  b.drive([&] {
    b.site.wait_report("loaded");
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    auto next_sample = start + 5s;
    const auto end = start + std::chrono::seconds(seconds);
    auto due = start;
    long sent = 0;
    while (std::chrono::steady_clock::now() < end) {
      due += period;
      std::this_thread::sleep_until(due);
      app::push_kis(b.holder, message(now_ms()));
      ++sent;
      if (std::chrono::steady_clock::now() >= next_sample) {
        double web = 0;
        for (pid_t p : web_processes()) web += rss_mib(p);
        const int at = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
        samples.emplace_back(at, web);
        own.push_back(rss_mib(getpid()));
        next_sample += 5s;
      }
    }
    std::printf("sustained push: %ld messages in %d s (%d msg/s)\n", sent, seconds, rate);
  });
  if (samples.empty()) return 1;
  double lo = samples.front().second, hi = lo;
  std::printf("  web process resident memory (MiB):");
  for (const auto& [at, mib] : samples) {
    std::printf(" %ds=%.0f", at, mib);
    lo = std::min(lo, mib);
    hi = std::max(hi, mib);
  }
  std::printf(
      "\n  web process: first %.0f MiB, last %.0f MiB, spread %.0f MiB (target: within 50)\n",
      samples.front().second, samples.back().second, hi - lo);
  kelvaro::bench::record_figure("push_sustained_web_spread_mib", hi - lo, "MiB", 50, "value < 50");
  std::printf("  this process (MiB):");
  for (double mib : own) std::printf(" %.0f", mib);
  std::printf(
      "\n  this process: first %.0f MiB, last %.0f MiB, spread %.0f MiB\n", own.front(), own.back(),
      *std::max_element(own.begin(), own.end()) - *std::min_element(own.begin(), own.end()));
  return 0;
}

// Idle memory of this process once the page has loaded: the whole program, or a bare window.
int resident(bool whole_program) {
  kelvaro::testing::TempDir dir;
  PageServer site;
  site.page("/", page_html(COUNTER_PAGE));
  const std::string appdata = dir.path().string();
  const std::string port = std::to_string(free_port());
  const std::string url = site.url("/");
  kelvaro::config::install(
      kelvaro::config::compute_settings([&](const char* name) -> std::optional<std::string> {
        const std::string n = name;
        if (n == "APPDATA" || n == "HOME") return appdata;
        if (n == "VUMO_HANTU_PORT") return port;
        if (n == "VUMO_V4_URL") return url;
        return std::nullopt;
      }));
  auto measure = [&](window::Window* window) {
    site.wait_report("loaded");
    std::this_thread::sleep_for(3s);
    std::printf("%.1f\n", rss_mib(getpid()));
    std::fflush(stdout);
    if (window == nullptr) std::_Exit(0);  // run() only returns when the window is closed
    window->close();
  };
  if (whole_program) {
    std::thread([&] { measure(nullptr); }).detach();
    kelvaro::run();
    return 0;
  }
  window::WindowProperties props;
  props.title = "bare";
  props.url = url;
  auto window = window::create_window(props);
  std::thread t([&] { measure(window.get()); });
  window::GuiOptions o;
  o.user_agent = kelvaro::config::settings().USER_AGENT;
  window::run_gui_loop(o);
  t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "throughput";
  if (mode == "throughput") {
    return throughput(argc > 2 ? std::atoi(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : 3);
  }
  if (mode == "sustained") {
    return sustained(argc > 2 ? std::atoi(argv[2]) : 60, argc > 3 ? std::atoi(argv[3]) : 5000);
  }
  if (mode == "rss-app") return resident(true);
  if (mode == "rss-bare") return resident(false);
  std::fprintf(stderr,
               "usage: window_push throughput [n] | sustained [s] [rate] | rss-app | rss-bare\n");
  return 2;
}
