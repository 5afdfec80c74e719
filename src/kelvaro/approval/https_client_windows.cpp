// The HTTPS client on WinHTTP: the system's certificate store and proxy settings, no redirects,
// the same answer cap, overall time-out and error texts as the libcurl client, so that callers
// and the messages the user sees are the same on both platforms. Company networks add two
// challenges that a home PC never sees, each answered once (see post): a proxy that asks for
// sign-in and a server that asks for a client certificate.
#include "kelvaro/approval/https_client.hpp"

// windows.h first: the others build on its types.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kelvaro/base/text.hpp"
#include "kelvaro/base/utf16_windows.hpp"

namespace kelvaro::approval {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// WinHTTP reads 0 as "no time-out at all"; the smallest bound it can honour is 1 ms.
constexpr milliseconds MIN_PHASE_TIMEOUT{1};

// ---- text ---------------------------------------------------------------------------------------

std::wstring widen(const std::string& text) {
  auto wide = os::utf16_strict(text);
  if (!wide) throw TransportError("URL using bad/illegal format or missing URL");
  return std::move(*wide);
}

std::string narrow(const wchar_t* text, std::size_t length) {
  return os::utf8(std::wstring_view(text, length));
}

// ---- handles ------------------------------------------------------------------------------------

struct InternetDeleter {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

struct StoreDeleter {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreDeleter>;

struct CertDeleter {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertDeleter>;

struct ChainDeleter {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

// ---- the request's target -----------------------------------------------------------------------

struct Target {
  bool secure = false;
  std::string host;  // as the URL names it (for messages)
  INTERNET_PORT port = 0;
  std::wstring whost;
  std::wstring path;  // path and query
};

// libcurl's own texts for the faults both clients report, so that callers and the user see the
// same message on either platform.
TransportError malformed() { return TransportError("URL using bad/illegal format or missing URL"); }

Target parse_target(const std::string& url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos) throw malformed();
  const std::string scheme = text::lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    throw TransportError("Protocol \"" + url.substr(0, colon) +
                         "\" not supported or disabled in libcurl");
  }
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) ||
      parts.dwHostNameLength == 0) {
    throw malformed();
  }
  Target t;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.whost.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.host = narrow(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // WinHTTP does not cut a fragment off the way curl does: it never goes on the wire.
  if (const std::size_t hash = t.path.find(L'#'); hash != std::wstring::npos) t.path.resize(hash);
  if (t.path.empty()) t.path = L"/";
  // Square brackets of an IPv6 literal are the URL's, not the host name's.
  if (t.whost.size() > 2 && t.whost.front() == L'[' && t.whost.back() == L']') {
    t.whost = t.whost.substr(1, t.whost.size() - 2);
  }
  return t;
}

// ---- the session --------------------------------------------------------------------------------

// One session for the process: WinHTTP handles are safe to share between threads, and the
// system's proxy settings are looked up once for it.
struct Session {
  Internet handle;
  // Without WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (systems before Windows 8.1), every request
  // finds the user's proxy settings itself.
  bool per_request_proxy = false;
};

Session& session() {
  static Session s = [] {
    Session made;
    // No agent name: nothing identifies the user or this program beyond what callers send.
    made.handle.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!made.handle) {
      made.handle.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
      made.per_request_proxy = true;
    }
    if (made.handle) {
      // The body may carry credentials: never replay it to wherever a redirect points.
      DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      WinHttpSetOption(made.handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    }
    return made;
  }();
  if (!s.handle) throw TransportError("WinHttpOpen failed");
  return s;
}

struct IeProxyConfig {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  ~IeProxyConfig() {
    GlobalFree(config.lpszAutoConfigUrl);
    GlobalFree(config.lpszProxy);
    GlobalFree(config.lpszProxyBypass);
  }
};

struct ProxyInfo {
  WINHTTP_PROXY_INFO info{};
  ~ProxyInfo() {
    GlobalFree(info.lpszProxy);
    GlobalFree(info.lpszProxyBypass);
  }
};

// What WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY does where it is missing: the user's settings
// (automatic detection, a configuration script, or a named proxy), as a browser would use them.
// A setting that cannot be read or a script that fails leaves the request direct.
void apply_user_proxy(HINTERNET request, const std::wstring& url) {
  IeProxyConfig ie;
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie.config)) return;
  ProxyInfo found;
  if (ie.config.fAutoDetect || ie.config.lpszAutoConfigUrl != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS auto_options{};
    if (ie.config.lpszAutoConfigUrl != nullptr) {
      auto_options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      auto_options.lpszAutoConfigUrl = ie.config.lpszAutoConfigUrl;
    } else {
      auto_options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      auto_options.dwAutoDetectFlags =
          WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    auto_options.fAutoLogonIfChallenged = TRUE;
    if (WinHttpGetProxyForUrl(session().handle.get(), url.c_str(), &auto_options, &found.info)) {
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &found.info, sizeof(found.info));
      return;
    }
  }
  if (ie.config.lpszProxy != nullptr) {
    WINHTTP_PROXY_INFO named{};
    named.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    named.lpszProxy = ie.config.lpszProxy;
    named.lpszProxyBypass = ie.config.lpszProxyBypass;
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &named, sizeof(named));
  }
}

