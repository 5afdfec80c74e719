// The page bridge in a real WebKitGTK window: the bridge object that every loaded page gets,
// the push function into the page callback, the script-callable ping, the local server reached
// from a page served over https, and what is logged when an evaluation fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/http/http_api.hpp"
#include "kelvaro/relay/kis_ws.hpp"
#include "kelvaro/shell/bridge.hpp"
#include "kelvaro/window/window.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/relay_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/window_harness.hpp"
#include "support/window_page_server.hpp"
#include "support/ws_test_server.hpp"

namespace app = kelvaro::app;
namespace window = kelvaro::window;
namespace json = boost::json;
using kelvaro::testing::eventually;
using kelvaro::testing::page_html;
using kelvaro::testing::PageServer;
using namespace std::chrono_literals;

namespace {

std::string json_text_of(const json::value& v) { return kelvaro::json_text::write(v); }

// Reports the bridge object once the loaded event has put it there.
const char* const REPORT_BRIDGE =
    "<script>var t = setInterval(function () {"
    "  var b = window.__VUMO_DESKTOP__; if (!b) return; clearInterval(t);"
    "  report('bridge', {json: JSON.stringify(b), portType: typeof b.port,"
    "                    path: location.pathname});"
    "}, 10);</script>";

// One window as start-up makes it, over `holder`, with a counter of handled loaded events.
struct BridgeWindow {
  kelvaro::testing::TempDir dir;
  const kelvaro::config::Settings& settings = kelvaro::testing::install_window_settings(dir.path());
  app::WindowHolder holder;
  app::DesktopApi api;
  std::unique_ptr<window::Window> window;
  std::atomic<int> loads{0};

  explicit BridgeWindow(const std::string& url, int loopback_port = 0) {
    window::WindowProperties props = app::window_properties(url, api);
    if (loopback_port != 0) props.loopback_port = loopback_port;
    window = window::create_window(props);
    holder.set(window.get());
    window->on_loaded([this] {
      app::on_loaded(holder);
      ++loads;
    });
  }

  window::GuiOptions gui() const {
    window::GuiOptions o;
    o.user_agent = settings.USER_AGENT;
    return o;
  }

  void drive(const std::function<void()>& driver) {
    kelvaro::testing::drive_window(*window, gui(), driver);
  }

  // Runs `script` in the page after everything handed over before it; waits until it ran.
  void run_script(const std::string& script) {
    std::atomic<bool> done{false};
    window->evaluate(script + ";throw 'done';", [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
  }
};

const std::string BRIDGE_17890 = R"({"enabled":true,"port":17890,)"
                                 R"("issueUrl":"http://127.0.0.1:17890/kis/issue",)"
                                 R"("statusUrl":"http://127.0.0.1:17890/kis/status",)"
                                 R"("connectUrl":"http://127.0.0.1:17890/kis/connect",)"
                                 R"("sendUrl":"http://127.0.0.1:17890/kis/send",)"
                                 R"("disconnectUrl":"http://127.0.0.1:17890/kis/disconnect",)"
                                 R"("ticketUrl":"ajax/kelvaro_ticket.php"})";

TEST(WindowBridge, EveryLoadGetsTheBridgeObject) {
  PageServer site;
  site.page("/one", page_html(REPORT_BRIDGE));
  site.page("/two", page_html(REPORT_BRIDGE));
  BridgeWindow w(site.url("/one"));
  w.drive([&] {
    ASSERT_EQ(site.wait_reports("bridge", 1).size(), 1u);
    w.window->evaluate("location.href = '/two'");
    ASSERT_EQ(site.wait_reports("bridge", 2).size(), 2u);
    w.window->evaluate("location.reload()");
    ASSERT_EQ(site.wait_reports("bridge", 3).size(), 3u);
  });
  const auto reports = site.reports("bridge");
  ASSERT_EQ(reports.size(), 3u);
  const char* paths[] = {"/one", "/two", "/two"};  // first page, navigation, reload
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(kelvaro::json_text::text_of(reports[i], "json"), BRIDGE_17890) << i;
    EXPECT_EQ(kelvaro::json_text::text_of(reports[i], "portType"), "number") << i;
    EXPECT_EQ(kelvaro::json_text::text_of(reports[i], "path"), paths[i]) << i;
  }
  EXPECT_EQ(w.loads.load(), 3);
}

TEST(WindowBridge, AnEnabledObjectOfThePageIsKept) {
  struct Case {
    const char* defined;   // what the page puts there before it has loaded
    std::string expected;  // JSON of the object afterwards
  } cases[] = {
      {"{enabled: true, port: 1, mine: 'x'}", R"({"enabled":true,"port":1,"mine":"x"})"},
      {"{enabled: 'yes'}", R"({"enabled":"yes"})"},
      {"{enabled: false, port: 1}", BRIDGE_17890},
      {"{port: 5}", BRIDGE_17890},
      {"{enabled: 0}", BRIDGE_17890},
      {"null", BRIDGE_17890},
  };
  PageServer site;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    site.page("/case" + std::to_string(i),
              page_html(std::string("<script>window.__VUMO_DESKTOP__ = ") + cases[i].defined +
                        ";</script>"));
  }
  BridgeWindow w(site.url("/case0"));
  w.drive([&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      if (i > 0) w.window->evaluate("location.href = '/case" + std::to_string(i) + "'");
      ASSERT_TRUE(eventually([&] { return w.loads.load() >= static_cast<int>(i) + 1; }));
      // Queued behind the bridge script of this load.
      w.window->evaluate("report('after', {json: JSON.stringify(window.__VUMO_DESKTOP__)})");
      ASSERT_EQ(site.wait_reports("after", i + 1).size(), i + 1);
    }
  });
  const auto reports = site.reports("after");
  ASSERT_EQ(reports.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(kelvaro::json_text::text_of(reports[i], "json"), cases[i].expected)
        << cases[i].defined;
  }
}

