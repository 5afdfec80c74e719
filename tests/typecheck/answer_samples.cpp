// Writes what the program really gives a page as a TypeScript file, each piece typed with its
// declaration in docs/kelvaro-bridge.d.ts, for the type check to hold the declarations to:
// the bridge script and the push script as the window runs them, the script-callable object's
// ping answer, and the local server's answer to every route and refusal, taken over real
// sockets from the running server with stand-ins of the web application, the KIS approval
// service and the KIS real-time service. An object literal with a member its type lacks, or
// without one it requires, fails the check.
//
//   answer_samples <out.ts>    exit status 1 when an answer is not the one the case expects
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvaro/approval/https_client.hpp"
#include "kelvaro/base/json_text.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "kelvaro/shell/bridge.hpp"
#include "support/approval_env.hpp"
#include "support/https_test_server.hpp"
#include "support/raw_http.hpp"
#include "support/test_ca.hpp"
#include "support/ws_test_server.hpp"

namespace {

namespace api = kelvaro::http_api;
using kelvaro::testing::HttpsTestServer;
using kelvaro::testing::RawConnection;
using kelvaro::testing::RawResponse;
using kelvaro::testing::RecordedRequest;
using kelvaro::testing::ScriptedReply;
using kelvaro::testing::WsTestServer;
using namespace std::chrono_literals;

// One request to the local server and the declaration its answer must meet.
struct Case {
  const char* name;
  const char* type;  // in namespace VumoDesktop
  int status;
  std::string request;  // the raw request; "@ORIGIN@" stands for the app origin
};

std::string post(const std::string& path, const std::string& body = {}) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: @ORIGIN@\r\n";
  if (!body.empty()) {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: @ORIGIN@\r\n\r\n";
}

std::string with_origin(std::string request, const std::string& origin) {
  const std::string mark = "@ORIGIN@";
  for (auto at = request.find(mark); at != std::string::npos; at = request.find(mark)) {
    request.replace(at, mark.size(), origin);
  }
  return request;
}

RawResponse exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  c.send(request);
  return c.read_response(timeout);
}

// The stand-ins and a local server in front of them, as the program wires them.
class Desk {
 public:
  explicit Desk(const std::string& realtime_url)
      : _kis(std::make_shared<kelvaro::relay::KisWsClient>(realtime_url)),
        _state(_web.origin(), _kis, [](const std::string&) {}),
        _server(api::start_local_http(_state, "127.0.0.1", 0)) {
    // Every ticket but "used" redeems to the app's keys.
    _web.reply_with([](const RecordedRequest& r) {
      if (r.body.find("\"used\"") != std::string::npos) {
        return ScriptedReply{200, R"({"success": false, "message": "사용된 티켓입니다."})"};
      }
      return ScriptedReply{200, R"({"success": true, "app_key": "PS-key", "app_secret": "s"})"};
    });
    _approval.reply_with(ScriptedReply{200, R"({"approval_key": "approval-key-1"})"});
  }
  ~Desk() {
    _kis->stop();
    _server->shutdown();
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  RawResponse answer(const Case& c, std::chrono::milliseconds timeout = 20s) {
    return exchange(_server->port(), with_origin(c.request, _web.origin()), timeout);
  }

 private:
  HttpsTestServer _web{HttpsTestServer::Scheme::http};
  HttpsTestServer _approval{HttpsTestServer::Scheme::https};
  kelvaro::testing::ApprovalEnv _env{_approval.url("/oauth2/Approval")};
  std::shared_ptr<kelvaro::relay::KisWsClient> _kis;
  api::DesktopState _state;
  std::shared_ptr<kelvaro::http::Server> _server;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: answer_samples <out.ts>\n";
    return 2;
  }
  kelvaro::approval::set_client_options_for_testing(
      {kelvaro::testing::shared_test_ca().ca_file().string(), std::chrono::seconds(3)});

  std::string out =
      "// Written by answer_samples from the program's own scripts and answers.\n"
      "// The bridge script, as the window evaluates it in the page.\n"
      "function bridgeScript(): void {\n" +
      kelvaro::app::build_inject_js(17890) +
      "\n}\n"
      "// The push of one KIS message into the page.\n"
      "function pushScript(): void {\n" +
      kelvaro::app::push_script(R"({"header":{"tr_id":"PINGPONG"}})") +
      "\n}\n"
      "// What __VUMO_DESKTOP_API__.ping() resolves to.\n"
      "const apiPing: Awaited<ReturnType<VumoDesktop.Api[\"ping\"]>> = " +
      kelvaro::json_text::write(kelvaro::app::DesktopApi{}.ping()) + ";\n";

