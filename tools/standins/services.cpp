#include "services.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include <openssl/crypto.h>

#include <boost/json.hpp>

#include "realtime.hpp"

namespace kelvaro::standins {
namespace http = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* APPROVAL_PATH = "/oauth2/Approval";

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::optional<json::object> json_body(const Request& req) {
  boost::system::error_code ec;
  json::value v = json::parse(req.body(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* content_type_of(const fs::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

bool safe_file_name(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

Response serve_file(const Request& req, const fs::path& path) {
  std::string body = read_file(path);
  if (body.empty()) {
    return make_response(req, http::status::not_found, "text/html; charset=utf-8",
                         "<!doctype html><title>404</title><h1>Not Found</h1>");
  }
  return make_response(req, http::status::ok, content_type_of(path), std::move(body));
}

Response method_not_allowed(const Request& req) {
  return make_response(req, http::status::method_not_allowed, "text/plain", "Method Not Allowed\n");
}

Response bad_request(const Request& req, const std::string& why) {
  return json_response(req, http::status::bad_request, json::object{{"error", why}});
}

json::array to_json(const std::vector<int>& ids) {
  json::array a;
  for (int id : ids) a.emplace_back(id);
  return a;
}

// The "conns" of an admin request: absent or empty means every connection.
std::optional<std::vector<int>> connection_ids(const Request& req) {
  std::vector<int> ids;
  if (req.body().empty()) return ids;
  const auto body = json_body(req);
  if (!body) return std::nullopt;
  const auto* conns = body->if_contains("conns");
  if (conns == nullptr || conns->is_null()) return ids;
  if (!conns->is_array()) return std::nullopt;
  for (const auto& v : conns->as_array()) {
    if (!v.is_int64()) return std::nullopt;
    ids.push_back(static_cast<int>(v.as_int64()));
  }
  return ids;
}

// The members of POST /__standin/realtime/config into `cfg`; false (and why) when any is not
// what it should be, in which case nothing is to be applied.
bool apply_settings(const json::object& body, Config& cfg, std::string& problem) {
  const auto seconds = [&](const char* key, double& out) {
    const auto* v = body.if_contains(key);
    if (v == nullptr) return true;
    if (!v->is_number() || v->to_number<double>() < 0) {
      problem = std::string(key) + " must be a number of seconds >= 0";
      return false;
    }
    out = v->to_number<double>();
    return true;
  };
  const auto flag = [&](const char* key, bool& out) {
    const auto* v = body.if_contains(key);
    if (v == nullptr) return true;
    if (!v->is_bool()) {
      problem = std::string(key) + " must be true or false";
      return false;
    }
    out = v->as_bool();
    return true;
  };
  for (const auto& [key, v] : body) {
    if (key != "ping_interval" && key != "pong_timeout" && key != "drop_on_client_ping" &&
        key != "one_session_per_key" && key != "block_after") {
      problem = "unknown setting " + std::string(key);
      return false;
    }
  }
  if (!seconds("ping_interval", cfg.ping_interval_sec) ||
      !seconds("pong_timeout", cfg.pong_timeout_sec) ||
      !flag("drop_on_client_ping", cfg.drop_on_client_ping) ||
      !flag("one_session_per_key", cfg.one_session_per_key)) {
    return false;
  }
  if (const auto* v = body.if_contains("block_after")) {
    if (v->is_null()) {
      cfg.block = {};
    } else if (const auto rule =
                   v->is_string() ? parse_block_rule(std::string(v->as_string())) : std::nullopt) {
      cfg.block = *rule;
    } else {
      problem = "block_after must be \"N:WINDOW:BLOCK\" (N >= 1, times > 0) or null";
      return false;
    }
  }
  return true;
}

// The approval service's error object.
json::object kis_error(const char* code, const char* description) {
  return json::object{{"error_description", description}, {"error_code", code}};
}

std::string kst_datetime(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[24];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// The counters a shell script needs, one "name=value" a line (no JSON tool required).
std::string summary_text(const Shared& s) {
  std::ostringstream out;
  out << "approval_requests=" << s.approval.requests << '\n'
      << "approval_granted=" << s.approval.granted << '\n'
      << "approval_refused=" << s.approval.refused << '\n'
      << "tickets=" << s.web.tickets << '\n'
      << "redeemed=" << s.web.redeemed << '\n';
  std::size_t open = 0;
  for (const auto& r : s.realtime) open += r->open ? 1 : 0;
  out << "realtime_connections=" << s.realtime.size() << '\n' << "realtime_open=" << open << '\n';
  const json::object& p = s.page_report;
  auto num = [&](const char* k) -> std::int64_t {
    const auto* v = p.if_contains(k);
    return v != nullptr && v->is_number() ? v->to_number<std::int64_t>() : 0;
  };
  const json::object* ap = p.if_contains("approval") && p.at("approval").is_object()
                               ? &p.at("approval").as_object()
                               : nullptr;
  auto flag = [](const json::object* o, const char* k) {
    return o != nullptr && o->if_contains(k) && o->at(k).is_bool() && o->at(k).as_bool();
  };
  std::size_t symbols = 0;
  std::int64_t min_points = 0;
  if (const auto* sy = p.if_contains("symbols"); sy != nullptr && sy->is_object()) {
    symbols = sy->as_object().size();
    for (const auto& [code, v] : sy->as_object()) {
      std::int64_t pts = 0;
      if (v.is_object() && v.as_object().if_contains("points")) {
        pts = v.at("points").to_number<std::int64_t>();
      }
      min_points = (min_points == 0 || pts < min_points) ? pts : min_points;
    }
  }
  std::string last_error;
  if (const auto* e = p.if_contains("errors");
      e != nullptr && e->is_array() && !e->as_array().empty()) {
    const auto& last = e->as_array().back();
    if (last.is_string()) last_error = std::string(last.as_string());
  }
  for (char& c : last_error) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  char rate[32] = "0.0";
  if (const auto* r = p.if_contains("rate"); r != nullptr && r->is_number()) {
    std::snprintf(rate, sizeof rate, "%.1f", r->to_number<double>());
  }
  out << "page_reported=" << (p.empty() ? 0 : 1) << '\n'
      << "page_bridge=" << (flag(&p, "bridge") ? 1 : 0) << '\n'
      << "page_port=" << num("port") << '\n'
      << "page_key_issued=" << (flag(ap, "issued") ? 1 : 0) << '\n'
      << "page_key_cached=" << (flag(ap, "cached") ? 1 : 0) << '\n'
      << "page_messages=" << num("messages") << '\n'
      << "page_ticks=" << num("ticks") << '\n'
      << "page_pings=" << num("pings") << '\n'
      << "page_symbols=" << symbols << '\n'
      << "page_min_points=" << min_points << '\n'
      << "page_rate=" << rate << '\n'
      << "page_last_error=" << last_error << '\n';
  return out.str();
}

}  // namespace

void note(const char* service, const std::string& text) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%H:%M:%S", &tm);
  std::cerr << b << " standins/" << service << ": " << text << std::endl;
}

Handler web_handler(std::shared_ptr<Shared> shared) {
  return [shared](const Request& req) -> Response {
    Shared& s = *shared;
    const std::string path = target_path(req.target());

    if (path == "/" || path == "/index_main_v4.php") {
      if (req.method() != http::verb::get) return method_not_allowed(req);
      ++s.web.pages;
      return serve_file(req, s.cfg.web_root / "index.html");
    }
    if (path.rfind("/static/", 0) == 0) {
      const std::string name = path.substr(8);
      if (req.method() != http::verb::get || !safe_file_name(name)) {
        return make_response(req, http::status::not_found, "text/plain", "Not Found\n");
      }
      return serve_file(req, s.cfg.web_root / name);
    }
    if (path == "/ajax/kelvaro_ticket.php") {
      if (req.method() != http::verb::get && req.method() != http::verb::post) {
        return method_not_allowed(req);
      }
      const std::string ticket = s.new_ticket();
      note("web", "issue ticket handed out (valid " + std::to_string(s.cfg.ticket_ttl_sec) + " s)");
      return json_response(
          req, http::status::ok,
          json::object{
              {"success", true}, {"ticket", ticket}, {"expires_in", s.cfg.ticket_ttl_sec}});
    }
    if (path == "/ajax/kelvaro_redeem.php") {
      if (req.method() != http::verb::post) return method_not_allowed(req);
      const auto body = json_body(req);
      const std::string ticket = body ? trim(text_of(*body, "ticket")) : "";
      const char* refusal = nullptr;
      if (ticket.empty()) {
        refusal = "발급 티켓이 없습니다.";
      } else {
        switch (s.redeem_ticket(ticket)) {
          case Shared::Redeem::ok:
            break;
          case Shared::Redeem::unknown:
            refusal = "유효하지 않은 발급 티켓입니다.";
            break;
          case Shared::Redeem::used:
            refusal = "이미 사용된 발급 티켓입니다.";
            break;
          case Shared::Redeem::expired:
            refusal = "발급 티켓이 만료되었습니다. 다시 시도해 주세요.";
            break;
        }
      }
      if (refusal != nullptr) {
        ++s.web.redeem_refused;
        s.web.last_redeem_message = refusal;
        note("web", std::string("redeem refused: ") + refusal);
        return json_response(req, http::status::ok,
                             json::object{{"success", false}, {"message", refusal}});
      }
      ++s.web.redeemed;
      s.web.last_redeem_message.clear();
      note("web", "ticket redeemed for the user's app key");
      return json_response(req, http::status::ok,
                           json::object{{"success", true},
                                        {"app_key", s.cfg.redeem_app_key},
                                        {"app_secret", s.cfg.redeem_app_secret}});
    }

    // The demo page's own channel: its counters, and commands in drive mode.
    if (path == "/__standin/report" && req.method() == http::verb::post) {
      if (auto body = json_body(req)) s.page_report = std::move(*body);
      return json_response(req, http::status::ok, json::object{{"success", true}});
    }
    if (path == "/__standin/drive/next" && req.method() == http::verb::get) {
      for (auto& c : s.drive) {
        if (c.taken) continue;
        c.taken = true;
        return json_response(req, http::status::ok,
                             json::object{{"id", c.id}, {"command", c.command}});
      }
      return make_response(req, http::status::no_content, "text/plain", "");
    }
    if (path == "/__standin/drive/result" && req.method() == http::verb::post) {
      const auto body = json_body(req);
      if (body && body->contains("id") && body->at("id").is_int64()) {
        const auto id = body->at("id").as_int64();
        for (auto& c : s.drive) {
          if (c.id == id) c.result = body->contains("result") ? body->at("result") : json::value();
        }
      }
      return json_response(req, http::status::ok, json::object{{"success", true}});
    }
    return make_response(req, http::status::not_found, "text/html; charset=utf-8",
                         "<!doctype html><title>404</title><h1>Not Found</h1>");
  };
}

Handler approval_handler(std::shared_ptr<Shared> shared) {
  return [shared](const Request& req) -> Response {
    Shared& s = *shared;
    if (target_path(req.target()) != APPROVAL_PATH) {
      return json_response(req, http::status::not_found,
                           kis_error("EGW00003", "요청하신 URL이 존재하지 않습니다."));
    }
    if (req.method() != http::verb::post) {
      return json_response(req, http::status::method_not_allowed,
                           kis_error("EGW00004", "허용되지 않은 메소드입니다."));
    }
    ++s.approval.requests;
    const auto body = json_body(req);
    const std::string grant_type = body ? text_of(*body, "grant_type") : "";
    const std::string appkey = body ? text_of(*body, "appkey") : "";
    const std::string secretkey = body ? text_of(*body, "secretkey") : "";
    // Tests read back what was asked; the secret only as whether it matched.
    s.approval.last = json::object{{"content_type", std::string(req[http::field::content_type])},
                                   {"grant_type", grant_type},
                                   {"appkey", appkey},
                                   {"secretkey_present", !secretkey.empty()},
                                   {"secretkey_matches", same_secret(secretkey, s.cfg.app_secret)}};

    json::object error;
    if (!body) {
      error = kis_error("EGW00002", "요청 본문(JSON)이 올바르지 않습니다.");
    } else if (grant_type != "client_credentials") {
      error = kis_error("EGW00205", "grant_type이 유효하지 않습니다.");
    } else if (appkey != s.cfg.app_key) {
      error = kis_error("EGW00103", "유효하지 않은 AppKey입니다.");
    } else if (!same_secret(secretkey, s.cfg.app_secret)) {
      error = kis_error("EGW00105", "유효하지 않은 AppSecret입니다.");
    }
    if (!error.empty()) {
      ++s.approval.refused;
      note("approval", "403 " + std::string(error["error_code"].as_string()));
      return json_response(req, http::status::forbidden, error);
    }
    ++s.approval.granted;
    const std::string key = s.issue_approval_key(APPROVAL_KEY_TTL_SEC);
    note("approval", "200 approval key issued");
    return json_response(
        req, http::status::ok,
        json::object{{"approval_key", key},
                     {"approval_key_expired", kst_datetime(unix_now() + APPROVAL_KEY_TTL_SEC)},
                     {"expires_in", APPROVAL_KEY_TTL_SEC}});
  };
}

Handler admin_handler(std::shared_ptr<Shared> shared) {
  return [shared](const Request& req) -> Response {
    Shared& s = *shared;
    const std::string path = target_path(req.target());
    if (path == "/__standin/stats" && req.method() == http::verb::get) {
      return json_response(req, http::status::ok, s.stats());
    }
    if (path == "/__standin/summary" && req.method() == http::verb::get) {
      return make_response(req, http::status::ok, "text/plain; charset=utf-8", summary_text(s));
    }
    if (path == "/__standin/drive" && req.method() == http::verb::post) {
      auto body = json_body(req);
      if (!body || !body->contains("action")) {
        return json_response(req, http::status::bad_request,
                             json::object{{"error", "a JSON object with \"action\" is required"}});
      }
      DriveCommand c;
      c.id = s.next_drive_id++;
      c.command = std::move(*body);
      s.drive.push_back(std::move(c));
      return json_response(req, http::status::ok, json::object{{"id", s.drive.back().id}});
    }
    if (path == "/__standin/drive/result" && req.method() == http::verb::get) {
      const int id = std::atoi(query_param(req.target(), "id").c_str());
      for (const auto& c : s.drive) {
        if (c.id != id) continue;
        json::object out{{"id", id}, {"taken", c.taken}, {"done", c.result.has_value()}};
        if (c.result) out["result"] = *c.result;
        return json_response(req, http::status::ok, out);
      }
      return json_response(req, http::status::not_found,
                           json::object{{"error", "no such command"}});
    }
    if (path == "/__standin/realtime/log" && req.method() == http::verb::get) {
      const int id = std::atoi(query_param(req.target(), "conn").c_str());
      for (const auto& r : s.realtime) {
        if (r->id != id) continue;
        json::array sent, received;
        for (const auto& t : r->sent) sent.emplace_back(t);
        for (const auto& t : r->received) received.emplace_back(t);
        return json_response(req, http::status::ok,
                             json::object{{"id", id}, {"sent", sent}, {"received", received}});
      }
      return json_response(req, http::status::not_found,
                           json::object{{"error", "no such connection"}});
    }
    if (path == "/__standin/realtime/close" && req.method() == http::verb::post) {
      close_all_realtime(s);
      return json_response(req, http::status::ok, json::object{{"success", true}});
    }
    if ((path == "/__standin/realtime/silent" || path == "/__standin/realtime/drop") &&
        req.method() == http::verb::post) {
      const auto ids = connection_ids(req);
      if (!ids) return bad_request(req, "a JSON object whose \"conns\" (if any) lists ids");
      if (path == "/__standin/realtime/silent") {
        return json_response(req, http::status::ok,
                             json::object{{"silent", to_json(silence_realtime(s, *ids))}});
      }
      return json_response(req, http::status::ok,
                           json::object{{"dropped", to_json(drop_realtime(s, *ids))}});
    }
    if (path == "/__standin/realtime/refuse" && req.method() == http::verb::post) {
      const auto body = json_body(req);
      const auto* count = body ? body->if_contains("count") : nullptr;
      if (count == nullptr || !count->is_int64() || count->as_int64() < 0 ||
          count->as_int64() > 1000000) {
        return bad_request(req, "{\"count\": N} with N >= 0 is required");
      }
      s.refuse_next = static_cast<int>(count->as_int64());
      return json_response(req, http::status::ok, json::object{{"refuse_next", s.refuse_next}});
    }
    if (path == "/__standin/realtime/config" && req.method() == http::verb::post) {
      const auto body = json_body(req);
      if (!body) return bad_request(req, "a JSON object is required");
      std::string problem;
      Config next = s.cfg;
      if (!apply_settings(*body, next, problem)) return bad_request(req, problem);
      s.cfg = std::move(next);
      note("admin", "real-time settings " + json::serialize(realtime_settings(s.cfg)));
      return json_response(req, http::status::ok, realtime_settings(s.cfg));
    }
    return json_response(req, http::status::not_found, json::object{{"error", "not found"}});
  };
}

}  // namespace kelvaro::standins