TEST(WindowBridge, PushedTextsReachThePageCallbackUnchangedAndInOrder) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls.push_back('\x7f');
  std::string big;
  while (big.size() < 1024 * 1024) big += "가\"\\\n\u2028{\"tr\":1}/ ";
  const std::vector<std::string> texts = {
      R"(he said "hi")",
      R"(back\slash \" \\ \u0041)",
      "line\nbreak\r\nand\rreturn\ttab",
      controls,
      "\u2028 line and paragraph \u2029 separators",
      "삼성전자 체결가 ＋1,000원",
      "",
      "THROW",
      "after the callback threw",
      "</script><script>report('injected', {})</script>",
      R"({"header":{"tr_id":"H0STCNT0"},"body":{"output":[1,2]}})",
      "\xF0\x9F\x98\x80 four bytes",
      big,
      "last",
  };
  PageServer site;
  site.page(
      "/push",
      page_html(
          "<script>window.__got = [];"
          "window.__VUMO_DESKTOP_ON_KIS__ = function (t) {"
          "  __got.push(t); if (t === 'THROW') throw new Error('callback failed'); };</script>"));
  BridgeWindow w(site.url("/push"));
  w.drive([&] {
    ASSERT_TRUE(eventually([&] { return w.loads.load() >= 1; }));
    for (const auto& t : texts) app::push_kis(w.holder, t);
    w.window->evaluate("report('got', {texts: __got})");
    ASSERT_EQ(site.wait_reports("got").size(), 1u);
  });
  const json::object got = site.wait_report("got", 1s);
  ASSERT_TRUE(got.contains("texts"));
  const json::array& received = got.at("texts").as_array();
  ASSERT_EQ(received.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(received[i].is_string()) << i;
    EXPECT_EQ(std::string(received[i].get_string()), texts[i]) << "text " << i;
  }
  EXPECT_TRUE(site.reports("injected").empty());
}

// Texts whose JSON or script forms are easy to get wrong.
std::vector<std::string> awkward_texts() {
  return {"005930",
          "0",
          "-12.5e3",
          "true",
          "null",
          R"({"a": 1})",
          "[1, 2]",
          R"("quoted")",
          R"(back\slash \u0041 \" \\)",
          "\u2028 and \u2029",
          "\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E",
          "삼성전자 체결",
          "",
          std::string("nul\0inside", 10),
          "line\nbreak\ttab\r",
          "\x7f",
          "__proto__",
          "after"};
}

