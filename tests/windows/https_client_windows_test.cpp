// The WinHTTP client under Wine against stand-in servers on loopback (https_standin.py): the
// exact request, WinHTTP's own certificate checks with the system store, the tests' CA option,
// no redirects, the answer cap, the overall time-out, a proxy that asks for sign-in, a server
// that asks for a client certificate, and failures told in the same words as on Linux and never
// with the request body.
#include "kelvaro/approval/https_client.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "https_standins.hpp"

namespace approval = kelvaro::approval;
namespace standins = kelvaro::testing::standins;
using standins::Reply;
using namespace std::chrono_literals;

namespace {

const std::vector<std::pair<std::string, std::string>> JSON_HEADERS = {
    {"Content-Type", "application/json; charset=utf-8"}, {"Accept", "application/json"}};
constexpr const char* SECRET_BODY = R"({"appkey": "PSsecret-app-key"})";

class HttpsClientWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* server :
         {"https", "wronghost", "unknown", "http", "other", "clientcert", "clientcert-required"}) {
      standins::reply_with(server, Reply{200, "{}"});
    }
  }
  void TearDown() override {
    approval::set_client_options_for_testing({});
    standins::proxy_mode("pass");
  }

  // The message of the TransportError that `url` ends in.
  static std::string failure_of(const std::string& url, std::chrono::milliseconds timeout = 20s) {
    try {
      approval::post(url, SECRET_BODY, JSON_HEADERS, timeout);
    } catch (const approval::TransportError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no TransportError for " << url;
    return {};
  }
};

TEST_F(HttpsClientWindowsTest, PostsExactlyTheBodyAndHeadersAndReturnsTheJsonAnswer) {
  const std::size_t before = standins::requests("https").size();
  standins::reply_with("https", Reply{200, R"({"approval_key": "키-1", "n": 1})"});
  // The stand-in's CA is in the system store of the test's namespace, as a public CA would be.
  const auto answer =
      approval::post(standins::url("https", "/oauth2/Approval"), SECRET_BODY, JSON_HEADERS, 20s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"approval_key": "키-1", "n": 1})");

  const auto requests = standins::requests("https");
  ASSERT_EQ(requests.size(), before + 1);
  const auto& r = requests.back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/oauth2/Approval");
  EXPECT_EQ(r.body, SECRET_BODY);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(std::string(SECRET_BODY).size()));
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(standins::port("https")));
  // Nothing identifies the user but what the caller put in.
  for (const char* absent : {"Cookie", "Authorization", "Expect", "User-Agent"}) {
    EXPECT_FALSE(r.header(absent)) << absent;
  }
}

