// What the three stand-ins share inside the one process: their configuration, the approval keys
// the approval stand-in issued (which the real-time stand-in accepts), the web application's
// tickets, and the record of what each saw, which the admin port shows to tests.
//
// Every service runs on the one thread of the process's io_context, so none of this is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace kelvaro::standins {

// Keeps the record of one real-time connection bounded for stand-ins left running for hours;
// tests look at far fewer messages than this.
inline constexpr std::size_t MAX_RECORDED_MESSAGES = 20000;

struct Config {
  std::filesystem::path state_dir;
  std::filesystem::path web_root;
  // The app registered with the approval stand-in.
  std::string app_key;
  std::string app_secret;
  // What the web application's redeem endpoint hands out; normally the registered app, other
  // values give the wrong-credentials road.
  std::string redeem_app_key;
  std::string redeem_app_secret;
  int ticket_ttl_sec = 60;
  double tick_rate = 10.0;  // data messages per second per connection
  // 0: ticks carry the whole 46-field record. Otherwise every data message is exactly this many
  // bytes (when the record's first fields and the stamp fit): the price-table fields, a filler
  // field of zeros, then the stamp if any. Benchmarks use it for a fixed message size.
  std::size_t tick_bytes = 0;
  // Every data message ends in two more fields, "^<seq>^<mono_us>": a number counting the data
  // messages of the whole process from 1 (so a reader sees gaps and repeats across
  // reconnects), and the steady clock in microseconds when the message was queued for writing
  // (CLOCK_MONOTONIC on Linux, which a harness can share with a page).
  bool tick_stamp = false;
  // How many messages each way the record of one connection keeps for the admin port; long
  // runs at thousands of messages a second set it to 0.
  std::size_t record_limit = MAX_RECORDED_MESSAGES;
  double ping_interval_sec = 10;  // PINGPONG heartbeat
  // A connection whose heartbeat has gone unanswered this long (no pong frame, no text echo)
  // is dropped; zero: never.
  double pong_timeout_sec = 0;
  // The service cuts clients that send WebSocket pings of their own.
  bool drop_on_client_ping = false;
  // A subscribe while another open connection holds subscriptions made with a key of the same
  // app is refused ("ALREADY IN USE appkey").
  bool one_session_per_key = true;
  // More than `openings` openings within `window_sec` (per client address; per app on a
  // connection's first subscribe) refuse every further one for `block_sec`. Zero: no blocks.
  struct BlockRule {
    int openings = 0;
    double window_sec = 0;
    double block_sec = 0;
  } block;
  // Every real-time connection is dropped (closed without a close frame, once what it had
  // queued is written) after a time drawn uniformly from [drop_min, drop_max]; zero: never.
  std::chrono::milliseconds drop_min{0};
  std::chrono::milliseconds drop_max{0};
  // Once a connection has been dropped, every new opening is refused with this chance: either
  // the upgrade is answered with HTTP 503 or the TCP connection is closed at once.
  double refuse_chance = 0;
  std::uint64_t seed = 0;  // 0: seeded from the clock
};

struct Ticket {
  std::int64_t expires_at = 0;
  bool used = false;
};

// What one real-time connection did, kept after it ends.
struct RealtimeRecord {
  int id = 0;
  std::int64_t opened_at = 0;
  bool open = true;
  // "client_close" (close frame), "dropped" (no close frame), "server_close", "server_drop"
  // (--drop-every or the admin port), "pong_timeout", "client_ping", "blocked"
  std::string end;
  int close_code = 0;
  std::vector<std::string> sent;      // every text the stand-in sent, in order
  std::vector<std::string> received;  // every text the client sent, in order
  std::size_t sent_total = 0;
  std::size_t data_sent = 0;
  std::size_t pings_sent = 0;             // PINGPONG heartbeats
  std::size_t pong_frames = 0;            // WebSocket pongs from the client, whatever their payload
  std::size_t pong_frames_heartbeat = 0;  // ... of them, carrying a heartbeat's text unchanged
  std::size_t text_echoes = 0;            // texts whose header.tr_id is "PINGPONG"
  std::size_t client_pings = 0;           // WebSocket pings from the client
  bool silent = false;                    // gone silent on the admin port's word (still open)
  struct Refusals {
    std::size_t in_use = 0;
    std::size_t max_subscribe = 0;
    std::size_t blocked = 0;
  } refusals;
  std::string app;  // the app whose keys made the current subscriptions ("" while none)
  std::vector<std::string> subscriptions;  // "tr_id:tr_key", current
  std::size_t refused = 0;                 // requests refused for their approval key
  std::uint64_t first_seq = 0;             // stamped data messages queued: first and last number
  std::uint64_t last_seq = 0;
  // Data messages whose write completed (they are in the kernel's hands, so the client gets
  // them unless it goes away), and the first and last number among the stamped ones.
  std::size_t data_written = 0;
  std::uint64_t written_first_seq = 0;
  std::uint64_t written_last_seq = 0;
  std::size_t record_limit = MAX_RECORDED_MESSAGES;