// A page that spoils its own globals with `sabotage` after keeping what its callback needs:
// the callback records what it receives, and __report() hands the record over.
std::string spoiled_page(const std::string& sabotage) {
  return page_html(
      "<script>(function () {"
      "  var stringify = JSON.stringify, send = window.fetch, got = '';"
      "  window.__VUMO_DESKTOP_ON_KIS__ = function (t) {"
      "    got += (got ? ',' : '') +"
      "        (typeof t === 'string' ? stringify(t) : '{\"type\": \"' + typeof t + '\"}');"
      "  };"
      "  window.__report = function () {"
      "    send('/report',"
      "         {method: 'POST', body: '{\"kind\": \"got\", \"texts\": [' + got + ']}'});"
      "  };"
      "})();</script><script>" +
      sabotage + "</script>");
}

// Whatever a page did to its globals, its callback receives exactly the pushed texts, as
// strings, in order, each once.
TEST(WindowBridge, PushesArriveExactlyWhateverThePageDidToItsGlobals) {
  struct Case {
    const char* what;
    const char* sabotage;
  } cases[] = {
      {"a JSON.parse that turns numeric strings into numbers",
       "var parse = JSON.parse;"
       "JSON.parse = function (text, reviver) { return parse(text, function (k, v) {"
       "  if (typeof v === 'string' && v !== '' && !isNaN(Number(v))) return Number(v);"
       "  return reviver ? reviver.call(this, k, v) : v; }); };"},
      {"a JSON.parse that throws",
       "JSON.parse = function () { throw new SyntaxError('not today'); };"},
      {"getters on window that throw",
       "['JSON', 'Array', 'Object', 'String', 'Reflect', 'CustomEvent', 'Promise', 'Map']"
       ".forEach(function (name) { Object.defineProperty(window, name, {get: function () {"
       "  throw new Error('no ' + name); }}); });"},
      {"replaced methods of Array, String and Function",
       "['slice', 'substring', 'substr', 'charAt', 'charCodeAt', 'split', 'replace', 'indexOf',"
       " 'concat', 'at', 'normalize', 'toString'].forEach(function (m) {"
       "  String.prototype[m] = function () { throw new Error('String ' + m); }; });"
       "['push', 'pop', 'shift', 'map', 'join', 'slice', 'splice', 'indexOf', 'concat', 'at',"
       " 'forEach'].forEach(function (m) {"
       "  Array.prototype[m] = function () { throw new Error('Array ' + m); }; });"
       "Function.prototype.call = Function.prototype.apply = Function.prototype.bind ="
       "  function () { throw new Error('no calls'); };"},
      {"getters and setters on the prototypes that throw",
       "function trap(o, k) { Object.defineProperty(o, k, {configurable: true,"
       "  get: function () { throw new Error('get ' + k); },"
       "  set: function () { throw new Error('set ' + k); }}); }"
       "for (var i = 0; i < 40; i++) { trap(Object.prototype, i); trap(Array.prototype, i); }"
       "['f', 't', 'o', 'length', 'detail', 'then'].forEach(function (k) {"
       "  trap(Object.prototype, k); });"},
      {"a Promise.prototype.then that never calls back",
       "Promise.prototype.then = function () { return this; };"},
      {"events taken away",
       "EventTarget.prototype.dispatchEvent = EventTarget.prototype.addEventListener ="
       "  function () { throw new Error('no events'); };"
       "window.CustomEvent = window.Event = function () { throw new Error('no events'); };"
       "Reflect.apply = function () { throw new Error('no apply'); };"
       "Object.getOwnPropertyDescriptor = function () { return {}; };"},
  };
  const std::vector<std::string> texts = awkward_texts();
  PageServer site;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    site.page("/case" + std::to_string(i), spoiled_page(cases[i].sabotage));
  }
  BridgeWindow w(site.url("/case0"));
  w.drive([&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      if (i > 0) w.window->evaluate("location.href = '/case" + std::to_string(i) + "'");
      ASSERT_TRUE(eventually([&] { return w.loads.load() >= static_cast<int>(i) + 1; }));
      for (const auto& t : texts) app::push_kis(w.holder, t);
      w.window->evaluate("__report()");
      if (site.wait_reports("got", i + 1, 10s).size() != i + 1) {
        ADD_FAILURE() << "no report from the page with " << cases[i].what;
        return;  // the reports of later pages would no longer match their cases
      }
    }
  });
  const auto reports = site.reports("got");
  EXPECT_EQ(reports.size(), std::size(cases));
  for (std::size_t i = 0; i < reports.size() && i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const json::array& received = reports[i].at("texts").as_array();
    if (received.size() != texts.size()) {
      ADD_FAILURE() << "received " << json_text_of(received);
      continue;
    }
    for (std::size_t k = 0; k < texts.size(); ++k) {
      EXPECT_EQ(received[k], json::value(json::string(texts[k]))) << "text " << k;
    }
  }
}