TEST_F(HttpsClientWindowsTest, NonSuccessStatusesComeBackWithTheirBodies) {
  const struct {
    Reply reply;
  } cases[] = {
      {{403, R"({"msg": "거절"})"}},
      {{500, "<html><body>Internal Server Error</body></html>", "text/html"}},
      {{404, ""}},
      {{401, R"({"error": "x"})", "application/json", 0ms, {{"WWW-Authenticate", "Basic"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    standins::reply_with("https", c.reply);
    const auto answer = approval::post(standins::url("https", "/"), "{}", JSON_HEADERS, 20s);
    EXPECT_EQ(answer.status, c.reply.status);
    EXPECT_EQ(answer.body, c.reply.body);
  }
}

TEST_F(HttpsClientWindowsTest, CertificatesTable) {
  const std::string trusted = standins::ca_file("trusted");
  const std::string unknown = standins::ca_file("unknown");
  const struct {
    const char* name;
    std::optional<std::string> ca_file;
    std::string url;
    std::string failure_part;  // empty: accepted
  } cases[] = {
      {"system store, trusted CA", std::nullopt, standins::url("https", "/"), ""},
      {"system store, localhost", std::nullopt,
       "https://localhost:" + std::to_string(standins::port("https")) + "/", ""},
      {"system store, unknown CA", std::nullopt, standins::url("unknown", "/"),
       "SSL certificate problem"},
      // 127.0.0.2 is loopback, but the certificate names only 127.0.0.1 and localhost.
      {"system store, another host", std::nullopt, standins::url("wronghost", "/"), "127.0.0.2"},
      {"test CA, its server", unknown, standins::url("unknown", "/"), ""},
      {"test CA, localhost", trusted,
       "https://localhost:" + std::to_string(standins::port("https")) + "/", ""},
      {"test CA, another host", trusted, standins::url("wronghost", "/"), "127.0.0.2"},
      // The tests' CA is the only anchor: the system store's trust no longer counts.
      {"test CA alone, system-trusted server", unknown, standins::url("https", "/"),
       "SSL certificate problem"},
      {"test CA, another CA's server", trusted, standins::url("unknown", "/"),
       "SSL certificate problem"},
      // Right after the tests' CA let a connection to that server through.
      {"system store again, unknown CA", std::nullopt, standins::url("unknown", "/"),
       "SSL certificate problem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    approval::set_client_options_for_testing({c.ca_file, std::nullopt});
    const std::string server =
        c.url.find("127.0.0.2") != std::string::npos                                 ? "wronghost"
        : c.url.find(std::to_string(standins::port("unknown"))) != std::string::npos ? "unknown"
                                                                                     : "https";
    const std::size_t before = standins::requests(server).size();
    if (c.failure_part.empty()) {
      EXPECT_EQ(approval::post(c.url, SECRET_BODY, JSON_HEADERS, 20s).status, 200);
      EXPECT_EQ(standins::requests(server).size(), before + 1);
    } else {
      const std::string message = failure_of(c.url);
      EXPECT_NE(message.find(c.failure_part), std::string::npos) << message;
      // A refused server never reads the body. With the system store it never reads the
      // request at all; the tests' CA is checked once the head went out.
      const auto seen = standins::requests(server);
      for (std::size_t i = before; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].body.find("PSsecret"), std::string::npos);
      }
      if (!c.ca_file) {
        EXPECT_EQ(seen.size(), before);
      }
    }
  }
}

TEST_F(HttpsClientWindowsTest, TransportFailuresCarryCurlsWordsAndNeverTheBody) {
  standins::reply_with("http", Reply{200, "{}", "application/json", 10s});
  standins::reply_with("other",
                       Reply{200, std::string(1000, 'x'), "application/json", 0ms, {}, 10});
  const int closed = standins::port("closed");
  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    std::string expected_part;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed) + "/", 20s,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closed)},
      {"time-out", standins::url("http", "/slow"), 500ms, "timed out"},
      {"closed mid-answer", standins::url("other", "/cut"), 20s,
       "transfer closed with 990 bytes remaining to read"},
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

TEST_F(HttpsClientWindowsTest, TimeOutBoundsTheWholeExchange) {
  // Over TLS too, and whichever step the server stalls in.
  standins::reply_with("https", Reply{200, "{}", "application/json", 10s});
  auto start = std::chrono::steady_clock::now();
  const std::string message = failure_of(standins::url("https", "/"), 700ms);
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The testing cap shortens a caller's longer wait.
  approval::set_client_options_for_testing({std::nullopt, 300ms});
  standins::reply_with("http", Reply{200, "{}", "application/json", 10s});
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(approval::post(standins::url("http", "/"), "{}", JSON_HEADERS, 20s),
               approval::TransportError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpsClientWindowsTest, RedirectsAreReturnedNotFollowed) {
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    standins::reply_with(
        "https",
        Reply{
            status, "moved", "text/plain", 0ms, {{"Location", standins::url("other", "/stolen")}}});
    const std::size_t before = standins::requests("other").size();
    const auto answer = approval::post(standins::url("https", "/"), SECRET_BODY, JSON_HEADERS, 20s);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, "moved");
    EXPECT_EQ(standins::requests("other").size(), before);
  }
}

