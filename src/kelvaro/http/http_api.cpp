#include "kelvaro/http/http_api.hpp"

#include <charconv>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "kelvaro/approval/approval.hpp"
#include "kelvaro/approval/cache.hpp"
#include "kelvaro/approval/https_client.hpp"
#include "kelvaro/base/config.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/base/text.hpp"
#include "kelvaro/relay/kis_ws.hpp"

namespace kelvaro::http_api {
namespace json = boost::json;
namespace urls = boost::urls;

namespace {

// Redeeming a ticket waits for the web application's server at most this long.
constexpr std::chrono::seconds REDEEM_TIMEOUT_SEC{20};
// The connect route waits this long for the relay to publish a connection.
constexpr std::chrono::seconds CONNECT_WAIT_SEC{12};

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("kelvaro.http_api");
  return l;
}

using text::lower;

json::object ping_answer() { return json::object{{"ok", true}, {"desktop", true}}; }

json::object not_found_answer() { return json::object{{"success", false}, {"error", "not_found"}}; }

json::object failure_answer(std::string_view message) {
  return json::object{{"success", false}, {"issued", false}, {"message", message}};
}

std::runtime_error user_error(const std::string& message) { return std::runtime_error(message); }

}  // namespace

// ---- desktop state ------------------------------------------------------------------------------

DesktopState::DesktopState(std::string origin_in, std::shared_ptr<relay::KisWsClient> kis_in,
                           PushFn push_in, PushFn push_state_in)
    : origin(normalise_origin(origin_in)),
      kis(std::move(kis_in)),
      push(std::move(push_in)),
      push_state(std::move(push_state_in)),
      subscriptions(std::make_shared<subscriptions::Book>()) {
  kis->set_on_message([this](const std::string& text) { _on_kis(text); });
  // Without a page callback for it the state has nobody to tell.
  if (push_state)
    kis->set_on_state([this](const relay::RelayState& state) { _on_kis_state(state); });
  // The first connection after a start has nothing to restore: a connect follows a disconnect,
  // which forgot everything, or nothing at all.
  kis->set_on_open([this](std::uint64_t connection, const SendFn& send) {
    _key_needed = false;
    if (connection < 2) return;
    const std::vector<std::string> texts = subscriptions->texts();
    if (texts.empty()) return;
    // KIS checks the key of every subscribe: yesterday's would be refused after a day.
    const std::optional<std::string> key = _replay_key();
    if (!key) {
      _key_needed = true;
      logger()->warn("KIS 재연결: 유효한 접속키가 없어 구독 {}건을 다시 요청하지 않습니다",
                     texts.size());
      return;
    }
    std::size_t sent = 0;
    for (const std::string& text : texts) {
      if (send(subscriptions::with_approval_key(text, *key))) ++sent;
    }
    if (sent > 0) logger()->info("KIS 재연결: 구독 {}건 다시 요청", sent);
  });
}

void DesktopState::set_approval_key_source(ApprovalKeySource source) {
  std::lock_guard lock(_key_source_mu);
  _key_source = std::move(source);
}

std::optional<std::string> DesktopState::_replay_key() const {
  ApprovalKeySource source;
  {
    std::lock_guard lock(_key_source_mu);
    source = _key_source;
  }
  if (source) return source();
  try {
    if (auto record = cache::load_approval()) return record->approval_key;
  } catch (const std::exception& e) {
    logger()->warn("KIS 재연결: 접속키 캐시를 읽지 못했습니다: {}", log::printable(e.what()));
  }
  return std::nullopt;
}

void DesktopState::_on_kis(const std::string& text) const { push(text); }

void DesktopState::_on_kis_state(const relay::RelayState& state) const {
  if (state.connected && state.connection > 1) ++_reconnects;
  if (!push_state) return;
  json::object text{{"connected", state.connected},
                    {"reconnects", _reconnects.load()},
                    {"resubscribed", state.replayed}};
  if (state.connected && _key_needed) text["key_needed"] = true;
  if (!state.connected && !state.reason.empty()) text["reason"] = state.reason;
  if (!state.connected && state.retry_in) text["retry_in_ms"] = state.retry_in->count();
  push_state(json_text::write(text));
}

bool DesktopState::send_kis(const std::string& message) const {
  return subscriptions->send(message, [this](const std::string& text) { return kis->send(text); });
}

void DesktopState::disconnect_kis() const {
  kis->stop();
  subscriptions->forget_all();
}

