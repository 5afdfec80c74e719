// The helpers of the trading-day benchmark (bench/trading_day.sh); each mode is its own process.
//
//   window_trading_day serve PAGE CREDENTIALS
//       An http server on 127.0.0.1 (first line of output: its port) that serves the page file
//       PAGE at "/" (any query), the machine's monotonic clock in µs at GET /clock, the web
//       application's ticket and redeem routes (the redeem hands out "app_key" and "app_secret"
//       of the JSON file CREDENTIALS, so the program asks the approval stand-in for a key as it
//       does in use; read from a file, the secret stays out of the process list), and prints
//       every POST /report body as one line of output. Runs until it is signalled.
//   window_trading_day bare URL
//       A bare window of the same engine on URL: no bridge, no local server, no relay.
//   window_trading_day exec STAMP COMMAND [ARGS...]
//       Writes the monotonic clock in µs to the file STAMP, then becomes COMMAND (same process),
//       so the start-up time counts from the moment the command is executed.
//
// Threading: `serve` answers on the page server's own thread and prints under a lock; `bare`
// runs the window's GUI loop on the main thread.
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/window/window.hpp"
#include "support/temp_dir.hpp"
#include "support/window_page_server.hpp"

namespace window = kelvaro::window;
using kelvaro::testing::PageReply;
using kelvaro::testing::PageRequest;
using kelvaro::testing::PageServer;

namespace {

// CLOCK_MONOTONIC in µs: the clock of the stand-in's tick stamps (its steady_clock).
long long mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

PageReply json_reply(const boost::json::object& o) {
  PageReply r;
  r.content_type = "application/json";
  r.body = kelvaro::json_text::write(o);
  // The page reads the clock many times; a cached answer would be a stale time.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int serve(const std::string& page_file, const std::string& credentials_file) {
  const auto html = read_file(page_file);
  const auto credentials = read_file(credentials_file);
  const auto parsed = credentials ? kelvaro::json_text::parse(*credentials) : std::nullopt;
  if (!html || !parsed || !parsed->is_object()) {
    std::fprintf(stderr, "window_trading_day: cannot read %s or %s\n", page_file.c_str(),
                 credentials_file.c_str());
    return 1;
  }
  const std::string app_key = kelvaro::json_text::text_of(parsed->get_object(), "app_key");
  const std::string app_secret = kelvaro::json_text::text_of(parsed->get_object(), "app_secret");

  // Blocked before the server's threads start, so that they inherit it and the stop signal
  // reaches sigwait below: the server then closes in order.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  PageServer site;
  site.page("/", *html);
  std::mutex out;
  site.handle([&](const PageRequest& req) -> std::optional<PageReply> {
    if (req.path == "/clock") {
      return json_reply({{"mono_us", mono_us()}});
    }
    if (req.path == "/ajax/kelvaro_ticket.php") {
      return json_reply({{"success", true}, {"ticket", "bench-ticket"}, {"expires_in", 60}});
    }
    if (req.path == "/ajax/kelvaro_redeem.php") {
      return json_reply({{"success", true}, {"app_key", app_key}, {"app_secret", app_secret}});
    }
    if (req.path == "/report" && req.method == "POST") {
      std::string line = req.body;
      for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      std::lock_guard lock(out);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      return json_reply({{"success", true}});
    }
    return std::nullopt;
  });
  std::printf("%d\n", site.port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

int bare(const std::string& url) {
  kelvaro::testing::TempDir dir;
  const std::string appdata = dir.path().string();
  kelvaro::config::install(
      kelvaro::config::compute_settings([&](const char* name) -> std::optional<std::string> {
        const std::string n = name;
        if (n == "APPDATA" || n == "HOME") return appdata;
        if (n == "VUMO_V4_URL") return url;
        return std::nullopt;
      }));
  window::WindowProperties props;
  props.title = "bare";
  props.url = url;
  auto window = window::create_window(props);
  window::GuiOptions o;
  o.user_agent = kelvaro::config::settings().USER_AGENT;
  window::run_gui_loop(o);
  return 0;
}

int stamp_and_exec(const std::string& stamp, char** command) {
  if (std::FILE* f = std::fopen(stamp.c_str(), "w")) {
    std::fprintf(f, "%lld\n", mono_us());
    std::fclose(f);
  }
  execvp(command[0], command);
  std::perror("window_trading_day: exec");
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "bare" && argc == 3) return bare(argv[2]);
  if (mode == "exec" && argc >= 4) return stamp_and_exec(argv[2], argv + 3);
  std::fprintf(stderr,
               "usage: window_trading_day serve PAGE CREDENTIALS | bare URL |"
               " exec STAMP COMMAND [ARGS...]\n");
  return 2;
}
