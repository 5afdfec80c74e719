#include "kelvaro/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "kelvaro/log.hpp"

namespace kelvaro::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* SERVER_NAME = "VumoHantu/1.0";

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Does a comma-separated header value hold `token` (any case)?
bool has_token(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (ieq(trim_ows(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Waits until fd is readable/writable or the time runs out. False on time-out.
bool wait_fd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

// A parsed Content-Length for the layer's own decisions: nullopt when absent/empty, and a flag
// for values that are no whole number (the route reports those itself).
struct DeclaredLength {
  bool present = false;
  bool valid = true;
  long long value = 0;
};

DeclaredLength declared_length(const RequestHead& head) {
  DeclaredLength d;
  const std::string* v = head.find("Content-Length");
  if (v == nullptr) return d;
  std::string_view s = *v;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return d;
  d.present = true;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    d.valid = false;
    return d;
  }
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      d.valid = false;
      return d;
    }
    if (n < (1LL << 50)) n = n * 10 + (c - '0');
  }
  d.value = negative ? -n : n;
  return d;
}

}  // namespace

// ---- request head ------------------------------------------------------------------------------

const std::string* RequestHead::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (ieq(h.name, name)) return &h.value;
  }
  return nullptr;
}

ParseResult parse_request_head(std::string_view buffer, RequestHead& out) {
  ParseResult result;
  // Find the end of the head: an empty line (CRLF CRLF, or bare LF LF as lenient peers send).
  std::size_t end = std::string_view::npos;
  std::size_t body_start = 0;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') {
      end = i + 1, body_start = i + 2;
      break;
    }
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') {
      end = i + 1, body_start = i + 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    if (buffer.size() > MAX_HEAD_BYTES) {
      result.status = ParseStatus::too_large;
      result.error = "request head too large";
    }
    return result;
  }
  if (body_start > MAX_HEAD_BYTES) {
    result.status = ParseStatus::too_large;
    result.error = "request head too large";
    return result;
  }
  auto bad = [&](std::string why) {
    result.status = ParseStatus::bad_request;
    result.error = std::move(why);
    return result;
  };

  std::vector<std::string_view> lines;
  std::string_view head = buffer.substr(0, end);
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return bad("empty request line");
  if (lines.size() - 1 > MAX_HEADER_LINES) {
    result.status = ParseStatus::too_large;
    result.error = "too many headers";
    return result;
  }

  // Request line: method SP target SP version, nothing else.
  const std::string_view rl = lines[0];
  for (char c : rl) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return bad("control character in request line");
  }
  const auto sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return bad("bad request line");
  const auto sp2 = rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return bad("bad request line");
  if (rl.find(' ', sp2 + 1) != std::string_view::npos) return bad("bad request line");
  const std::string_view method = rl.substr(0, sp1);
  const std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = rl.substr(sp2 + 1);
  for (char c : method) {
    if (!is_tchar(c)) return bad("bad method");
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return bad("bad request target");
    }
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad("bad HTTP version");

  out.method.assign(method);
  out.target.assign(target);
  out.version.assign(version);
  out.request_line.assign(rl);
  out.headers.clear();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) return bad("empty header line");
    if (line.front() == ' ' || line.front() == '\t') return bad("folded header line");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("bad header line");
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!is_tchar(c)) return bad("bad header name");
    }
    const std::string_view value = trim_ows(line.substr(colon + 1));
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return bad("control character in header value");
    }
    out.headers.push_back(Header{std::string(name), std::string(value)});
  }
  result.status = ParseStatus::complete;
  result.head_bytes = body_start;
  return result;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string http_date() {
  // Formatting the date is the costliest part of a tiny answer; it changes once a second.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm gmt{};
    gmtime_r(&now, &gmt);
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[gmt.tm_wday],
                  gmt.tm_mday, MONTHS[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min,
                  gmt.tm_sec);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// ---- connection ------------------------------------------------------------------------------

class Connection {
 public:
  Connection(Server& server, int fd, std::string client_ip)
      : server_(server), fd_(fd), client_ip_(std::move(client_ip)) {}

  void serve(RequestHandler& handler);

  // Moves up to `n` bytes of body into `out`, waiting for them; false on stall or close.
  void read_exact(std::string& out, std::size_t n);
  void write_all(std::string_view bytes);

 private:
  // Reads more bytes into buf_. False on orderly close; throws ConnectionError on time-out or
  // error.
  bool fill(std::chrono::milliseconds timeout);
  void answer_error(RequestHandler& handler, int status, std::string_view text,
                    std::string_view log_text);
  // After an answer: makes sure no unread body is taken for the next request.
  bool settle_body(const RequestHead& head, const Exchange& ex);

  Server& server_;
  int fd_;
  std::string client_ip_;
  std::string buf_;
  std::size_t pos_ = 0;  // start of unconsumed bytes in buf_
};

bool Connection::fill(std::chrono::milliseconds timeout) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (!wait_fd(fd_, POLLIN, timeout)) throw ConnectionError("timed out waiting for the peer");
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    throw ConnectionError(std::string("receive failed: ") + std::strerror(errno));
  }
}