// The relay's connection state reaches a page that defines the state callback, in order with
// the messages, across a connection that KIS closes; a page without one gets the messages
// alone. Both pages have replaced JSON.parse and JSON.stringify, and still get the exact texts.
TEST(WindowBridge, RelayStateReachesThePageInOrderWithTheMessages) {
  const std::string subscribe =
      R"({"header":{"approval_key":"a","tr_type":"1"},"body":{"input":{"tr_id":"H0STCNT0","tr_key":"005930"}}})";
  const std::vector<std::string> before = {"0|H0STCNT0|001|005930^093015^71500",
                                           R"({"header":{"tr_id":"PINGPONG"}})", "\u2028 삼성"};
  const std::string after = "0|H0STCNT0|001|005930^093019^71600";
  const auto state = [](const char* connected, int reconnects, int resubscribed,
                        const std::string& ended = "") {
    return std::string("state {\"connected\": ") + connected +
           ", \"reconnects\": " + std::to_string(reconnects) +
           ", \"resubscribed\": " + std::to_string(resubscribed) + ended + "}";
  };
  const std::string closed = ", \"reason\": \"closed\", \"retry_in_ms\": 3000";
  const std::string stopped = ", \"reason\": \"stopped\"";
  struct Case {
    const char* what;
    bool defines_state;
    std::vector<std::string> expected;
  } cases[] = {
      {"a page with the state callback", true, {state("true", 0, 0)}},
      {"a page without it", false, {}},
  };
  for (Case& c : cases) {
    for (const auto& t : before) c.expected.push_back(t);
    if (c.defines_state) {
      c.expected.push_back(state("false", 0, 0, closed));
      c.expected.push_back(state("true", 1, 1));
    }
    c.expected.push_back(after);
    if (c.defines_state) c.expected.push_back(state("false", 1, 1, stopped));
  }
  PageServer site;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    site.page("/case" + std::to_string(i),
              page_html(std::string("<script>(function () {"
                                    "  var stringify = JSON.stringify, send = window.fetch;"
                                    "  var got = [];"
                                    "  window.__VUMO_DESKTOP_ON_KIS__ = function (t) {"
                                    "    got[got.length] = t; };") +
                        (cases[i].defines_state
                             ? "  window.__VUMO_DESKTOP_ON_KIS_STATE__ = function (t) {"
                               "    got[got.length] = 'state ' + t; };"
                             : "") +
                        "  window.__report = function () { send('/report', {method: 'POST',"
                        "    body: '{\"kind\": \"got\", \"texts\": ' + stringify(got) + '}'}); };"
                        "})();"
                        "JSON.parse = function () { throw new SyntaxError('not today'); };"
                        "JSON.stringify = function () { return '\"spoiled\"'; };</script>"));
  }
  BridgeWindow w(site.url("/case0"));
  w.drive([&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      if (i > 0) w.window->evaluate("location.href = '/case" + std::to_string(i) + "'");
      ASSERT_TRUE(eventually([&] { return w.loads.load() >= static_cast<int>(i) + 1; }));
      kelvaro::testing::WsTestServer kis_server;
      // Every connection counts as one that stayed up, so the pause the page is told is the
      // fixed first one.
      kelvaro::relay::RelayTiming timing;
      timing.stable_after = 0ms;
      auto kis = std::make_shared<kelvaro::relay::KisWsClient>(kis_server.url(), timing);
      std::atomic<std::size_t> pushed{0};
      kelvaro::http_api::DesktopState state(
          site.origin(), kis,
          [&](const std::string& t) {
            app::push_kis(w.holder, t);
            ++pushed;
          },
          [&](const std::string& t) {
            app::push_kis_state(w.holder, t);
            ++pushed;
          });
      state.set_approval_key_source([] { return std::optional<std::string>("a"); });
      kis->start();
      ASSERT_TRUE(kis->wait_connected(5s));
      ASSERT_TRUE(kis_server.wait_open_now(1, 5s));
      ASSERT_TRUE(state.send_kis(subscribe));
      for (const auto& t : before) ASSERT_TRUE(kis_server.send_text(t));
      ASSERT_TRUE(kis_server.close_session());
      ASSERT_TRUE(kis_server.wait_received(2, 10s));  // the subscription, then its replay
      ASSERT_TRUE(kis_server.wait_open_now(1, 5s));
      ASSERT_TRUE(kis_server.send_text(after));
      ASSERT_TRUE(eventually([&] { return pushed.load() >= 4 + before.size(); }));
      state.disconnect_kis();
      ASSERT_TRUE(eventually([&] { return pushed.load() >= 5 + before.size(); }));
      w.window->evaluate("__report()");  // behind every push handed over
      ASSERT_EQ(site.wait_reports("got", i + 1, 10s).size(), i + 1) << cases[i].what;
      ASSERT_TRUE(kelvaro::testing::wait_no_threads_named("kis-deliver", 20s));
    }
  });
  const auto reports = site.reports("got");
  ASSERT_EQ(reports.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> got;
    for (const auto& t : reports[i].at("texts").as_array()) got.emplace_back(t.as_string());
    EXPECT_EQ(got, cases[i].expected) << cases[i].what;
  }
}

