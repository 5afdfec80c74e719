// The HTTPS client against real local servers: the exact request, certificate checks that stay
// on, and transport failures reported with curl's own text and never the request body.
#include "kelvaro/approval/https_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/https_test_server.hpp"
#include "support/test_ca.hpp"

namespace approval = kelvaro::approval;
using kelvaro::testing::HttpsTestServer;
using kelvaro::testing::ScriptedReply;
using namespace std::chrono_literals;

namespace {

const std::vector<std::pair<std::string, std::string>> JSON_HEADERS = {
    {"Content-Type", "application/json; charset=utf-8"}, {"Accept", "application/json"}};
constexpr const char* SECRET_BODY = R"({"appkey": "PSsecret-app-key"})";

class HttpsClientTest : public ::testing::Test {
 protected:
  void trust_test_ca() {
    approval::set_client_options_for_testing(
        {kelvaro::testing::shared_test_ca().ca_file().string(), std::nullopt});
  }
  void TearDown() override { approval::set_client_options_for_testing({}); }

  // The message of the TransportError that `url` ends in.
  std::string failure_of(const std::string& url, std::chrono::milliseconds timeout = 20s) {
    try {
      approval::post(url, SECRET_BODY, JSON_HEADERS, timeout);
    } catch (const approval::TransportError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no TransportError for " << url;
    return {};
  }
};

TEST_F(HttpsClientTest, PostsExactlyTheBodyAndHeadersAndReturnsStatusAndBody) {
  trust_test_ca();
  HttpsTestServer server;
  server.reply_with(ScriptedReply{403, "{\"msg\": \"거절\"}"});
  const auto answer =
      approval::post(server.url("/oauth2/Approval"), SECRET_BODY, JSON_HEADERS, 20s);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "{\"msg\": \"거절\"}");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/oauth2/Approval");
  EXPECT_EQ(r.body, SECRET_BODY);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(std::string(SECRET_BODY).size()));
  // Nothing identifies the user but what the caller put in.
  for (const char* absent : {"Cookie", "Authorization", "Expect", "User-Agent"}) {
    EXPECT_FALSE(r.header(absent)) << absent;
  }
}

TEST_F(HttpsClientTest, UntrustedCertificateIsRefusedWithCurlsText) {
  HttpsTestServer server;  // its CA is not in the system store
  const std::string message = failure_of(server.url("/"));
  EXPECT_NE(message.find("SSL certificate problem"), std::string::npos) << message;
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpsClientTest, CertificateForAnotherHostIsRefusedEvenWithTheTestCa) {
  trust_test_ca();
  // 127.0.0.2 is loopback, but the certificate names only 127.0.0.1 and localhost.
  HttpsTestServer server(HttpsTestServer::Scheme::https, "127.0.0.2");
  const std::string message = failure_of(server.url("/"));
  EXPECT_NE(message.find("127.0.0.2"), std::string::npos) << message;
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpsClientTest, LocalhostNameMatchesTheCertificate) {
  trust_test_ca();
  HttpsTestServer server;
  server.reply_with(ScriptedReply{200, "{}"});
  const auto answer = approval::post("https://localhost:" + std::to_string(server.port()) + "/",
                                     "{}", JSON_HEADERS, 20s);
  EXPECT_EQ(answer.status, 200);
}

TEST_F(HttpsClientTest, TransportFailuresCarryCurlsTextAndNeverTheBody) {
  HttpsTestServer closed(HttpsTestServer::Scheme::http);
  const int closed_port = closed.port();
  closed.stop();

  HttpsTestServer stalled(HttpsTestServer::Scheme::http);
  stalled.reply_with(ScriptedReply{200, "{}", "application/json", 10s});

  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    std::string expected_part;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", 20s,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closed_port)},
      {"time-out", stalled.url("/slow"), 500ms, "timed out"},
      {"unsupported scheme", "ftp://127.0.0.1/x", 20s, "ftp"},
      {"not a URL", "no url at all", 20s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = failure_of(c.url, c.timeout);
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message.find(c.expected_part), std::string::npos) << message;
    EXPECT_EQ(message.find("PSsecret-app-key"), std::string::npos) << message;
  }
}

TEST_F(HttpsClientTest, TestTimeOutCapShortensTheWait) {
  approval::set_client_options_for_testing({std::nullopt, 300ms});
  HttpsTestServer stalled(HttpsTestServer::Scheme::http);
  stalled.reply_with(ScriptedReply{200, "{}", "application/json", 10s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(approval::post(stalled.url("/"), "{}", JSON_HEADERS, 20s), approval::TransportError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpsClientTest, RedirectIsReturnedNotFollowed) {
  HttpsTestServer other(HttpsTestServer::Scheme::http);
  HttpsTestServer server(HttpsTestServer::Scheme::http);
  server.reply_with([&](const kelvaro::testing::RecordedRequest&) {
    return ScriptedReply{307, "", "text/plain", 0ms, {{"Location", other.url("/stolen")}}};
  });
  const auto answer = approval::post(server.url("/"), SECRET_BODY, JSON_HEADERS, 20s);
  EXPECT_EQ(answer.status, 307);
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(HttpsClientTest, OversizedAnswerIsAFailure) {
  HttpsTestServer server(HttpsTestServer::Scheme::http);
  server.reply_with(ScriptedReply{200, std::string(2 * 1024 * 1024, 'x')});
  EXPECT_THROW(approval::post(server.url("/"), "{}", JSON_HEADERS, 20s), approval::TransportError);
}

TEST_F(HttpsClientTest, ManyThreadsAtOnce) {
  trust_test_ca();
  HttpsTestServer server;
  server.reply_with(ScriptedReply{200, "{\"ok\": true}"});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (approval::post(server.url("/"), "{}", JSON_HEADERS, 20s).status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