TEST_F(HttpsClientWindowsTest, AnswersUpToTheCapAreReadAndLargerOnesFail) {
  const std::size_t cap = 1024 * 1024;
  standins::reply_with("http", Reply{200, std::string(cap, 'x')});
  EXPECT_EQ(approval::post(standins::url("http", "/"), "{}", JSON_HEADERS, 20s).body.size(), cap);

  standins::reply_with("http", Reply{200, std::string(cap + 1, 'x')});
  try {
    approval::post(standins::url("http", "/"), "{}", JSON_HEADERS, 20s);
    ADD_FAILURE() << "an answer over the cap was read";
  } catch (const approval::TransportError& e) {
    EXPECT_STREQ(e.what(), "Failure writing output to destination");
  }
}

TEST_F(HttpsClientWindowsTest, PathAndQueryGoOutAsWritten) {
  const struct {
    std::string path;
  } cases[] = {
      {"/ajax/kelvaro_redeem.php"},
      {"/a%20b/%ED%82%A4?q=%EA%B0%92&x=1"},
      {"/?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    approval::post(standins::url("http", c.path), "{}", JSON_HEADERS, 20s);
    EXPECT_EQ(standins::requests("http").back().target, c.path);
  }
  // The fragment is the page's, never the server's.
  approval::post(standins::url("http", "/f?x=1#frag"), "{}", JSON_HEADERS, 20s);
  EXPECT_EQ(standins::requests("http").back().target, "/f?x=1");
}

TEST_F(HttpsClientWindowsTest, ManyThreadsAtOnce) {
  standins::reply_with("https", Reply{200, R"({"ok": true})"});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (approval::post(standins::url("https", "/"), "{}", JSON_HEADERS, 20s).status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// Wine's WinHTTP differs from Windows' in two ways that these tests meet: it has no default
// credentials (it never answers Negotiate or NTLM without a user name and password), and it does
// not hand a 407 to its CONNECT over as the answer but goes on to the TLS handshake with the
// proxy, which fails.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(HttpsClientWindowsTest, ProxySignInIsAnsweredOnceWithTheWholeRequest) {
  const bool wine = under_wine();
  const std::string refused = "the proxy refused the Windows sign-in of this user";
  const std::string no_password = "the proxy asks for Basic";
  // What Windows does; the loop below says where Wine's WinHTTP ends up instead.
  const struct {
    const char* mode;
    const char* server;  // "http": the proxy forwards the POST; "https": it tunnels a CONNECT
    std::size_t proxy_requests;
    std::string failure_part;  // empty: the server answers
  } cases[] = {
      {"pass", "http", 1, ""},
      {"pass", "https", 1, ""},
      // Whatever the second pass carries, it carries the whole request again.
      {"once", "http", 2, ""},
      {"once", "https", 2, ""},
      {"sign-in", "http", 2, ""},
      {"sign-in", "https", 2, ""},
      // A second 407 ends it: no third pass, no loop.
      {"forever", "http", 2, refused},
      {"forever", "https", 2, refused},
      // No user name and password to give: not even a second pass.
      {"basic", "http", 1, no_password},
      {"basic", "https", 1, no_password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.server);
    const std::string mode = c.mode;
    const bool tunnel = std::string(c.server) == "https";
    std::size_t proxy_requests = c.proxy_requests;
    std::string failure_part = c.failure_part;
    if (wine && tunnel && mode != "pass") {
      proxy_requests = 1;
      failure_part = "the TLS handshake with 127.0.0.1 failed";
    } else if (wine && mode == "sign-in") {
      failure_part = refused;
    }

    standins::proxy_mode(mode);
    // A connection that stays open would carry the next case past the proxy (WinHTTP keeps a
    // tunnel, and the connection to the proxy, for the next request).
    standins::reply_with(
        c.server,
        Reply{200, R"({"through": "proxy"})", "application/json", 0ms, {{"Connection", "close"}}});
    const std::size_t proxy_before = standins::requests("proxy").size();
    const std::size_t server_before = standins::requests(c.server).size();
    const std::string url = standins::url(c.server, "/oauth2/Approval");
    // The stand-ins' control channel goes direct: only the request under test uses the proxy.
    approval::set_client_options_for_testing(
        {std::nullopt, std::nullopt, standins::proxy_address()});

    if (failure_part.empty()) {
      const auto answer = approval::post(url, SECRET_BODY, JSON_HEADERS, 20s);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, R"({"through": "proxy"})");
    } else {
      const std::string message = failure_of(url);
      EXPECT_NE(message.find(failure_part), std::string::npos) << message;
      EXPECT_EQ(message.find("PSsecret"), std::string::npos) << message;
    }
    approval::set_client_options_for_testing({});

    const auto seen = standins::requests("proxy");
    ASSERT_EQ(seen.size(), proxy_before + proxy_requests);
    const std::string host_port = "127.0.0.1:" + std::to_string(standins::port(c.server));
    for (std::size_t i = proxy_before; i < seen.size(); ++i) {
      SCOPED_TRACE(i - proxy_before);
      const auto& r = seen[i];
      if (tunnel) {
        // The proxy sees where the tunnel goes, never the request inside it.
        EXPECT_EQ(r.method, "CONNECT");
        EXPECT_EQ(r.target, host_port);
        EXPECT_EQ(r.body, "");
      } else {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "http://" + host_port + "/oauth2/Approval");
        EXPECT_EQ(r.body, SECRET_BODY);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
      }
      const auto credentials = r.header("Proxy-Authorization");
      if (i == proxy_before || wine) {
        // Never offered before the proxy asks; Wine has none to offer at all.
        EXPECT_FALSE(credentials) << *credentials;
      } else if (mode == "sign-in") {
        ASSERT_TRUE(credentials);
        EXPECT_TRUE(credentials->starts_with("Negotiate ") || credentials->starts_with("NTLM "))
            << *credentials;
      }
    }
    const auto reached = standins::requests(c.server);
    ASSERT_EQ(reached.size(), server_before + (failure_part.empty() ? 1 : 0));
    if (failure_part.empty()) {
      EXPECT_EQ(reached.back().body, SECRET_BODY);
      EXPECT_FALSE(reached.back().header("Proxy-Authorization"));
    }
  }
}

