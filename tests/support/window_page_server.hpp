// A tiny HTTP or HTTPS server on 127.0.0.1 for real-window tests: it serves the test's pages,
// records every request (so a test can see the user agent or Origin a page sent), and collects
// what the pages report back with POST /report (a JSON object with a "kind").
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace kelvaro::testing {

struct PageRequest {
  std::string method;
  std::string target;
  std::string path;  // target without query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case).
  std::optional<std::string> header(const std::string& name) const;
};

struct PageReply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
};

// A script for pages: report(kind, data) posts {"kind": kind, ...data} to /report on the page's
// own origin, and returns the fetch promise.
inline constexpr const char* PAGE_REPORT_JS =
    "<script>function report(kind, data) { var o = {kind: kind};"
    " for (var k in (data || {})) o[k] = data[k];"
    " return fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }</script>";

// A whole test page: UTF-8, report() defined, `body` as its body.
inline std::string page_html(const std::string& body) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\">") + PAGE_REPORT_JS +
         "</head><body>" + body + "</body></html>";
}

class PageServer {
 public:
  enum class Scheme { http, https };
  // https serves the shared test CA's certificate for 127.0.0.1.
  explicit PageServer(Scheme scheme = Scheme::http);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return _port; }
  // "http://127.0.0.1:<port>" (no trailing "/").
  std::string origin() const;
  std::string url(const std::string& path) const { return origin() + path; }

  // GET `path` (any query) answers `html`.
  void page(const std::string& path, std::string html);
  // Tried first for every request; nullopt falls through to pages and reports.
  void handle(std::function<std::optional<PageReply>(const PageRequest&)> handler);

  std::vector<PageRequest> requests() const;
  std::vector<boost::json::object> reports(const std::string& kind) const;
  // Waits until `count` reports of `kind` have arrived; returns them (fewer on time-out).
  std::vector<boost::json::object> wait_reports(
      const std::string& kind, std::size_t count = 1,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The first report of `kind`, waiting for it; an empty object on time-out.
  boost::json::object wait_report(
      const std::string& kind, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  int _port = 0;
  Scheme _scheme;
  std::shared_ptr<Impl> _impl;
};

}  // namespace kelvaro::testing