// Once the window has left the app origin (a link, a redirect), the page there receives no
// pushes, even those handed over while the app's page was still showing; they are dropped with
// a DEBUG line.
TEST(WindowBridge, PushesReachOnlyPagesOfTheAppOrigin) {
  kelvaro::testing::LogCapture capture;
  auto app_logger = kelvaro::log::get("kelvaro.app");
  PageServer site;   // the app origin
  PageServer other;  // the same host on another port: another origin
  site.page("/app",
            page_html("<script>var got = [];"
                      "window.__VUMO_DESKTOP_ON_KIS__ = function (t) { got.push(t); };</script>"));
  // Each foreign page also claims the app's origin wherever a page can.
  const std::string foreign = page_html(
      "<script>try { Object.defineProperty(window, 'origin', {get: function () { return '" +
      site.origin() +
      "'; }}); } catch (e) {}"
      "try { self.origin = '" +
      site.origin() +
      "'; } catch (e) {}"
      "window.__VUMO_DESKTOP_ON_KIS__ = function (t) {"
      "  report('leak', {text: t, at: location.origin}); };</script>");
  other.page("/away", foreign);
  site.page("/foreign", foreign);  // reached as localhost: the same server, another origin
  const std::string by_name = "http://localhost:" + std::to_string(site.port()) + "/foreign";

  BridgeWindow w(site.url("/app"));
  std::atomic<bool> pushing{false};
  std::atomic<int> pushed{0};
  w.drive([&] {
    app_logger->set_level(spdlog::level::debug);
    ASSERT_TRUE(eventually([&] { return w.loads.load() >= 1; }));
    app::push_kis(w.holder, "at home");
    w.window->evaluate("report('home', {texts: got})");
    ASSERT_EQ(site.wait_reports("home", 1).size(), 1u);

    int loads = 1;
    for (const std::string& away : {other.url("/away"), by_name}) {
      w.window->evaluate("location.href = '" + away + "'");
      ASSERT_TRUE(eventually([&] { return w.loads.load() > loads; }));
      loads = w.loads.load();
      app::push_kis(w.holder, "not for " + away);
      w.run_script("");  // the push has been handled
    }

    // Pushes keep coming while the window goes back and forth between the app and elsewhere.
    pushing = true;
    std::thread pusher([&] {
      while (pushing) {
        app::push_kis(w.holder, "r" + std::to_string(pushed++));
        std::this_thread::sleep_for(1ms);
      }
    });
    bool navigated = true;
    for (int round = 0; round < 4 && navigated; ++round) {
      for (const std::string& to :
           {site.url("/app"), other.url("/away"), site.url("/app"), by_name}) {
        w.window->evaluate("location.href = '" + to + "'");
        navigated = eventually([&] { return w.loads.load() > loads; });
        if (!navigated) break;
        loads = w.loads.load();
        std::this_thread::sleep_for(20ms);
      }
    }
    EXPECT_TRUE(navigated);
    pushing = false;
    pusher.join();
    w.run_script("");
  });
  app_logger->set_level(spdlog::level::info);

  const json::object home = site.wait_report("home", 1s);
  EXPECT_EQ(json_text_of(home.at("texts")), R"(["at home"])");
  EXPECT_GT(pushed.load(), 100);
  for (const auto& leak : other.reports("leak")) ADD_FAILURE() << json_text_of(leak);
  for (const auto& leak : site.reports("leak")) ADD_FAILURE() << json_text_of(leak);
  int dropped = 0;
  for (const auto& line : capture.records_of("kelvaro.app")) {
    if (line.message.starts_with("push dropped")) {
      EXPECT_EQ(line.level, spdlog::level::debug);
      ++dropped;
    }
  }
  EXPECT_GE(dropped, 2);
}