void Connection::read_exact(std::string& out, std::size_t n) {
  out.reserve(out.size() + n);
  while (n > 0) {
    if (pos_ == buf_.size()) {
      if (!fill(server_.options_.stall_timeout)) {
        throw ConnectionError("connection closed before the whole body arrived");
      }
    }
    const std::size_t take = std::min(n, buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
    n -= take;
  }
}

void Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd_, POLLOUT, server_.options_.stall_timeout)) {
        throw ConnectionError("timed out writing the answer");
      }
      continue;
    }
    throw ConnectionError(std::string("send failed: ") + std::strerror(errno));
  }
}

void Connection::answer_error(RequestHandler& handler, int status, std::string_view text,
                              std::string_view log_text) {
  handler.log_message(client_ip_, "code " + std::to_string(status) + ", message " +
                                      std::string(log_text));
  std::string body(text);
  body += "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(reason_phrase(status)) + "\r\nServer: " + SERVER_NAME +
                    "\r\nDate: " + http_date() +
                    "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8"
                    "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  try {
    write_all(out);
  } catch (const ConnectionError&) {
    // The peer is gone; the connection ends either way.
  }
}

bool Connection::settle_body(const RequestHead& head, const Exchange& ex) {
  if (ex.closing()) return false;
  if (head.find("Transfer-Encoding") != nullptr) return false;  // never read; cannot skip safely
  const DeclaredLength d = declared_length(head);
  if (!d.present) return true;
  if (!d.valid || d.value < 0) return false;  // the peer's framing is unknown
  const auto declared = static_cast<std::size_t>(d.value);
  if (ex.body_bytes_read() >= declared) return true;
  std::size_t left = declared - ex.body_bytes_read();
  // Discard the rest of a body that no route read (bounded by MAX_BODY_BYTES at the head).
  while (left > 0) {
    if (pos_ == buf_.size() && !fill(server_.options_.stall_timeout)) return false;
    const std::size_t take = std::min(left, buf_.size() - pos_);
    pos_ += take;
    left -= take;
  }
  return true;
}

void Connection::serve(RequestHandler& handler) {
  for (;;) {
    // Wait for (the rest of) a request head.
    RequestHead head;
    ParseResult parsed;
    bool first = true;
    for (;;) {
      if (pos_ < buf_.size()) {
        parsed = parse_request_head(std::string_view(buf_).substr(pos_), head);
        if (parsed.status != ParseStatus::incomplete) break;
      }
      const auto timeout = (first && pos_ == buf_.size()) ? server_.options_.idle_timeout
                                                          : server_.options_.stall_timeout;
      first = false;
      if (!fill(timeout)) return;  // the peer closed between or inside a head
    }
    if (parsed.status == ParseStatus::too_large) {
      answer_error(handler, 431, "Request Header Fields Too Large", parsed.error);
      return;
    }
    if (parsed.status == ParseStatus::bad_request) {
      answer_error(handler, 400, "Bad Request", parsed.error);
      return;
    }
    pos_ += parsed.head_bytes;

    const DeclaredLength declared = declared_length(head);
    if (declared.valid && declared.value > static_cast<long long>(MAX_BODY_BYTES)) {
      answer_error(handler, 413, "Content Too Large", "request body too large");
      return;
    }

    bool keep_alive = head.version == "HTTP/1.1"
                          ? !has_token(head.find("Connection"), "close")
                          : has_token(head.find("Connection"), "keep-alive");

    Exchange ex(*this, std::move(head), client_ip_);
    const std::string& method = ex.head().method;
    try {
      if (method == "GET") {
        handler.do_GET(ex);
      } else if (method == "POST") {
        handler.do_POST(ex);
      } else if (method == "OPTIONS") {
        handler.do_OPTIONS(ex);
      } else {
        answer_error(handler, 501, "Not Implemented",
                     "Unsupported method ('" + method + "')");
        return;
      }
    } catch (const std::exception& e) {
      // A failure that the handler did not answer: no answer is written, the connection ends.
      handler.log_message(client_ip_, std::string("handler failed: ") + e.what());
      return;
    }
    if (!ex.answered()) return;  // nothing was written; the peer would wait for ever
    if (!keep_alive) return;
    if (!settle_body(ex.head(), ex)) return;
  }
}