  void record_sent(const std::string& text);
  void record_received(const std::string& text);
};

// A command for the demo page's drive mode, and its result once the page has posted it.
struct DriveCommand {
  int id = 0;
  boost::json::object command;
  bool taken = false;
  std::optional<boost::json::value> result;
};

struct Shared {
  Config cfg;

  // Approval keys issued and still valid: key -> expiry (Unix seconds), and the app each was
  // issued to. Kept in a file in the state folder, so a key a program cached in an earlier run
  // is still honoured.
  std::map<std::string, std::int64_t> approval_keys;
  std::map<std::string, std::string> approval_key_app;
  std::map<std::string, Ticket> tickets;

  struct ApprovalStats {
    int requests = 0;
    int granted = 0;
    int refused = 0;
    boost::json::object last;  // what the last request carried (the secret only as a match)
  } approval;
  struct WebStats {
    int pages = 0;
    int tickets = 0;
    int redeemed = 0;
    int redeem_refused = 0;
    std::string last_redeem_message;
  } web;
  std::vector<std::shared_ptr<RealtimeRecord>> realtime;
  std::uint64_t tick_seq = 0;        // the last number a stamped data message carried
  std::size_t drops = 0;             // connections the stand-in dropped (cfg.drop_min/max)
  std::size_t openings_refused = 0;  // openings refused after a drop (cfg.refuse_chance)
  int refuse_next = 0;               // openings still to refuse on the admin port's word
  std::size_t blocks = 0;            // times a loop block began (cfg.block)
  std::size_t blocked = 0;           // openings and subscribes refused while blocked
  // Recent openings and running blocks (steady clock), per "addr:<ip>" and "app:<key>".
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> openings;
  std::map<std::string, std::chrono::steady_clock::time_point> blocked_until;
  // Drop times and refusals, reproducible from cfg.seed.
  std::mt19937_64 rng;
  boost::json::object page_report;  // the demo page's own counters
  std::deque<DriveCommand> drive;
  int next_drive_id = 1;

  explicit Shared(Config c);

  // Approval keys.
  std::string issue_approval_key(std::int64_t ttl_sec);
  // The app a valid approval key was issued to ("" for an unknown key).
  std::string app_of_key(const std::string& key) const;
  // "" when the key is valid; otherwise the reason, for the refusal message.
  std::string check_approval_key(const std::string& key) const;

  // Tickets of the web application.
  std::string new_ticket();
  enum class Redeem { ok, unknown, used, expired };
  Redeem redeem_ticket(const std::string& ticket);

  // Counts one opening for `who` ("addr:..." or "app:..."): false when it is refused by the
  // loop block (cfg.block), which this opening may start.
  bool admit_opening(const std::string& who);

  boost::json::object stats() const;

 private:
  void load_keys();
  void save_keys() const;
};

// "N:WINDOW_SEC:BLOCK_SEC" with N >= 1 and both times > 0 (fractions allowed); nullopt when the
// text is not one.
std::optional<Config::BlockRule> parse_block_rule(const std::string& text);
// The switches tests flip on a running stand-in, as the admin port shows and takes them.
boost::json::object realtime_settings(const Config& cfg);

std::int64_t unix_now();
// Random text from `alphabet`, from the system's cryptographic generator.
std::string random_text(std::size_t n, const std::string& alphabet);
std::string random_hex(std::size_t n);
std::string random_uuid();
// Writes `text` to `path` whole, through a temporary file and a rename; `secret` files are
// readable by the owner only.
void write_file(const std::filesystem::path& path, const std::string& text, bool secret = false);

}  // namespace kelvaro::standins
