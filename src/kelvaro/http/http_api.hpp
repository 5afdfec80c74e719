// The local HTTP API: the desktop state that every request shares, the request handler with
// its answer conventions (origin check, CORS headers, JSON answers) and the route table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "kelvaro/base/types.hpp"
#include "kelvaro/http/http_server.hpp"
#include "kelvaro/relay/subscriptions.hpp"

namespace kelvaro::relay {
class KisWsClient;
struct RelayState;
}  // namespace kelvaro::relay

namespace kelvaro::http_api {

inline constexpr const char* CONTENT_TYPE_JSON = "application/json; charset=utf-8";

struct AppKeys {
  std::string app_key;
  std::string app_secret;
};

// Built once at start-up; afterwards only the subscription book and the reconnect count
// change, each guarded by itself. Registers _on_kis, _on_kis_state (when there is a push_state)
// and the relay's open hook with the relay client, so it must stay where it is for as long as
// the relay client runs.
//
// The relay's connection state goes to `push_state` (when given) as one JSON text per change,
// in order with the messages: {"connected": true|false, "reconnects": n, "resubscribed": k}.
// `reconnects` counts the connections that replaced a lost one since the program started (a
// connect after a disconnect is a new start, not a reconnect), so a page can tell any reconnect
// from the number alone, even one it did not see; `resubscribed` is how many subscribe requests
// went again on the latest connection (0 on a first connection). While not connected, `reason`
// says why the last connection ended or the last opening failed, and `retry_in_ms` when the
// next opening is due (absent once the page disconnected). Replays carry the newest valid
// approval key the program holds, as KIS checks the key of each subscribe; holding none, they
// are not sent and `key_needed` (true) asks the page to issue a key.
//
// Threading: request threads call send_kis() and disconnect_kis() any number at once; the
// relay worker runs the replay, the relay's delivery thread _on_kis and _on_kis_state.
class DesktopState {
 public:
  DesktopState(std::string origin, std::shared_ptr<relay::KisWsClient> kis, PushFn push,
               PushFn push_state = {});
  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;

  // The app origin with exactly one trailing "/".
  const std::string origin;
  const std::shared_ptr<relay::KisWsClient> kis;
  const PushFn push;
  const PushFn push_state;
  // The page's subscribe requests, sent again on every reconnect.
  const std::shared_ptr<subscriptions::Book> subscriptions;

  // The relay message callback: hands the text to the push function unchanged.
  void _on_kis(const std::string& text) const;
  // The relay state callback: the state text to push_state.
  void _on_kis_state(const relay::RelayState& state) const;

  // Sends a page message to KIS through the subscription book; whether it went out.
  bool send_kis(const std::string& message) const;
  // Stops the relay and forgets every subscription.
  void disconnect_kis() const;

  // Redeems an issue ticket at the app origin for the user's app key and app secret.
  AppKeys redeem_keys(const std::string& ticket) const;

  // Where replays take their approval key: the newest valid one, or nothing. The cache when not
  // set; tests set their own before the relay starts.
  using ApprovalKeySource = std::function<std::optional<std::string>()>;
  void set_approval_key_source(ApprovalKeySource source);

 private:
  std::optional<std::string> _replay_key() const;

  mutable std::mutex _key_source_mu;
  ApprovalKeySource _key_source;
  // Set by the replay of the latest connection: it held subscriptions back for want of a key.
  mutable std::atomic<bool> _key_needed{false};
  // Only the relay's delivery thread changes it (one at a time); atomic for readers elsewhere.
  mutable std::atomic<std::uint64_t> _reconnects{0};
};

// The app origin normalised to end in exactly one "/" ("" becomes "/").
std::string normalise_origin(std::string_view origin);

// The path of a request target: no query, no fragment; absolute-form targets give their path.
std::string request_path(std::string_view target);

// Whether `origin_header` names the same origin as `app_origin` (RFC 6454: scheme, host without
// regard to ASCII case, port with the scheme's default). Only http and https origins match.
bool same_origin(std::string_view origin_header, std::string_view app_origin);

// Whether a Host header names this machine's loopback server (127.0.0.1 or localhost, any
// port or none). Any other name may be a DNS-rebinding attack.
bool is_loopback_host(std::string_view host_header);

// The status and the UTF-8 JSON text of `payload`.
std::pair<int, std::string> _json_bytes(const boost::json::object& payload, int status = 200);

class Handler final : public http::RequestHandler {
 public:
  explicit Handler(const DesktopState& state) : _state(state) {}

  void log_message(const std::string& client_ip, const std::string& text) override;
  void do_OPTIONS(http::Exchange& ex) override;
  void do_GET(http::Exchange& ex) override;
  void do_POST(http::Exchange& ex) override;
  // Preflights and GETs other than /kis/status (which reads the cache file under its lock).
  bool answers_at_once(const http::RequestHead& head) const override;
  // The layer's own refusals (413, 431, 501, 503, conflicting framing): as JSON with the CORS
  // headers when the request passes the origin check, so that the page can read them; in the
  // layer's plain form otherwise.
  void send_layer_error(http::Exchange& ex, int status, std::string_view code) override;

  // Writes one whole answer: status line, Server, Date, the CORS headers, Content-Type,
  // Content-Length, Cache-Control, then the body, in one write.
  void _send(http::Exchange& ex, int status, std::string_view body,
             std::string_view content_type = CONTENT_TYPE_JSON);
  void _send_json(http::Exchange& ex, const std::pair<int, std::string>& answer) {
    _send(ex, answer.first, answer.second);
  }
  // The request body as a JSON object; empty when there is no usable body. Throws when the
  // Content-Length is no whole number or the JSON nests too deep.
  boost::json::object _read_json(http::Exchange& ex);
  // The request body by its first Content-Length (absent, empty, 0 or less: no body). Throws
  // when the Content-Length is no whole number.
  std::string _read_body(http::Exchange& ex);

 private:
  void _cors(std::string& out) const;
  // Whether the request may be served: a peer of this user, a loopback Host, no Origin or the
  // app origin's. Sets _allow_origin; writes nothing.
  bool _origin_allowed(const http::Exchange& ex);
  // Runs the origin check; false (and the 403 answer written) when the request is refused.
  bool _check_origin(http::Exchange& ex);

  // POST routes. Each writes exactly one answer or throws into the catch-all.
  void _route_issue(http::Exchange& ex);
  void _route_connect(http::Exchange& ex);
  void _route_disconnect(http::Exchange& ex);
  void _route_send(http::Exchange& ex);

  const DesktopState& _state;
  // Access-Control-Allow-Origin for the current request; nullopt on a refusal.
  std::optional<std::string> _allow_origin;
};

std::unique_ptr<Handler> make_handler(const DesktopState& state);

// Binds the local server on host:port, starts its accept loop on the thread "vumo-hantu-http"
// and logs "local HTTP http://host:port". Throws when the bind fails.
std::shared_ptr<http::Server> start_local_http(const DesktopState& state);
std::shared_ptr<http::Server> start_local_http(const DesktopState& state, const std::string& host,
                                               int port, http::ServerOptions options = {});

}  // namespace kelvaro::http_api