// ---- exchange ----------------------------------------------------------------------------------

Exchange::Exchange(Connection& conn, RequestHead head, std::string client_ip)
    : conn_(conn), head_(std::move(head)), client_ip_(std::move(client_ip)) {}

std::string Exchange::read_body(std::size_t n) {
  if (n > MAX_BODY_BYTES) throw std::length_error("request body too large");
  std::string out;
  try {
    conn_.read_exact(out, n);
  } catch (...) {
    close_after_ = true;  // the rest of the body is unknown now
    throw;
  }
  body_read_ += n;
  return out;
}

std::string Exchange::status_line(int status, std::size_t body_size) {
  (void)body_size;
  std::string line = "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  line += reason_phrase(status);
  line += "\r\nServer: ";
  line += SERVER_NAME;
  line += "\r\nDate: ";
  line += http_date();
  line += "\r\n";
  return line;
}

void Exchange::write(std::string_view bytes) {
  answered_ = true;
  try {
    conn_.write_all(bytes);
  } catch (...) {
    close_after_ = true;
    throw;
  }
}

// ---- server ------------------------------------------------------------------------------------

Server::Server(const std::string& host, int port, HandlerFactory factory, ServerOptions options)
    : host_(host), factory_(std::move(factory)), options_(options) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(listen_fd_);
    throw std::system_error(EINVAL, std::generic_category(),
                            "cannot bind " + host + ":" + std::to_string(port));
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    throw std::system_error(err, std::generic_category(),
                            "cannot bind " + host + ":" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Server::~Server() {
  shutdown();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void Server::note_refused() {
  // Log at most once a minute: a flood must not turn into a flood of log lines.
  const auto now = Clock::now();
  bool log_now = false;
  {
    std::lock_guard lock(mutex_);
    if (last_refusal_log_ == Clock::time_point{} ||
        now - last_refusal_log_ >= std::chrono::minutes(1)) {
      last_refusal_log_ = now;
      log_now = true;
    }
  }
  if (log_now) {
    log::get("kelvaro.http_api")
        ->warn("local HTTP: {} connections open, refusing more", options_.max_connections);
  }
}

void Server::serve_forever() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    serving_ = true;
  }
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      break;
    }
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    {
      std::unique_lock lock(mutex_);
      if (stopping_ || live_threads_ >= options_.max_connections) {
        lock.unlock();
        ::close(fd);
        if (!stopping_) note_refused();
        continue;
      }
      open_fds_.insert(fd);
      ++live_threads_;
    }
    const int nodelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    try {
      std::thread([this, fd, client = std::string(ip)]() mutable {
        serve_connection(fd, std::move(client));
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: refuse this connection, keep serving the others.
      std::lock_guard lock(mutex_);
      open_fds_.erase(fd);
      ::close(fd);
      --live_threads_;
    }
  }
  std::lock_guard lock(mutex_);
  serving_ = false;
  threads_done_.notify_all();
}

void Server::serve_connection(int fd, std::string client_ip) {
  name_this_thread("hantu-http-conn");
  try {
    auto handler = factory_();
    Connection conn(*this, fd, std::move(client_ip));
    conn.serve(*handler);
  } catch (...) {
    // A connection that fails ends alone; the server goes on.
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
  --live_threads_;
  threads_done_.notify_all();
}

void Server::shutdown() {
  std::unique_lock lock(mutex_);
  if (!stopping_.exchange(true)) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  threads_done_.wait(lock, [this] { return live_threads_ == 0 && !serving_; });
}

}  // namespace kelvaro::http
