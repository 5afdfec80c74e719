#include "https_standins.hpp"

#include <cstdlib>
#include <stdexcept>

#include <boost/json.hpp>

#include "kelvaro/approval/https_client.hpp"
#include "kelvaro/base/text.hpp"

namespace kelvaro::testing::standins {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run through with_https_standin.sh");
  }
  return value;
}

std::string control(const std::string& path, const std::string& body) {
  const auto answer = approval::post(url("control", path), body, {}, 10s);
  if (answer.status != 200) {
    throw std::runtime_error("stand-in control " + path + ": HTTP " +
                             std::to_string(answer.status) + " " + answer.body);
  }
  return answer.body;
}

Headers headers_of(const json::value& list) {
  Headers out;
  for (const auto& pair : list.as_array()) {
    out.emplace_back(json::value_to<std::string>(pair.as_array().at(0)),
                     json::value_to<std::string>(pair.as_array().at(1)));
  }
  return out;
}

}  // namespace

std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (text::ieq(n, name)) return v;
  }
  return std::nullopt;
}

int port(const std::string& server) {
  const std::string all = "," + environment("KELVARO_STANDIN_PORTS") + ",";
  const std::size_t at = all.find("," + server + "=");
  if (at == std::string::npos) throw std::runtime_error("no stand-in named " + server);
  return std::stoi(all.substr(at + server.size() + 2));
}

std::string origin(const std::string& server) {
  const bool tls = server == "https" || server == "wronghost" || server == "unknown" ||
                   server.starts_with("clientcert");
  const std::string host = server == "wronghost" ? "127.0.0.2"
                           : server == "proxy"   ? "127.0.0.3"
                                                 : "127.0.0.1";
  return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port(server));
}

std::string url(const std::string& server, const std::string& path) {
  return origin(server) + path;
}

std::string ca_file(const std::string& ca) {
  return environment("KELVARO_STANDIN_DIR") + "/" + ca + "-ca.pem";
}

void reply_with(const std::string& server, const Reply& reply) {
  json::array headers;
  for (const auto& [n, v] : reply.headers) headers.push_back(json::array{n, v});
  json::object script{{"status", reply.status},
                      {"body", reply.body},
                      {"content_type", reply.content_type},
                      {"stall_ms", reply.stall.count()},
                      {"headers", std::move(headers)}};
  if (reply.cut_after) script["cut_after"] = *reply.cut_after;
  control("/reply/" + server, json::serialize(script));
}

std::string proxy_address() { return "127.0.0.3:" + std::to_string(port("proxy")); }

void proxy_mode(const std::string& mode, std::chrono::milliseconds stall) {
  control("/reply/proxy",
          json::serialize(json::object{{"mode", mode}, {"stall_ms", stall.count()}}));
}

std::vector<Request> requests(const std::string& server) {
  std::vector<Request> out;
  const json::value all = json::parse(control("/requests/" + server, ""));
  for (const auto& item : all.as_array()) {
    const auto& r = item.as_object();
    Request request{json::value_to<std::string>(r.at("method")),
                    json::value_to<std::string>(r.at("target")), headers_of(r.at("headers")),
                    json::value_to<std::string>(r.at("body"))};
    if (const auto* cert = r.if_contains("client_cert"); cert != nullptr && cert->is_bool()) {
      request.client_cert = cert->as_bool();
    }
    out.push_back(std::move(request));
  }
  return out;
}

}  // namespace kelvaro::testing::standins