// ---- a trust anchor of the tests' own -----------------------------------------------------------

// The certificates of a PEM bundle, in a store of their own.
Store load_ca_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string pem(std::istreambuf_iterator<char>(in), {});
  Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) throw TransportError("error setting certificate file: " + path);
  constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view END = "-----END CERTIFICATE-----";
  int loaded = 0;
  for (std::size_t at = pem.find(BEGIN); at != std::string::npos; at = pem.find(BEGIN, at)) {
    const std::size_t end = pem.find(END, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + END.size() - at);
    at = end;
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                             nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++loaded;
    }
  }
  if (loaded == 0) throw TransportError("error setting certificate file: " + path);
  return store;
}

// Whether the server's certificate chains up to a certificate of `anchors` and names the host:
// the system store is left out, as libcurl does with its own CA file.
bool chains_to(PCCERT_CONTEXT server, HCERTSTORE anchors, const std::wstring& host) {
  Store extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra) return false;
  CertAddStoreToCollection(extra.get(), anchors, 0, 0);
  if (server->hCertStore != nullptr)
    CertAddStoreToCollection(extra.get(), server->hCertStore, 0, 0);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  PCCERT_CHAIN_CONTEXT raw = nullptr;
  if (!CertGetCertificateChain(nullptr, server, nullptr, extra.get(), &para, 0, nullptr, &raw)) {
    return false;
  }
  const Chain chain(raw);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return false;
  // An anchor that the system does not know is the one fault allowed: it is ours.
  if ((chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0) {
    return false;
  }
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  const Cert anchor(
      CertFindCertificateInStore(anchors, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr));
  if (!anchor) return false;

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) &&
         status.dwError == 0;
}

// ---- errors -------------------------------------------------------------------------------------

// What one request saw, for the failure's text.
struct Exchange {
  Target target;
  Clock::time_point start;
  std::size_t received = 0;
  DWORD tls_failure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr ||
      length < sizeof(DWORD)) {
    return;
  }
  reinterpret_cast<Exchange*>(context)->tls_failure = *static_cast<const DWORD*>(info);
}

