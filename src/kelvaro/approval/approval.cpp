#include "kelvaro/approval/approval.hpp"

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "kelvaro/approval/cache.hpp"
#include "kelvaro/approval/https_client.hpp"
#include "kelvaro/base/config.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"

namespace kelvaro::approval {
namespace json = boost::json;

namespace {

// How much of a failed answer a message quotes, in characters.
constexpr std::size_t PARSE_FAILURE_QUOTE_CHARS = 300;
constexpr std::size_t ISSUE_FAILURE_QUOTE_CHARS = 400;

constexpr std::string_view MASK = "***";
constexpr const char* CONTENT_TYPE_JSON = "application/json; charset=utf-8";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("kelvaro.approval");
  return l;
}

json::object no_key_status() {
  return json::object{{"success", true},
                      {"issued", false},
                      {"approval_key", ""},
                      {"expires_at", 0},
                      {"remaining_sec", 0}};
}

json::object key_status(bool cached, std::string_view key, std::int64_t expires_at,
                        std::int64_t remaining_sec) {
  return json::object{{"success", true},          {"issued", true},
                      {"cached", cached},         {"approval_key", key},
                      {"expires_at", expires_at}, {"remaining_sec", remaining_sec}};
}

// Failure messages are logged by the local server's catch-all and shown to the page, so no
// credential may ride along in the part of KIS's answer that they quote: neither a key that a
// failed answer still carries, nor the app key or secret that a service may echo back.
bool is_credential_member(std::string_view name) {
  return name == "approval_key" || name == "appkey" || name == "secretkey" || name == "app_key" ||
         name == "app_secret" || name == "appsecret";
}

void mask_members(json::value& v) {
  if (auto* obj = v.if_object()) {
    for (auto& member : *obj) {
      if (is_credential_member(member.key())) {
        const bool has_content = member.value().is_string()
                                     ? !json_text::trim(member.value().get_string()).empty()
                                     : !json_text::is_blank(&member.value());
        if (has_content) member.value() = json::string(MASK);
      } else {
        mask_members(member.value());
      }
    }
  } else if (auto* arr = v.if_array()) {
    for (auto& element : *arr) mask_members(element);
  }
}

void replace_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + MASK.size())) {
    text.replace(at, what.size(), MASK);
  }
}

std::string mask_secrets(std::string text, const std::vector<std::string_view>& secrets) {
  for (std::string_view secret : secrets) {
    replace_all(text, secret);
    // As it appears inside rendered JSON text.
    const std::string quoted = json_text::quote(secret);
    replace_all(text, std::string_view(quoted).substr(1, quoted.size() - 2));
  }
  return text;
}

[[noreturn]] void fail_parse(long status, const std::string& body,
                             const std::vector<std::string_view>& secrets, std::string cause) {
  try {
    throw std::runtime_error(std::move(cause));
  } catch (...) {
    throw ApprovalError("Approval 응답 파싱 실패 HTTP " + std::to_string(status) + ": " +
                        json_text::first_chars(mask_secrets(json_text::repair_utf8(body), secrets),
                                               PARSE_FAILURE_QUOTE_CHARS));
  }
}

json::object cached_status_for(const std::string& app_key) {
  const auto record = cache::load_approval_for(app_key);
  if (!record) return {};
  return key_status(true, record->approval_key, record->expires_at, record->remaining_sec);
}

json::object ask_kis(const std::string& app_key, const std::string& app_secret) {
  logger()->info("KIS Approval 요청 (local IP)");
  const config::Settings& settings = config::settings();
  const json::object request{
      {"grant_type", "client_credentials"}, {"appkey", app_key}, {"secretkey", app_secret}};
  const HttpResponse answer = post(
      settings.KIS_APPROVAL_URL, json_text::write(request),
      {{"Content-Type", CONTENT_TYPE_JSON}, {"Accept", "application/json"}}, APPROVAL_TIMEOUT_SEC);

  const std::vector<std::string_view> secrets{app_key, app_secret};
  std::optional<json::value> parsed;
  try {
    parsed = json_text::parse(answer.body);
  } catch (const json_text::JsonLimitExceeded& e) {
    fail_parse(answer.status, answer.body, secrets, e.what());
  }
  if (!parsed) {
    fail_parse(answer.status, answer.body, secrets,
               answer.body.empty() ? "empty answer" : "answer is not UTF-8 JSON text");
  }
  if (!parsed->is_object()) {
    throw ApprovalError("Approval 응답이 JSON 객체가 아닙니다 HTTP " +
                        std::to_string(answer.status));
  }

  std::string key = json_text::trim(json_text::text_of(parsed->get_object(), "approval_key"));
  if (answer.status < 200 || answer.status >= 300 || key.empty()) {
    mask_members(*parsed);
    throw ApprovalError("한투 approval_key 발급 실패 HTTP " + std::to_string(answer.status) + ": " +
                        json_text::first_chars(mask_secrets(json_text::write(*parsed), secrets),
                                               ISSUE_FAILURE_QUOTE_CHARS));
  }

  const std::int64_t expires_at = cache::now_sec() + settings.APPROVAL_TTL_SEC;
  cache::save_approval_for(app_key, key, expires_at);
  return key_status(false, key, expires_at, settings.APPROVAL_TTL_SEC);
}

// The issues under way, by the keys they ask with. A page that sends several issues at once
// (one per tab, or a retry while the first still waits) would otherwise have KIS asked once
// each; the first asks, the others wait for its answer, whatever it is.
struct FlightKey {
  std::string app_key;
  std::string app_secret;
  bool force = false;
  auto operator<=>(const FlightKey&) const = default;
};

struct Flights {
  std::mutex mutex;
  std::map<FlightKey, std::shared_future<json::object>> under_way;
};

Flights& flights() {
  static Flights f;
  return f;
}

}  // namespace

json::object peek() {
  const auto record = cache::load_approval();
  if (!record) return no_key_status();
  return key_status(true, record->approval_key, record->expires_at, record->remaining_sec);
}

json::object issue_from_keys(const std::string& app_key, const std::string& app_secret,
                             bool force) {
  if (!force) {
    json::object status = cached_status_for(app_key);
    if (!status.empty()) return status;
  }

  Flights& f = flights();
  const FlightKey id{app_key, app_secret, force};
  std::promise<json::object> answer;
  std::shared_future<json::object> earlier;
  {
    const std::lock_guard lock(f.mutex);
    const auto [at, first] = f.under_way.try_emplace(id, answer.get_future().share());
    if (!first) earlier = at->second;
  }
  if (earlier.valid()) {
    // The first one's key, saved by it; or its failure, which asking again would only repeat.
    json::object status = earlier.get();
    status["cached"] = true;
    return status;
  }

  // Off the table once the answer is out, however this ends.
  struct Landed {
    Flights& f;
    const FlightKey& id;
    ~Landed() {
      const std::lock_guard lock(f.mutex);
      f.under_way.erase(id);
    }
  } landed{f, id};
  try {
    // An issue that just landed saved its key between the look above and this one's take-off.
    json::object status = force ? json::object{} : cached_status_for(app_key);
    if (status.empty()) status = ask_kis(app_key, app_secret);
    answer.set_value(status);
    return status;
  } catch (...) {
    answer.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace kelvaro::approval