AppKeys DesktopState::redeem_keys(const std::string& ticket) const {
  // "ajax/kelvaro_redeem.php" resolved against the origin, as RFC 3986 resolves references.
  std::string url;
  {
    auto base = urls::parse_uri(origin);
    auto ref = urls::parse_relative_ref("ajax/kelvaro_redeem.php");
    urls::url dest;
    if (!base || !ref || !urls::resolve(*base, *ref, dest)) {
      throw user_error("앱키 조회 주소를 만들 수 없습니다: " + origin);
    }
    url = std::string(dest.buffer());
  }

  const json::object request{{"ticket", ticket}};
  const approval::HttpResponse answer = approval::post(
      url, json_text::write(request),
      {{"Content-Type", CONTENT_TYPE_JSON}, {"Accept", "application/json"}}, REDEEM_TIMEOUT_SEC);

  const auto parsed = json_text::parse(json_text::repair_utf8(answer.body));
  if (!parsed) throw user_error("앱키 조회 실패 HTTP " + std::to_string(answer.status));
  if (!parsed->is_object()) {
    throw user_error("앱키 조회 응답이 JSON 객체가 아닙니다 HTTP " + std::to_string(answer.status));
  }
  const json::object& obj = parsed->get_object();
  if (json_text::is_blank(obj.if_contains("success"))) {
    std::string message = json_text::text_of(obj, "message");
    throw user_error(message.empty() ? "앱키를 가져오지 못했습니다." : message);
  }
  AppKeys keys{json_text::trim(json_text::text_of(obj, "app_key")),
               json_text::trim(json_text::text_of(obj, "app_secret"))};
  if (keys.app_key.empty() || keys.app_secret.empty()) {
    throw user_error("정보수정에서 한투 앱키를 등록해 주세요.");
  }
  return keys;
}

// ---- handler ------------------------------------------------------------------------------------

void Handler::log_message(const std::string& client_ip, const std::string& text) {
  // The request line and the server layer's texts quote what the peer sent.
  logger()->debug("{} - {}", client_ip, log::printable(text));
}

void Handler::_cors(std::string& out) const {
  if (_allow_origin) {
    out += "Access-Control-Allow-Origin: ";
    out += *_allow_origin;
    out += "\r\n";
  }
  out +=
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, X-Requested-With\r\n"
      "Access-Control-Max-Age: 600\r\n";
}

void Handler::_send(http::Exchange& ex, int status, std::string_view body,
                    std::string_view content_type) {
  if (logger()->should_log(spdlog::level::debug)) {
    log_message(ex.client_ip(),
                "\"" + ex.head().request_line + "\" " + std::to_string(status) + " -");
  }
  std::string out = ex.status_line(status, body.size());
  out.reserve(out.size() + 320 + body.size());
  _cors(out);
  out += "Content-Type: ";
  out += content_type;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nCache-Control: no-store\r\n\r\n";
  out += body;
  ex.write(out);
}

bool Handler::_origin_allowed(const http::Exchange& ex) {
  _allow_origin.reset();
  // Any local process can connect, and can write any Origin it likes: only the user's own
  // processes (its browser among them) get here at all (the server closes the others' at accept).
  const http::RequestHead& head = ex.head();
  // Only names of this machine may reach the server: a page whose own host name was rebound to
  // 127.0.0.1 sends its name as Host and no Origin on same-origin reads.
  bool host_ok = true;
  if (const std::string* host = head.find("Host"); host != nullptr) {
    host_ok = is_loopback_host(*host);
  }
  if (host_ok && !head.target.empty() && head.target.front() != '/') {
    if (auto abs = urls::parse_absolute_uri(head.target); abs && abs->has_authority()) {
      host_ok = is_loopback_host(abs->encoded_authority());
    }
  }
  if (host_ok) {
    const std::string* origin = head.find("Origin");
    if (origin == nullptr || origin->empty()) {
      _allow_origin = "*";
      return true;
    }
    if (same_origin(*origin, _state.origin)) {
      _allow_origin = *origin;
      return true;
    }
  }
  return false;
}

bool Handler::_check_origin(http::Exchange& ex) {
  if (_origin_allowed(ex)) return true;
  _send_json(ex, _json_bytes(json::object{{"success", false}, {"error", "forbidden"}}, 403));
  return false;
}

void Handler::send_layer_error(http::Exchange& ex, int status, std::string_view code) {
  if (!_origin_allowed(ex)) {
    http::RequestHandler::send_layer_error(ex, status, code);
    return;
  }
  _send_json(ex, _json_bytes(json::object{{"success", false}, {"error", code}}, status));
}

bool Handler::answers_at_once(const http::RequestHead& head) const {
  if (head.method == "OPTIONS") return true;
  return head.method == "GET" && request_path(head.target) != "/kis/status";
}

void Handler::do_OPTIONS(http::Exchange& ex) {
  if (!_check_origin(ex)) return;
  _send(ex, 204, {});
}

void Handler::do_GET(http::Exchange& ex) {
  if (!_check_origin(ex)) return;
  const std::string path = request_path(ex.head().target);
  if (path == "/kis/ping" || path == "/ping") {
    _send_json(ex, _json_bytes(ping_answer()));
  } else if (path == "/kis/status") {
    _send_json(ex, _json_bytes(approval::peek()));
  } else {
    _send_json(ex, _json_bytes(not_found_answer(), 404));
  }
}