// The app origin keeps the start URL's spelling (case, user information); the page of that URL
// still counts as the app's.
TEST(WindowBridge, PushesReachTheStartPageHoweverItsUrlIsWritten) {
  PageServer site;
  // Reported to an address without user information, which fetch would refuse.
  site.page("/app", page_html("<script>window.__VUMO_DESKTOP_ON_KIS__ = function (t) {"
                              "  fetch('" +
                              site.url("/report") +
                              "', {method: 'POST',"
                              "        body: JSON.stringify({kind: 'got', text: t, at: "
                              "location.origin})}); };</script>"));
  const std::string port = std::to_string(site.port());
  const std::string urls[] = {
      "HTTP://LOCALHOST:" + port + "/app",
      "http://user:secret@127.0.0.1:" + port + "/app?tab=a|b",
  };
  for (std::size_t i = 0; i < std::size(urls); ++i) {
    SCOPED_TRACE(urls[i]);
    BridgeWindow w(urls[i]);
    w.drive([&] {
      ASSERT_TRUE(eventually([&] { return w.loads.load() >= 1; }));
      app::push_kis(w.holder, "to " + urls[i]);
      EXPECT_EQ(site.wait_reports("got", i + 1, 10s).size(), i + 1);
    });
  }
}

// Frames inside the page, of its origin or another, cannot reach the script-callable object:
// neither through the engine's message handler nor through the events the top frame uses.
TEST(WindowBridge, OnlyTheTopFrameReachesTheScriptCallableObject) {
  PageServer site;
  PageServer other;
  const std::string frame = page_html(
      "<script>"
      "var h = window.webkit && window.webkit.messageHandlers &&"
      "    window.webkit.messageHandlers.kelvaroApi;"
      "var direct = h ? h.postMessage('ping').then(function (x) { return 'answered ' + x; },"
      "                                           function (e) { return 'refused'; })"
      "             : Promise.resolve('no handler');"
      "var viaEvent = new Promise(function (resolve) {"
      "  document.addEventListener('kelvaro-api-response', function (e) {"
      "    resolve('answered ' + e.detail); });"
      "  document.dispatchEvent(new CustomEvent('kelvaro-api-request',"
      "      {detail: JSON.stringify({id: 1, op: 'ping'})}));"
      "  setTimeout(function () { resolve('no answer'); }, 1000); });"
      "Promise.all([direct, viaEvent]).then(function (r) {"
      "  report('frame', {direct: r[0], viaEvent: r[1], api: typeof window.__VUMO_DESKTOP_API__,"
      "                   at: location.origin}); });"
      "</script>");
  site.page("/frame", frame);
  other.page("/frame", frame);
  site.page("/top", page_html("<iframe src=\"/frame\"></iframe>"
                              "<iframe src=\"" +
                              other.url("/frame") +
                              "\"></iframe>"
                              "<script>window.__VUMO_DESKTOP_API__.ping().then(function (r) {"
                              "  report('top', {answer: JSON.stringify(r)}); });</script>"));
  BridgeWindow w(site.url("/top"));
  w.drive([&] {
    ASSERT_EQ(site.wait_reports("top").size(), 1u);
    ASSERT_EQ(site.wait_reports("frame").size(), 1u);
    ASSERT_EQ(other.wait_reports("frame").size(), 1u);
  });
  EXPECT_EQ(kelvaro::json_text::text_of(site.wait_report("top", 1s), "answer"),
            R"({"ok":true,"desktop":true})");
  for (const auto& r : {site.wait_report("frame", 1s), other.wait_report("frame", 1s)}) {
    SCOPED_TRACE(kelvaro::json_text::text_of(r, "at"));
    EXPECT_EQ(kelvaro::json_text::text_of(r, "direct"), "no handler");
    EXPECT_EQ(kelvaro::json_text::text_of(r, "viaEvent"), "no answer");
    EXPECT_EQ(kelvaro::json_text::text_of(r, "api"), "undefined");
  }
}