std::string certificate_problem(const Exchange& x, DWORD error) {
  const DWORD flags = x.tls_failure;
  if (error == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
      (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) {
    return "SSL: no alternative certificate subject name matches target host name '" +
           x.target.host + "'";
  }
  if (error == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
      (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) {
    return "SSL certificate problem: certificate has expired";
  }
  if (error == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
      (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) {
    return "SSL certificate problem: certificate revoked";
  }
  if (error == ERROR_WINHTTP_SECURE_INVALID_CA || error == ERROR_WINHTTP_SECURE_INVALID_CERT ||
      (flags & (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
                WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)) != 0) {
    return "SSL certificate problem: unable to get local issuer certificate";
  }
  // Some WinHTTPs (Wine's) tell no reason at all: the text then names what it may be.
  return "SSL certificate problem: the TLS handshake with " + x.target.host +
         " failed (a certificate that is not trusted or names another host, or no common "
         "protocol)";
}

std::string system_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), error, 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string out = n > 0 ? narrow(buffer, n) : std::string();
  LocalFree(buffer);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

[[noreturn]] void fail(const Exchange& x, DWORD error) {
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - x.start).count();
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's WinHTTP passes the socket's own code through
      throw TransportError("Operation timed out after " + std::to_string(elapsed) +
                           " milliseconds with " + std::to_string(x.received) + " bytes received");
    case ERROR_WINHTTP_CANNOT_CONNECT:
      throw TransportError("Failed to connect to " + x.target.host + " port " +
                           std::to_string(x.target.port) + " after " + std::to_string(elapsed) +
                           " ms: Couldn't connect to server");
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      throw TransportError("Could not resolve host: " + x.target.host);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      throw TransportError(certificate_problem(x, error));
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      if (x.received > 0) {
        throw TransportError("transfer closed with outstanding read data remaining");
      }
      throw TransportError("Empty reply from server");
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      throw TransportError("Operation was aborted by an application callback");
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      throw TransportError("SSL: " + x.target.host +
                           " asks for a client certificate, and this program has none to give");
    default: {
      const std::string detail = system_text(error);
      throw TransportError("WinHTTP error " + std::to_string(error) +
                           (detail.empty() ? std::string() : ": " + detail));
    }
  }
}

void check(BOOL ok, const Exchange& x) {
  if (!ok) fail(x, GetLastError());
}

// Bounds the next step by what is left of the whole exchange's time.
void limit_next_step(HINTERNET request, const Exchange& x, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left < MIN_PHASE_TIMEOUT) fail(x, ERROR_WINHTTP_TIMEOUT);
  const int ms = static_cast<int>(std::min<long long>(left.count(), 0x7fffffff));
  check(WinHttpSetTimeouts(request, ms, ms, ms, ms), x);
  // The answer's head has a time-out of its own (90 s unless set).
  DWORD head_ms = static_cast<DWORD>(ms);
  check(
      WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms, sizeof(head_ms)),
      x);
}

// ---- challenges answered once ------------------------------------------------------------------

// What the exchange has answered so far: a second challenge of the same kind means that the answer
// did not do, and sending the request a third time would only loop.
struct Answered {
  bool proxy_sign_in = false;
  bool client_certificate = false;
};

std::string scheme_names(DWORD schemes) {
  std::string out;
  const std::pair<DWORD, const char*> names[] = {{WINHTTP_AUTH_SCHEME_NEGOTIATE, "Negotiate"},
                                                 {WINHTTP_AUTH_SCHEME_NTLM, "NTLM"},
                                                 {WINHTTP_AUTH_SCHEME_BASIC, "Basic"},
                                                 {WINHTTP_AUTH_SCHEME_DIGEST, "Digest"},
                                                 {WINHTTP_AUTH_SCHEME_PASSPORT, "Passport"}};
  for (const auto& [flag, name] : names) {
    if ((schemes & flag) == 0) continue;
    out += (out.empty() ? "" : ", ");
    out += name;
  }
  return out.empty() ? std::string("no scheme") : out;
}