void Handler::do_POST(http::Exchange& ex) {
  if (!_check_origin(ex)) return;
  const std::string path = request_path(ex.head().target);
  try {
    if (path == "/kis/issue") {
      _route_issue(ex);
    } else if (path == "/kis/connect") {
      _route_connect(ex);
    } else if (path == "/kis/disconnect") {
      _route_disconnect(ex);
    } else if (path == "/kis/send") {
      _route_send(ex);
    } else {
      _send_json(ex, _json_bytes(not_found_answer(), 404));
    }
  } catch (const http::BodyBudgetSpent&) {
    throw;  // the layer's own refusal (503), not a failure of the route
  } catch (const std::exception& e) {
    log::error_with_details(*logger(), spdlog::level::err, "local http", std::current_exception());
    // Once any part of an answer went out, a second one would corrupt the stream: close.
    if (ex.answered()) throw;
    _send_json(ex, _json_bytes(failure_answer(e.what()), 502));
  }
}

std::string Handler::_read_body(http::Exchange& ex) {
  const std::string* header = ex.head().find("Content-Length");
  if (header == nullptr) return {};
  std::string_view text = *header;
  auto is_blank_char = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_blank_char(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank_char(text.back())) text.remove_suffix(1);
  if (text.empty()) return {};
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A negative length means no body however many digits it has: only its sign matters.
  if (negative && !digits.empty() &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    return {};
  }
  long long length = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
      digits.front() == '+' || digits.front() == '-') {
    if (r.ec == std::errc::result_out_of_range) {
      throw std::length_error("Content-Length too large: " + std::string(text));
    }
    throw std::invalid_argument("invalid Content-Length: '" + std::string(text) + "'");
  }
  if (negative || length <= 0) return {};
  return ex.read_body(static_cast<std::size_t>(length));
}

json::object Handler::_read_json(http::Exchange& ex) {
  const std::string body = _read_body(ex);
  if (body.empty()) return {};
  auto parsed = json_text::parse(body);  // throws JsonTooDeep and JsonTooLarge into the catch-all
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->get_object());
}

// ---- routes -------------------------------------------------------------------------------------

void Handler::_route_issue(http::Exchange& ex) {
  const json::object body = _read_json(ex);
  const std::string ticket = json_text::trim(json_text::text_of(body, "ticket"));
  if (ticket.empty()) {
    _send_json(ex, _json_bytes(failure_answer("발급 티켓이 없습니다."), 400));
    return;
  }
  const AppKeys keys = _state.redeem_keys(ticket);
  _send_json(ex, _json_bytes(approval::issue_from_keys(keys.app_key, keys.app_secret)));
}

void Handler::_route_connect(http::Exchange& ex) {
  _state.kis->start();
  if (_state.kis->wait_connected(CONNECT_WAIT_SEC)) {
    _send_json(ex, _json_bytes(json::object{{"success", true}, {"connected", true}}));
  } else {
    _send_json(ex, _json_bytes(json::object{{"success", false},
                                            {"message", "한투 웹소켓 연결에 실패했습니다."}},
                               502));
  }
}

void Handler::_route_disconnect(http::Exchange& ex) {
  _state.disconnect_kis();
  _send_json(ex, _json_bytes(json::object{{"success", true}}));
}

void Handler::_route_send(http::Exchange& ex) {
  std::string message = _read_body(ex);
  if (!json_text::is_valid_utf8(message)) message = json_text::repair_utf8(message);
  const std::string* content_type = ex.head().find("Content-Type");
  if (content_type != nullptr && lower(*content_type).find("json") != std::string::npos) {
    // A payload envelope {"payload": ...} carries the message; anything else goes as sent. The
    // payload is re-written in one pass with its numbers as the page wrote them: no document is
    // built, so a large body costs little more than itself and the message.
    if (auto payload = json_text::member_message(message, "payload")) message = std::move(*payload);
  }
  const bool sent = _state.send_kis(message);
  _send_json(ex, _json_bytes(json::object{{"success", sent}}));
}

// ---- server -------------------------------------------------------------------------------------

std::unique_ptr<Handler> make_handler(const DesktopState& state) {
  return std::make_unique<Handler>(state);
}

std::shared_ptr<http::Server> start_local_http(const DesktopState& state) {
  const auto& s = config::settings();
  return start_local_http(state, s.LOCAL_HTTP_HOST, s.LOCAL_HTTP_PORT);
}

std::shared_ptr<http::Server> start_local_http(const DesktopState& state, const std::string& host,
                                               int port, http::ServerOptions options) {
  auto server = std::make_shared<http::Server>(
      host, port,
      [&state]() -> std::unique_ptr<http::RequestHandler> { return make_handler(state); }, options);
  std::thread([server] {
    os::name_this_thread("vumo-hantu-http");
    server->serve_forever();
  }).detach();
  logger()->info("local HTTP http://{}:{}", server->host(), server->port());
  return server;
}

}  // namespace kelvaro::http_api