TEST(WindowBridge, PingAnswersThroughTheScriptCallableObject) {
  PageServer site;
  site.page("/ping",
            page_html("<script>var api = window.__VUMO_DESKTOP_API__;"
                      "Promise.all([api.ping(), api.ping()]).then(function (r) {"
                      "  report('ping', {type: typeof api.ping, first: JSON.stringify(r[0]),"
                      "                  second: JSON.stringify(r[1])}); });</script>"));
  BridgeWindow w(site.url("/ping"));
  w.drive([&] { ASSERT_EQ(site.wait_reports("ping").size(), 1u); });
  const json::object r = site.wait_report("ping", 1s);
  EXPECT_EQ(kelvaro::json_text::text_of(r, "type"), "function");
  EXPECT_EQ(kelvaro::json_text::text_of(r, "first"), R"({"ok":true,"desktop":true})");
  EXPECT_EQ(kelvaro::json_text::text_of(r, "second"), R"({"ok":true,"desktop":true})");
}

TEST(WindowBridge, FailedEvaluationsAreLoggedAtDebugOnly) {
  kelvaro::testing::LogCapture capture;
  auto app_logger = kelvaro::log::get("kelvaro.app");
  PageServer site;
  // The bridge script's first look at the object throws.
  site.page("/hostile",
            page_html("<script>Object.defineProperty(window, '__VUMO_DESKTOP__',"
                      " {get: function () { throw new Error('no bridge here'); }});</script>"));
  BridgeWindow w(site.url("/hostile"));
  w.drive([&] {
    app_logger->set_level(spdlog::level::debug);
    ASSERT_TRUE(eventually([&] { return w.loads.load() >= 1; }));
    w.run_script("");  // the bridge script's evaluation has finished
    ASSERT_EQ(capture.records_of("kelvaro.app").size(), 1u);

    // At the program's INFO threshold the same failure shows nothing.
    app_logger->set_level(spdlog::level::info);
    w.window->evaluate("location.reload()");
    ASSERT_TRUE(eventually([&] { return w.loads.load() >= 2; }));
    w.run_script("");
  });
  const auto lines = capture.records_of("kelvaro.app");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_TRUE(lines[0].message.starts_with("inject failed\n")) << lines[0].message;
  EXPECT_NE(lines[0].message.find("no bridge here"), std::string::npos) << lines[0].message;

  // The window is closed: a push fails, is logged once at DEBUG, and its caller sees nothing.
  app_logger->set_level(spdlog::level::debug);
  EXPECT_NO_THROW(app::push_kis(w.holder, "too late"));
  app_logger->set_level(spdlog::level::info);
  const auto after = capture.records_of("kelvaro.app");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].level, spdlog::level::debug);
  EXPECT_TRUE(after[1].message.starts_with("push script evaluation failed\n")) << after[1].message;
}