  // A relay endpoint that never completes the opening: the connect route's failure (after its
  // 12 s wait, which runs while the other cases do).
  WsTestServer stalled;
  stalled.set_mode(WsTestServer::Mode::stall);
  Desk stalled_desk(stalled.url());
  const Case connect_fails{"connectFailed", "ConnectAnswer", 502, post("/kis/connect")};
  auto connect_failure =
      std::async(std::launch::async, [&] { return stalled_desk.answer(connect_fails, 30s); });

  WsTestServer realtime;
  Desk desk(realtime.url());
  const std::string big(17 * 1024, 'a');
  const std::vector<Case> cases = {
      {"ping", "PingAnswer", 200, get("/kis/ping")},
      {"pingShort", "PingAnswer", 200, get("/ping")},
      {"statusNoKey", "StatusAnswer", 200, get("/kis/status")},
      {"issueNoTicket", "IssueAnswer", 400, post("/kis/issue", "{}")},
      {"issueFresh", "IssueAnswer", 200, post("/kis/issue", R"({"ticket": "t-1"})")},
      {"statusKey", "StatusAnswer", 200, get("/kis/status")},
      {"issueCached", "IssueAnswer", 200, post("/kis/issue", R"({"ticket": "t-2"})")},
      {"issueRefused", "IssueAnswer", 502, post("/kis/issue", R"({"ticket": "used"})")},
      {"connected", "ConnectAnswer", 200, post("/kis/connect")},
      {"sent", "SendAnswer", 200, post("/kis/send", R"({"payload": {"header": {}}})")},
      {"disconnected", "DisconnectAnswer", 200, post("/kis/disconnect")},
      {"notSent", "SendAnswer", 200, post("/kis/send", R"({"payload": "x"})")},
      {"notFound", "ErrorAnswer", 404, get("/kis/nowhere")},
      {"forbidden", "ErrorAnswer", 403,
       "GET /kis/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://elsewhere.example\r\n\r\n"},
      {"notImplemented", "ErrorAnswer", 501,
       "PUT /kis/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: @ORIGIN@\r\n\r\n"},
      {"tooLarge", "ErrorAnswer", 413,
       "POST /kis/send HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: @ORIGIN@\r\n"
       "Content-Length: 999999999\r\n\r\n"},
      {"headerTooLarge", "ErrorAnswer", 431,
       "GET /kis/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: @ORIGIN@\r\nX-Big: " + big +
           "\r\n\r\n"},
      {"badRequest", "ErrorAnswer", 400,
       "POST /kis/send HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: @ORIGIN@\r\n"
       "Content-Length: 1\r\nContent-Length: 2\r\n\r\nx"},
  };

  bool all_as_expected = true;
  auto add = [&](const Case& c, const RawResponse& r) {
    if (r.status != c.status) {
      std::cerr << c.name << ": HTTP " << r.status << ", expected " << c.status << ": " << r.body
                << "\n";
      all_as_expected = false;
    }
    out += "// HTTP " + std::to_string(r.status) + "\nconst " + c.name + ": VumoDesktop." + c.type +
           " = " + r.body + ";\n";
  };
  for (const Case& c : cases) {
    // The relay is open before anything is sent through it.
    if (std::string(c.name) == "sent" && !realtime.wait_opened(1, 5s)) {
      std::cerr << "the relay did not open\n";
      all_as_expected = false;
    }
    add(c, desk.answer(c));
  }
  add(connect_fails, connect_failure.get());

  // The connection state as the desktop state writes it for the page: a reconnect that sent
  // three subscriptions again. The relay never opens here; the state is handed in as it would
  // come from the relay's delivery thread.
  // Then the ends of a connection: heartbeats stopped (a pause follows), and the page's own
  // disconnect (none does).
  std::vector<std::string> state_texts;
  {
    auto kis = std::make_shared<kelvaro::relay::KisWsClient>(realtime.url());
    const api::DesktopState reporter(
        "http://127.0.0.1/", kis, [](const std::string&) {},
        [&](const std::string& text) { state_texts.push_back(text); });
    reporter._on_kis_state(kelvaro::relay::RelayState{true, 2, 3, {}, {}});
    reporter._on_kis_state(kelvaro::relay::RelayState{false, 2, 3, "heartbeat", 3000ms});
    reporter._on_kis_state(kelvaro::relay::RelayState{false, 2, 3, "stopped", {}});
  }
  out +=
      "// The push of a connection state, and the states themselves.\n"
      "function pushStateScript(): void {\n" +
      kelvaro::app::push_state_script(state_texts.front()) + "\n}\n";
  for (std::size_t i = 0; i < state_texts.size(); ++i) {
    out +=
        "const kisState" + std::to_string(i) + ": VumoDesktop.KisState = " + state_texts[i] + ";\n";
  }

  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  return all_as_expected ? 0 : 1;
}
