// The loopback route of the window shell: pages loaded over https reach the local server's
// port with fetch and XMLHttpRequest through the shell, which sends the page's real origin;
// pages loaded over http use the network themselves. A recording server stands in for the
// local server here, so the test sees exactly what arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <boost/json/array.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/window/window.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/window_harness.hpp"
#include "support/window_page_server.hpp"

namespace window = kelvaro::window;
namespace json = boost::json;
using kelvaro::json_text::text_of;
using kelvaro::testing::page_html;
using kelvaro::testing::PageReply;
using kelvaro::testing::PageRequest;
using kelvaro::testing::PageServer;
using namespace std::chrono_literals;

namespace {

// The elements of a JSON array, joined with commas.
std::string json_text_of_array(const json::value& v) {
  std::string out;
  for (const auto& e : v.as_array()) {
    if (!out.empty()) out += ',';
    out += e.is_string() ? std::string(e.get_string()) : kelvaro::json_text::write(e);
  }
  return out;
}

// Opens `url` in a window whose loopback route leads to `loopback_port`, and runs `driver` with
// it on a thread of its own; the window closes when the driver returns.
void run_window(const kelvaro::config::Settings& settings, const std::string& url,
                int loopback_port, const std::function<void(window::Window&)>& driver) {
  window::WindowProperties props;
  props.title = "loopback test";
  props.url = url;
  props.loopback_port = loopback_port;
  auto window = window::create_window(props);
  window::GuiOptions gui;
  gui.user_agent = settings.USER_AGENT;
  kelvaro::testing::drive_window(*window, gui, [&] { driver(*window); });
}

// Answers /echo as a local server would, with the Access-Control-Allow-Origin that the query
// asks for: the received Origin (default), "*" (acao=star) or none (acao=none).
void serve_echo(PageServer& recorder) {
  recorder.handle([](const PageRequest& req) -> std::optional<PageReply> {
    if (req.path == "/slow") std::this_thread::sleep_for(1500ms);
    if (req.path != "/echo" && req.path != "/slow") return std::nullopt;
    PageReply reply;
    reply.status = 201;
    reply.content_type = "application/json; charset=utf-8";
    if (req.target.find("binary") != std::string::npos) {
      reply.content_type = "application/octet-stream";
      reply.body = std::string("\x00\xff\x01\x80", 4);
    } else {
      reply.body = R"({"answer": "응답"})";
    }
    if (req.target.find("acao=star") != std::string::npos) {
      reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    } else if (req.target.find("acao=none") == std::string::npos) {
      reply.headers.emplace_back("Access-Control-Allow-Origin", req.header("Origin").value_or(""));
    }
    reply.headers.emplace_back("Access-Control-Expose-Headers", "X-Exposed");
    reply.headers.emplace_back("X-Exposed", "shown");
    reply.headers.emplace_back("X-Hidden", "kept back");
    return reply;
  });
}

const char* const HELPERS =
    "<script>"
    "function viaFetch(url, init) {"
    "  return fetch(url, init).then(function (r) { return r.text().then(function (t) {"
    "    return {status: r.status, statusText: r.statusText, text: t,"
    "            type: r.headers.get('content-type'), exposed: r.headers.get('x-exposed'),"
    "            hidden: r.headers.get('x-hidden')}; }); },"
    "    function (e) { return {error: e.name + ': ' + e.message}; }); }"
    "function viaXhr(method, url, body, headers) { return new Promise(function (resolve) {"
    "  var x = new XMLHttpRequest(), states = [], events = [];"
    "  x.onreadystatechange = function () { states.push(x.readyState); };"
    "  ['loadstart', 'progress', 'load', 'error', 'loadend'].forEach(function (type) {"
    "    x.addEventListener(type, function () { events.push(type); }); });"
    "  x.open(method, url);"
    "  for (var k in (headers || {})) x.setRequestHeader(k, headers[k]);"
    "  x.onloadend = function () { resolve({status: x.status, text: x.responseText,"
    "    exposed: x.getResponseHeader('X-Exposed'), hidden: x.getResponseHeader('X-Hidden'),"
    "    all: x.getAllResponseHeaders(), states: states, events: events}); };"
    "  x.send(body); }); }"
    "</script>";

TEST(WindowLoopback, HttpsPagesReachTheLocalPortWithTheirOrigin) {
  kelvaro::testing::TempDir dir;
  const auto& settings = kelvaro::testing::install_window_settings(dir.path());
  PageServer site(PageServer::Scheme::https);
  PageServer recorder;   // the local server's stand-in
  PageServer elsewhere;  // another loopback port, not the local server's
  serve_echo(recorder);
  serve_echo(elsewhere);
  window::trust_certificate_for_testing(kelvaro::testing::shared_test_ca().server_cert_pem(),
                                        "127.0.0.1");
  const std::string p = std::to_string(recorder.port());
  site.page(
      "/app",
      page_html(
          std::string(HELPERS) +
          "<script>"
          "var base = 'http://127.0.0.1:" +
          p +
          "';"
          "var aborted = new AbortController();"
          "var slow = viaFetch(base + '/slow', {signal: aborted.signal});"
          "aborted.abort();"
          "Promise.all(["
          "  viaFetch(base + '/echo?n=1', {method: 'POST', body: '{\"a\": \"가\"}',"
          "    headers: {'Content-Type': 'application/json', 'X-Custom': 'abc'}}),"
          "  viaXhr('PUT', 'http://localhost:" +
          p +
          "/echo?n=2', 'plain body', {'X-Custom': 'def'}),"
          "  viaFetch(base + '/echo?n=3&acao=none'),"
          "  viaXhr('GET', base + '/echo?n=4&acao=none'),"
          "  viaFetch(base + '/echo?n=5&acao=star'),"
          "  viaFetch(new Request(base + '/echo?n=6', {method: 'DELETE'})),"
          "  fetch(base + '/echo?n=7&binary', {method: 'POST', body: new Uint8Array([0, 255, 1, "
          "128])})"
          "    .then(function (r) { return r.arrayBuffer(); })"
          "    .then(function (b) { return {bytes: Array.from(new Uint8Array(b))}; }),"
          "  viaFetch('http://127.0.0.1:" +
          std::to_string(elsewhere.port()) +
          "/echo?n=8'),"
          "  slow"
          "]).then(function (r) { report('probe', {origin: location.origin, results: r}); });"
          "</script>"));

  run_window(settings, site.url("/app"), recorder.port(),
             [&](window::Window&) { ASSERT_EQ(site.wait_reports("probe").size(), 1u); });

  const json::object report = site.wait_report("probe", 1s);
  EXPECT_EQ(text_of(report, "origin"), site.origin());
  const json::array& r = report.at("results").as_array();
  ASSERT_EQ(r.size(), 9u);

  // fetch: status, body and the headers a cross-origin page may read.
  EXPECT_EQ(r[0].at("status").as_int64(), 201);
  EXPECT_EQ(r[0].at("statusText").as_string(), "Created");
  EXPECT_EQ(r[0].at("text").as_string(), R"({"answer": "응답"})");
  EXPECT_EQ(r[0].at("type").as_string(), "application/json; charset=utf-8");
  EXPECT_EQ(r[0].at("exposed").as_string(), "shown");
  EXPECT_TRUE(r[0].at("hidden").is_null());
  // XMLHttpRequest through localhost: the same, with its events in order.
  EXPECT_EQ(r[1].at("status").as_int64(), 201);
  EXPECT_EQ(r[1].at("text").as_string(), R"({"answer": "응답"})");
  EXPECT_EQ(r[1].at("exposed").as_string(), "shown");
  EXPECT_TRUE(r[1].at("hidden").is_null());
  EXPECT_EQ(json_text_of_array(r[1].at("states")), "1,2,3,4");
  EXPECT_EQ(json_text_of_array(r[1].at("events")), "loadstart,progress,load,loadend");
  // No Access-Control-Allow-Origin for the page: a network error, as the engine would give.
  EXPECT_EQ(r[2].at("error").as_string(), "TypeError: Load failed");
  EXPECT_EQ(r[3].at("status").as_int64(), 0);
  EXPECT_EQ(json_text_of_array(r[3].at("events")), "loadstart,error,loadend");
  EXPECT_EQ(r[4].at("status").as_int64(), 201);
  EXPECT_EQ(r[5].at("status").as_int64(), 201);
  EXPECT_EQ(json_text_of_array(r[6].at("bytes")), "0,255,1,128");
  // Only the local server's port goes through the shell: other plain-HTTP addresses stay
  // refused as insecure content.
  EXPECT_EQ(r[7].at("error").as_string(), "TypeError: Load failed");
  EXPECT_EQ(r[8].at("error").as_string(), "AbortError: Fetch is aborted");

  std::map<std::string, PageRequest> got;
  for (const auto& req : recorder.requests()) got[req.target] = req;
  ASSERT_TRUE(got.count("/echo?n=1"));
  const PageRequest& post = got["/echo?n=1"];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("Origin"), site.origin());
  EXPECT_EQ(post.header("Host"), "127.0.0.1:" + p);
  EXPECT_EQ(post.header("User-Agent"), settings.USER_AGENT);
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("X-Custom"), "abc");
  EXPECT_EQ(post.body, "{\"a\": \"가\"}");
  ASSERT_TRUE(got.count("/echo?n=2"));
  EXPECT_EQ(got["/echo?n=2"].method, "PUT");
  EXPECT_EQ(got["/echo?n=2"].header("Origin"), site.origin());
  EXPECT_EQ(got["/echo?n=2"].header("X-Custom"), "def");
  EXPECT_EQ(got["/echo?n=2"].body, "plain body");
  ASSERT_TRUE(got.count("/echo?n=6"));
  EXPECT_EQ(got["/echo?n=6"].method, "DELETE");
  ASSERT_TRUE(got.count("/echo?n=7&binary"));
  EXPECT_EQ(got["/echo?n=7&binary"].body, std::string("\x00\xff\x01\x80", 4));
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The Origin that the shell sends is the document's own: a page that its server sandboxed has
// an opaque origin and sends "null", however its address reads; a sandboxed frame inside the
// app's page gets no route to the local port at all.
TEST(WindowLoopback, SandboxedDocumentsSendTheOpaqueOrigin) {
  kelvaro::testing::TempDir dir;
  const auto& settings = kelvaro::testing::install_window_settings(dir.path());
  PageServer site(PageServer::Scheme::https);
  PageServer recorder;
  serve_echo(recorder);
  window::trust_certificate_for_testing(kelvaro::testing::shared_test_ca().server_cert_pem(),
                                        "127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(recorder.port());
  const std::string probe =
      std::string(HELPERS) + "<script>viaFetch('" + base +
      "/echo?n=' + (window.which || 'sandboxed'))"
      ".then(function (r) { report(window.which || 'sandboxed', {result: r}); });</script>";
  site.handle([&](const PageRequest& req) -> std::optional<PageReply> {
    if (req.path != "/sandboxed") return std::nullopt;
    PageReply reply;
    reply.body = page_html(probe);
    reply.headers.emplace_back("Content-Security-Policy", "sandbox allow-scripts");
    return reply;
  });
  // The frame's own fetch, with the frame's opaque origin: refused as insecure content, since
  // the shell's route serves the top frame only.
  site.page(
      "/app",
      page_html("<iframe sandbox=\"allow-scripts\" srcdoc=\"<script>fetch('" + base +
                "/echo?n=frame')"
                ".then(function () { parent.postMessage('answered', '*'); },"
                "      function () { parent.postMessage('refused', '*'); });</script>\"></iframe>"
                "<script>window.which = 'top';"
                "addEventListener('message', function (e) { report('frame', {result: e.data}); });"
                "</script>" +
                probe));

  run_window(settings, site.url("/app"), recorder.port(), [&](window::Window& window) {
    ASSERT_EQ(site.wait_reports("top").size(), 1u);
    ASSERT_EQ(site.wait_reports("frame").size(), 1u);
    window.evaluate("location.href = '/sandboxed'");
    ASSERT_EQ(site.wait_reports("sandboxed").size(), 1u);
  });

  std::map<std::string, PageRequest> got;
  for (const auto& req : recorder.requests()) got[req.target] = req;
  ASSERT_TRUE(got.count("/echo?n=top"));
  EXPECT_EQ(got["/echo?n=top"].header("Origin"), site.origin());
  ASSERT_TRUE(got.count("/echo?n=sandboxed"));
  EXPECT_EQ(got["/echo?n=sandboxed"].header("Origin"), "null");
  EXPECT_FALSE(got.count("/echo?n=frame"));
  EXPECT_EQ(text_of(site.wait_report("frame", 1s), "result"), "refused");
}

TEST(WindowLoopback, HttpPagesUseTheNetworkThemselves) {
  kelvaro::testing::TempDir dir;
  const auto& settings = kelvaro::testing::install_window_settings(dir.path());
  PageServer site;
  PageServer recorder;
  serve_echo(recorder);
  site.page(
      "/plain",
      page_html(
          std::string(HELPERS) +
          "<script>viaFetch('http://127.0.0.1:" + std::to_string(recorder.port()) +
          "/echo?n=9')"
          ".then(function (r) { report('plain', {result: r,"
          "  nativeFetch: fetch.toString().indexOf('[native code]') >= 0,"
          "  nativeXhr: XMLHttpRequest.prototype.open.toString().indexOf('[native code]') >= 0});"
          "});</script>"));
  run_window(settings, site.url("/plain"), recorder.port(),
             [&](window::Window&) { ASSERT_EQ(site.wait_reports("plain").size(), 1u); });
  const json::object report = site.wait_report("plain", 1s);
  EXPECT_TRUE(report.at("nativeFetch").as_bool());
  EXPECT_TRUE(report.at("nativeXhr").as_bool());
  EXPECT_EQ(report.at("result").at("status").as_int64(), 201);
  const auto requests = recorder.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Origin"), site.origin());
}

}  // namespace
