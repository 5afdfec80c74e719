#include "support/window_page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "kelvaro/base/json_text.hpp"
#include "support/http_head.hpp"
#include "support/test_ca.hpp"

namespace kelvaro::testing {
namespace {

// One accepted connection, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL_CTX* ctx) : _fd(fd) {
    if (ctx != nullptr) {
      _ssl = SSL_new(ctx);
      SSL_set_fd(_ssl, _fd);
      if (SSL_accept(_ssl) != 1) _ok = false;
    }
  }
  ~Stream() {
    if (_ssl != nullptr) {
      if (_ok) SSL_shutdown(_ssl);
      SSL_free(_ssl);
    }
  }
  bool ok() const { return _ok; }
  long read(char* buf, std::size_t n) {
    if (_ssl != nullptr) return SSL_read(_ssl, buf, static_cast<int>(n));
    return ::recv(_fd, buf, n, 0);
  }
  bool write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      long n = _ssl != nullptr
                   ? SSL_write(_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                   : ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int _fd;
  SSL* _ssl = nullptr;
  bool _ok = true;
};

std::string reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 418:
      return "I'm a teapot";
    default:
      return "Status";
  }
}

}  // namespace

std::optional<std::string> PageRequest::header(const std::string& name) const {
  return find_header(headers, name);
}

struct PageServer::Impl {
  int listen_fd = -1;
  SSL_CTX* ssl = nullptr;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::string> pages;
  std::function<std::optional<PageReply>(const PageRequest&)> handler;
  std::vector<PageRequest> requests;
  std::vector<boost::json::object> reports;
  std::set<int> open_fds;
  std::vector<std::thread> workers;

  void serve(int fd);
  PageReply answer(const PageRequest& req);
};

PageReply PageServer::Impl::answer(const PageRequest& req) {
  std::function<std::optional<PageReply>(const PageRequest&)> h;
  {
    std::lock_guard lock(mutex);
    h = handler;
  }
  if (h) {
    if (auto r = h(req)) return *r;
  }
  if (req.method == "POST" && req.path == "/report") {
    auto parsed = json_text::parse(req.body);
    std::lock_guard lock(mutex);
    if (parsed && parsed->is_object()) reports.push_back(parsed->get_object());
    changed.notify_all();
    return PageReply{204, "text/plain", "", {{"Access-Control-Allow-Origin", "*"}}};
  }
  std::lock_guard lock(mutex);
  if (req.method == "GET") {
    if (auto it = pages.find(req.path); it != pages.end())
      return PageReply{200, "text/html; charset=utf-8", it->second, {}};
  }
  return PageReply{404, "text/plain", "not found", {}};
}

void PageServer::Impl::serve(int fd) {
  timeval tv{};
  tv.tv_sec = 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  {
    Stream stream(fd, ssl);
    if (stream.ok()) {
      std::string in;
      char buf[65536];
      std::size_t head_end = std::string::npos;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const long n = stream.read(buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (head_end != std::string::npos) {
        PageRequest req;
        const std::string head = in.substr(0, head_end);
        const std::string line = head.substr(0, head.find("\r\n"));
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 + 1);
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.path = req.target.substr(0, req.target.find('?'));
        req.headers = parse_header_fields(head);
        std::size_t length = 0;
        if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
        req.body = in.substr(head_end + 4);
        while (req.body.size() < length) {
          const long n = stream.read(buf, sizeof buf);
          if (n <= 0) break;
          req.body.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mutex);
          requests.push_back(req);
        }
        const PageReply reply = answer(req);
        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
        out += "Content-Type: " + reply.content_type + "\r\n";
        out += "Cache-Control: no-store\r\n";
        for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) +
               "\r\nConnection: close\r\n\r\n";
        out += reply.body;
        stream.write(out);
      }
    }
  }
  std::lock_guard lock(mutex);
  open_fds.erase(fd);
  ::close(fd);
}

PageServer::PageServer(Scheme scheme) : _scheme(scheme), _impl(std::make_shared<Impl>()) {
  if (scheme == Scheme::https) {
    const TestCa& ca = shared_test_ca();
    _impl->ssl = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio =
        BIO_new_mem_buf(ca.server_cert_pem().data(), static_cast<int>(ca.server_cert_pem().size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio =
        BIO_new_mem_buf(ca.server_key_pem().data(), static_cast<int>(ca.server_key_pem().size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(_impl->ssl, cert) != 1 ||
        SSL_CTX_use_PrivateKey(_impl->ssl, key) != 1) {
      throw std::runtime_error("page server: cannot load the test certificate");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  _impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(_impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(_impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(_impl->listen_fd, 64) != 0) {
    throw std::runtime_error("page server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(_impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  _impl->acceptor = std::thread([impl = _impl.get()] {
    for (;;) {
      const int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (impl->stopping) return;
        continue;
      }
      std::lock_guard lock(impl->mutex);
      if (impl->stopping) {
        ::close(fd);
        return;
      }
      impl->open_fds.insert(fd);
      impl->workers.emplace_back([impl, fd] { impl->serve(fd); });
    }
  });
}

PageServer::~PageServer() {
  _impl->stopping = true;
  ::shutdown(_impl->listen_fd, SHUT_RDWR);
  _impl->acceptor.join();
  ::close(_impl->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(_impl->mutex);
    for (int fd : _impl->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(_impl->workers);
  }
  for (auto& t : workers) t.join();
  if (_impl->ssl != nullptr) SSL_CTX_free(_impl->ssl);
}

std::string PageServer::origin() const {
  return std::string(_scheme == Scheme::https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(_port);
}

void PageServer::page(const std::string& path, std::string html) {
  std::lock_guard lock(_impl->mutex);
  _impl->pages[path] = std::move(html);
}

void PageServer::handle(std::function<std::optional<PageReply>(const PageRequest&)> handler) {
  std::lock_guard lock(_impl->mutex);
  _impl->handler = std::move(handler);
}

std::vector<PageRequest> PageServer::requests() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->requests;
}

std::vector<boost::json::object> PageServer::reports(const std::string& kind) const {
  std::lock_guard lock(_impl->mutex);
  std::vector<boost::json::object> out;
  for (const auto& r : _impl->reports) {
    if (json_text::text_of(r, "kind") == kind) out.push_back(r);
  }
  return out;
}

std::vector<boost::json::object> PageServer::wait_reports(const std::string& kind,
                                                          std::size_t count,
                                                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(_impl->mutex);
  for (;;) {
    std::vector<boost::json::object> out;
    for (const auto& r : _impl->reports) {
      if (json_text::text_of(r, "kind") == kind) out.push_back(r);
    }
    if (out.size() >= count || std::chrono::steady_clock::now() >= deadline) return out;
    _impl->changed.wait_until(lock, deadline);
  }
}

boost::json::object PageServer::wait_report(const std::string& kind,
                                            std::chrono::milliseconds timeout) const {
  auto all = wait_reports(kind, 1, timeout);
  return all.empty() ? boost::json::object{} : all.front();
}

}  // namespace kelvaro::testing
