#include "shared.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <openssl/rand.h>

namespace kelvaro::standins {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* KEYS_FILE = "approval-keys.txt";
// Expired tickets are kept this much longer than their life, so that a late redeem hears
// "expired" rather than "unknown"; after that they are forgotten.
constexpr std::int64_t TICKET_MEMORY_SEC = 600;

json::array to_array(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

std::optional<Config::BlockRule> parse_block_rule(const std::string& text) {
  const auto a = text.find(':');
  const auto b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos) return std::nullopt;
  const auto number = [](const std::string& v, double& out) {
    char* end = nullptr;
    out = std::strtod(v.c_str(), &end);
    return !v.empty() && *end == '\0' && out > 0 && out < 1e9;
  };
  double n = 0;
  Config::BlockRule rule;
  if (!number(text.substr(0, a), n) || n != static_cast<int>(n) ||
      !number(text.substr(a + 1, b - a - 1), rule.window_sec) ||
      !number(text.substr(b + 1), rule.block_sec)) {
    return std::nullopt;
  }
  rule.openings = static_cast<int>(n);
  return rule;
}

json::object realtime_settings(const Config& cfg) {
  json::value block = nullptr;
  if (cfg.block.openings > 0) {
    block = json::object{{"openings", cfg.block.openings},
                         {"window_sec", cfg.block.window_sec},
                         {"block_sec", cfg.block.block_sec}};
  }
  return json::object{{"ping_interval", cfg.ping_interval_sec},
                      {"pong_timeout", cfg.pong_timeout_sec},
                      {"drop_on_client_ping", cfg.drop_on_client_ping},
                      {"one_session_per_key", cfg.one_session_per_key},
                      {"block_after", std::move(block)}};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string random_text(std::size_t n, const std::string& alphabet) {
  std::string out;
  out.reserve(n);
  // Rejection sampling keeps every letter equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  while (out.size() < n) {
    unsigned char b[64];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
    for (unsigned char c : b) {
      if (c >= limit) continue;
      out.push_back(alphabet[c % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string random_hex(std::size_t n) { return random_text(n, "0123456789abcdef"); }

std::string random_uuid() {
  std::string h = random_hex(32);
  h[12] = '4';  // version 4
  h[16] = "89ab"[static_cast<unsigned char>(h[16]) % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

void write_file(const fs::path& path, const std::string& text, bool secret) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    if (secret) ::chmod(tmp.c_str(), 0600);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) throw std::runtime_error("cannot rename " + tmp.string() + ": " + ec.message());
}

void RealtimeRecord::record_sent(const std::string& text) {
  ++sent_total;
  if (sent.size() < record_limit) sent.push_back(text);
}

void RealtimeRecord::record_received(const std::string& text) {
  if (received.size() < record_limit) received.push_back(text);
}

Shared::Shared(Config c) : cfg(std::move(c)), rng(cfg.seed) { load_keys(); }

// One key a line: "<key> <expiry> [<app>]"; keys from before apps were kept belong to the
// registered app.
void Shared::load_keys() {
  std::ifstream in(cfg.state_dir / KEYS_FILE);
  const auto now = unix_now();
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key, app;
    std::int64_t expires = 0;
    if (!(fields >> key >> expires) || expires <= now) continue;
    if (!(fields >> app)) app = cfg.app_key;
    approval_keys[key] = expires;
    approval_key_app[key] = app;
  }
}

void Shared::save_keys() const {
  std::ostringstream out;
  for (const auto& [key, expires] : approval_keys) {
    const auto app = approval_key_app.find(key);
    out << key << ' ' << expires;
    if (app != approval_key_app.end() && !app->second.empty()) out << ' ' << app->second;
    out << '\n';
  }
  write_file(cfg.state_dir / KEYS_FILE, out.str(), true);
}

std::string Shared::issue_approval_key(std::int64_t ttl_sec) {
  const auto now = unix_now();
  std::erase_if(approval_keys, [now](const auto& kv) { return kv.second <= now; });
  std::erase_if(approval_key_app,
                [this](const auto& kv) { return approval_keys.count(kv.first) == 0; });
  std::string key = random_uuid();
  approval_keys[key] = now + ttl_sec;
  approval_key_app[key] = cfg.app_key;
  save_keys();
  return key;
}

std::string Shared::app_of_key(const std::string& key) const {
  const auto it = approval_key_app.find(key);
  return it == approval_key_app.end() ? "" : it->second;
}

bool Shared::admit_opening(const std::string& who) {
  const Config::BlockRule& rule = cfg.block;
  if (rule.openings <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  const auto secs = [](double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
  };
  if (const auto b = blocked_until.find(who); b != blocked_until.end()) {
    if (now < b->second) {
      ++blocked;
      return false;
    }
    blocked_until.erase(b);
  }
  auto& times = openings[who];
  while (!times.empty() && now - times.front() >= secs(rule.window_sec)) times.pop_front();
  if (static_cast<int>(times.size()) >= rule.openings) {
    // The opening past the allowance is the first one refused; the count starts afresh after.
    times.clear();
    blocked_until[who] = now + secs(rule.block_sec);
    ++blocks;
    ++blocked;
    return false;
  }
  times.push_back(now);
  return true;
}

std::string Shared::check_approval_key(const std::string& key) const {
  const auto it = approval_keys.find(key);
  if (it == approval_keys.end()) return "NOT FOUND";
  if (it->second <= unix_now()) return "EXPIRED";
  return "";
}

std::string Shared::new_ticket() {
  const auto now = unix_now();
  std::erase_if(tickets,
                [now](const auto& kv) { return kv.second.expires_at + TICKET_MEMORY_SEC <= now; });
  std::string t = random_text(40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
  tickets[t] = Ticket{now + cfg.ticket_ttl_sec, false};
  ++web.tickets;
  return t;
}

Shared::Redeem Shared::redeem_ticket(const std::string& ticket) {
  const auto it = tickets.find(ticket);
  if (it == tickets.end()) return Redeem::unknown;
  if (it->second.used) return Redeem::used;
  if (it->second.expires_at <= unix_now()) return Redeem::expired;
  it->second.used = true;
  return Redeem::ok;
}

json::object Shared::stats() const {
  json::object out;
  out["approval"] = json::object{{"requests", approval.requests},
                                 {"granted", approval.granted},
                                 {"refused", approval.refused},
                                 {"last", approval.last},
                                 {"keys_valid", approval_keys.size()}};
  out["web"] = json::object{{"pages", web.pages},
                            {"tickets", web.tickets},
                            {"redeemed", web.redeemed},
                            {"redeem_refused", web.redeem_refused},
                            {"last_redeem_message", web.last_redeem_message}};
  json::array conns;
  std::size_t open = 0;
  std::size_t data = 0;
  for (const auto& r : realtime) {
    if (r->open) ++open;
    data += r->data_sent;
    conns.emplace_back(
        json::object{{"id", r->id},
                     {"opened_at", r->opened_at},
                     {"open", r->open},
                     {"end", r->end},
                     {"close_code", r->close_code},
                     {"sent", r->sent_total},
                     {"data_sent", r->data_sent},
                     {"pings_sent", r->pings_sent},
                     {"pong_frames", r->pong_frames},
                     {"pong_frames_heartbeat", r->pong_frames_heartbeat},
                     {"text_echoes", r->text_echoes},
                     {"client_pings", r->client_pings},
                     {"silent", r->silent},
                     {"received", r->received.size()},
                     {"refused", r->refused},
                     {"refusals", json::object{{"in_use", r->refusals.in_use},
                                               {"max_subscribe", r->refusals.max_subscribe},
                                               {"blocked", r->refusals.blocked}}},
                     {"first_seq", r->first_seq},
                     {"last_seq", r->last_seq},
                     {"data_written", r->data_written},
                     {"written_first_seq", r->written_first_seq},
                     {"written_last_seq", r->written_last_seq},
                     {"subscriptions", to_array(r->subscriptions)}});
  }
  out["realtime"] = json::object{{"connections_total", realtime.size()},
                                 {"last_seq", tick_seq},
                                 {"open", open},
                                 {"data_sent", data},
                                 {"drops", drops},
                                 {"openings_refused", openings_refused},
                                 {"blocks", blocks},
                                 {"blocked", blocked},
                                 {"settings", realtime_settings(cfg)},
                                 {"connections", std::move(conns)}};
  out["page"] = page_report;
  return out;
}

}  // namespace kelvaro::standins
