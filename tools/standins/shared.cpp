#include "shared.hpp"

#include <sys/stat.h>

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

void Shared::load_keys() {
  std::ifstream in(cfg.state_dir / KEYS_FILE);
  std::string key;
  std::int64_t expires = 0;
  const auto now = unix_now();
  while (in >> key >> expires) {
    if (expires > now) approval_keys[key] = expires;
  }
}

void Shared::save_keys() const {
  std::ostringstream out;
  for (const auto& [key, expires] : approval_keys) out << key << ' ' << expires << '\n';
  write_file(cfg.state_dir / KEYS_FILE, out.str(), true);
}

std::string Shared::issue_approval_key(std::int64_t ttl_sec) {
  const auto now = unix_now();
  std::erase_if(approval_keys, [now](const auto& kv) { return kv.second <= now; });
  std::string key = random_uuid();
  approval_keys[key] = now + ttl_sec;
  save_keys();
  return key;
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
    conns.emplace_back(json::object{{"id", r->id},
                                    {"opened_at", r->opened_at},
                                    {"open", r->open},
                                    {"end", r->end},
                                    {"close_code", r->close_code},
                                    {"sent", r->sent_total},
                                    {"data_sent", r->data_sent},
                                    {"pings_sent", r->pings_sent},
                                    {"pongs_received", r->pongs_received},
                                    {"received", r->received.size()},
                                    {"refused", r->refused},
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
                                 {"connections", std::move(conns)}};
  out["page"] = page_report;
  return out;
}

}  // namespace kelvaro::standins