// The page of the app origin, served over https, reaches the local server through the bridge's
// addresses; a page of another origin is refused by the server's own origin check.
TEST(WindowBridge, HttpsPageReachesTheLocalServerWithItsOrigin) {
  kelvaro::testing::LogCapture capture;
  PageServer app_site(PageServer::Scheme::https);
  PageServer foreign(PageServer::Scheme::https);
  window::trust_certificate_for_testing(kelvaro::testing::shared_test_ca().server_cert_pem(),
                                        "127.0.0.1");

  kelvaro::testing::TempDir dir;
  kelvaro::testing::install_window_settings(dir.path());
  auto kis = std::make_shared<kelvaro::relay::KisWsClient>("ws://127.0.0.1:9");  // never started
  kelvaro::http_api::DesktopState state(app_site.origin(), kis, [](const std::string&) {});
  auto server = kelvaro::http_api::start_local_http(state, "127.0.0.1", 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  const std::string probe =
      "<script>"
      "function viaXhr(method, url, body) { return new Promise(function (resolve) {"
      "  var x = new XMLHttpRequest(); x.open(method, url);"
      "  x.setRequestHeader('Content-Type', 'application/json');"
      "  x.onload = function () { resolve({status: x.status, text: x.responseText}); };"
      "  x.onerror = function () { resolve({status: x.status, error: 'error'}); };"
      "  x.send(body); }); }"
      "function viaFetch(method, url, body) {"
      "  return fetch(url, {method: method, body: body,"
      "                     headers: {'Content-Type': 'application/json'}})"
      "    .then(function (r) { return r.text().then(function (t) {"
      "      return {status: r.status, text: t, type: r.headers.get('content-type')}; }); },"
      "          function (e) { return {error: e.name + ': ' + e.message}; }); }"
      "var base = '" +
      base +
      "';"
      "Promise.all([viaFetch('GET', base + '/kis/ping'), viaXhr('GET', base + '/ping'),"
      "             viaFetch('POST', base + '/kis/issue', '{}'),"
      "             viaXhr('POST', base + '/kis/issue', '{\"ticket\": \"\"}')])"
      "  .then(function (r) { report('probe', {origin: location.origin, results: r}); });"
      "</script>";
  app_site.page("/app", page_html(probe));
  foreign.page("/other", page_html(probe));

  auto http_logger = kelvaro::log::get("kelvaro.http_api");
  http_logger->set_level(spdlog::level::debug);
  BridgeWindow w(app_site.url("/app"), server->port());
  w.drive([&] {
    ASSERT_EQ(app_site.wait_reports("probe").size(), 1u);
    w.window->evaluate("location.href = '" + foreign.url("/other") + "'");
    ASSERT_EQ(foreign.wait_reports("probe").size(), 1u);
  });
  http_logger->set_level(spdlog::level::info);
  server->shutdown();

  const json::object ours = app_site.wait_report("probe", 1s);
  ASSERT_TRUE(ours.contains("results"));
  const json::array& r = ours.at("results").as_array();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].at("status").as_int64(), 200);
  EXPECT_EQ(r[0].at("text").as_string(), R"({"ok": true, "desktop": true})");
  EXPECT_EQ(r[0].at("type").as_string(), "application/json; charset=utf-8");
  EXPECT_EQ(r[1].at("status").as_int64(), 200);
  EXPECT_EQ(r[1].at("text").as_string(), R"({"ok": true, "desktop": true})");
  const std::string no_ticket =
      R"({"success": false, "issued": false, "message": "발급 티켓이 없습니다."})";
  EXPECT_EQ(r[2].at("status").as_int64(), 400);
  EXPECT_EQ(r[2].at("text").as_string(), no_ticket);
  EXPECT_EQ(r[3].at("status").as_int64(), 400);
  EXPECT_EQ(r[3].at("text").as_string(), no_ticket);

  // Refused by the server (403, no Access-Control-Allow-Origin): the page sees what a browser
  // shows for a refused cross-origin request, a network error.
  const json::object theirs = foreign.wait_report("probe", 1s);
  ASSERT_TRUE(theirs.contains("results"));
  const json::array& f = theirs.at("results").as_array();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].at("error").as_string(), "TypeError: Load failed");
  EXPECT_EQ(f[1].at("status").as_int64(), 0);
  EXPECT_EQ(f[2].at("error").as_string(), "TypeError: Load failed");
  EXPECT_EQ(f[3].at("status").as_int64(), 0);
  int refused = 0;
  for (const auto& line : capture.records_of("kelvaro.http_api")) {
    if (line.message.find("\" 403 ") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 4);
}

}  // namespace