// Answers a proxy's 407 with the user's own Windows sign-in, once. WinHttpQueryAuthSchemes tells
// the schemes the proxy offers, and WinHttpSetCredentials with no user name and password hands
// Negotiate (Kerberos, else NTLM) or NTLM the signed-in user's default credentials, for the proxy
// alone (https://learn.microsoft.com/en-us/windows/win32/winhttp/authentication-in-winhttp,
// https://learn.microsoft.com/en-us/windows/win32/api/winhttp/nf-winhttp-winhttpqueryauthschemes,
// https://learn.microsoft.com/en-us/windows/win32/api/winhttp/nf-winhttp-winhttpsetcredentials).
// The automatic logon policy (WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW) would do the same for the
// proxy but would also sign in to any server that asks, which none of ours needs.
// Basic and Digest need a user name and password, which this program has no setting for and must
// not ask for or keep: such a proxy gets no answer, and the user learns why.
void answer_proxy(HINTERNET request, const Exchange& x, Answered& answered) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target) ||
      target != WINHTTP_AUTH_TARGET_PROXY) {
    supported = 0;
  }
  const DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) != 0
                           ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                       : (supported & WINHTTP_AUTH_SCHEME_NTLM) != 0 ? WINHTTP_AUTH_SCHEME_NTLM
                                                                     : 0;
  if (scheme == 0) {
    throw TransportError("Proxy authentication required (407): the proxy asks for " +
                         scheme_names(supported) +
                         ", and this program signs in to a proxy only as the Windows user "
                         "(Negotiate or NTLM), never with a user name and password");
  }
  if (answered.proxy_sign_in) {
    const std::string refused =
        "Proxy authentication failed (407): the proxy refused the Windows "
        "sign-in of this user (";
    throw TransportError(refused + scheme_names(scheme) + ")");
  }
  answered.proxy_sign_in = true;
  check(
      WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr),
      x);
}

// Whether a failed step was a server's request for a client certificate that sending the request
// again answers. The program has no certificate of the user's to offer: it says so, once, and a
// server that lets such clients in goes on
// (https://learn.microsoft.com/en-us/windows/win32/winhttp/ssl-in-winhttp). A second request
// fails with the error itself.
bool answer_certificate_request(HINTERNET request, const Exchange& x, DWORD error,
                                Answered& answered) {
  if (error != ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED || answered.client_certificate) return false;
  answered.client_certificate = true;
  check(WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                         WINHTTP_NO_CLIENT_CERT_CONTEXT, 0),
        x);
  return true;
}

}  // namespace