TEST_F(HttpsClientWindowsTest, TheSecondPassStaysWithinTheOneTimeOut) {
  // The proxy takes 400 ms for each answer: the 407 leaves 200 ms of 600 for the second pass.
  standins::proxy_mode("once", 400ms);
  const std::size_t server_before = standins::requests("http").size();
  approval::set_client_options_for_testing({std::nullopt, std::nullopt, standins::proxy_address()});
  const auto start = std::chrono::steady_clock::now();
  const std::string message = failure_of(standins::url("http", "/"), 600ms);
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  approval::set_client_options_for_testing({});
  EXPECT_EQ(standins::requests("http").size(), server_before);
}

TEST_F(HttpsClientWindowsTest, ServersAskingForAClientCertificateGetNone) {
  const struct {
    const char* server;
    bool lets_in;  // without a certificate
  } cases[] = {
      {"clientcert", true},
      {"clientcert-required", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::size_t before = standins::requests(c.server).size();
    const std::string url = standins::url(c.server, "/oauth2/Approval");
    if (c.lets_in) {
      const auto answer = approval::post(url, SECRET_BODY, JSON_HEADERS, 20s);
      EXPECT_EQ(answer.status, 200);
      const auto seen = standins::requests(c.server);
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().body, SECRET_BODY);
      EXPECT_EQ(seen.back().client_cert, false);
    } else {
      const std::string message = failure_of(url);
      EXPECT_NE(message.find("SSL"), std::string::npos) << message;
      EXPECT_EQ(message.find("PSsecret"), std::string::npos) << message;
      EXPECT_EQ(standins::requests(c.server).size(), before);
    }
  }
}

}  // namespace