HttpResponse post(const std::string& url, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::chrono::milliseconds timeout) {
  const HttpsClientOptions options = client_options();
  if (options.max_timeout && *options.max_timeout < timeout) timeout = *options.max_timeout;
  timeout = std::max(timeout, MIN_PHASE_TIMEOUT);

  Exchange x{parse_target(url), Clock::now()};
  const Clock::time_point deadline = x.start + timeout;
  Store anchors;
  if (options.ca_file && x.target.secure) anchors = load_ca_file(*options.ca_file);

  Session& s = session();
  // A named proxy belongs to a session: the tests' proxy gets one of its own for this request,
  // closed after the request's handles (declared after it).
  Internet proxy_session;
  if (options.proxy) {
    proxy_session.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                    widen(*options.proxy).c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    check(proxy_session != nullptr, x);
  }
  const Internet connection(WinHttpConnect(proxy_session ? proxy_session.get() : s.handle.get(),
                                           x.target.whost.c_str(), x.target.port, 0));
  check(connection != nullptr, x);
  const Internet request(WinHttpOpenRequest(
      connection.get(), L"POST", x.target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, x.target.secure ? WINHTTP_FLAG_SECURE : 0));
  check(request != nullptr, x);
  HINTERNET h = request.get();

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  check(WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never)), x);
  // Nothing identifies the user but what the caller put in: no cookie jar, no redirects.
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  check(WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features)), x);
  if (anchors) {
    // The chain is checked against the tests' CA below, before the body goes out; the host
    // name, dates and everything else stay WinHTTP's to check.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    check(WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)), x);
    // A connection opened under these looser flags must not go back to the pool, where a later
    // request without the tests' CA would reuse it unchecked.
    DWORD no_reuse = WINHTTP_DISABLE_KEEP_ALIVE;
    check(WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &no_reuse, sizeof(no_reuse)), x);
  }
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&x);
  check(WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)), x);
  WinHttpSetStatusCallback(h, &on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  if (s.per_request_proxy && !proxy_session) apply_user_proxy(h, widen(url));

  std::wstring lines;
  for (const auto& [name, value] : headers) lines += widen(name) + L": " + widen(value) + L"\r\n";
  if (!lines.empty()) {
    check(WinHttpAddRequestHeaders(h, lines.c_str(), static_cast<DWORD>(lines.size()),
                                   WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE),
          x);
  }

  // Each pass sends the whole request, the body from `body` again, under the one deadline; a
  // pass ends early only to answer a challenge, at most once of each kind.
  Answered answered;
  DWORD status = 0;
  for (;;) {
    x.tls_failure = 0;
    // The head goes out first and the body only once the server's certificate has passed.
    limit_next_step(h, x, deadline);
    if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            static_cast<DWORD>(body.size()), 0)) {
      const DWORD error = GetLastError();
      if (answer_certificate_request(h, x, error, answered)) continue;
      fail(x, error);
    }
    if (anchors) {
      PCCERT_CONTEXT raw = nullptr;
      DWORD size = sizeof(raw);
      check(WinHttpQueryOption(h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size), x);
      const Cert server(raw);
      if (!chains_to(server.get(), anchors.get(), x.target.whost)) {
        x.tls_failure = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
        fail(x, ERROR_WINHTTP_SECURE_FAILURE);
      }
    }
    for (std::size_t sent = 0; sent < body.size();) {
      limit_next_step(h, x, deadline);
      DWORD wrote = 0;
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(body.size() - sent, 1 << 20));
      check(WinHttpWriteData(h, body.data() + sent, chunk, &wrote), x);
      if (wrote == 0) fail(x, ERROR_WINHTTP_CONNECTION_ERROR);
      sent += wrote;
    }
    limit_next_step(h, x, deadline);
    if (!WinHttpReceiveResponse(h, nullptr)) {
      const DWORD error = GetLastError();
      if (answer_certificate_request(h, x, error, answered)) continue;
      fail(x, error);
    }
    DWORD size = sizeof(status);
    check(
        WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX),
        x);
    if (status != HTTP_STATUS_PROXY_AUTH_REQ) break;
    // Windows hands a proxy's 407 over as the answer, to a request it forwards and to the CONNECT
    // of an https tunnel alike. (Wine's WinHTTP, which the tests run on, goes on to a TLS
    // handshake with the proxy after a 407 to CONNECT, which fails as a TLS error.)
    answer_proxy(h, x, answered);
  }

  // A body cut short is a failure, as it is to curl, and not a short answer.
  std::optional<std::uint64_t> announced;
  {
    wchar_t digits[32] = {};
    DWORD digits_size = sizeof(digits);
    if (WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, digits,
                            &digits_size, WINHTTP_NO_HEADER_INDEX)) {
      announced = std::wcstoull(digits, nullptr, 10);
    }
  }

  std::string answer;
  char buffer[16 * 1024];
  for (;;) {
    limit_next_step(h, x, deadline);
    DWORD got = 0;
    if (!WinHttpReadData(h, buffer, sizeof(buffer), &got)) {
      const DWORD error = GetLastError();
      if (announced && error == ERROR_WINHTTP_CONNECTION_ERROR) break;  // told below
      fail(x, error);
    }
    if (got == 0) break;
    if (answer.size() + got > HTTPS_MAX_ANSWER_BYTES) {
      throw TransportError("Failure writing output to destination");
    }
    answer.append(buffer, got);
    x.received = answer.size();
  }
  if (announced && answer.size() < *announced) {
    throw TransportError("transfer closed with " + std::to_string(*announced - answer.size()) +
                         " bytes remaining to read");
  }
  return HttpResponse{static_cast<long>(status), std::move(answer)};
}

}  // namespace kelvaro::approval
