#include "kelvaro/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>

#include "kelvaro/log.hpp"
#include "kelvaro/platform/thread_name.hpp"
#include "kelvaro/text.hpp"

namespace kelvaro::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* SERVER_NAME = "VumoHantu/1.0";

using text::ieq;
using text::is_tchar;
using text::trim_ows;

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

DeclaredLength parse_length(std::string_view s) {
  DeclaredLength d;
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

DeclaredLength declared_length(const RequestHead& head) {
  const std::string* v = head.find("Content-Length");
  return v == nullptr ? DeclaredLength{} : parse_length(*v);
}

bool same_length(std::string_view a, std::string_view b) {
  const DeclaredLength x = parse_length(a);
  const DeclaredLength y = parse_length(b);
  if (x.present && x.valid && y.present && y.valid) return x.value == y.value;
  return trim_ows(a) == trim_ows(b);
}

// Why the end of this request, or the server it is meant for, is in doubt; empty when neither
// is (RFC 9112 6.3: such a message may be an attempt to smuggle a second request).
std::string framing_fault(const RequestHead& head) {
  const std::string* length = nullptr;
  const std::string* host = nullptr;
  bool chunked = false;
  for (const Header& h : head.headers) {
    if (ieq(h.name, "Content-Length")) {
      if (length == nullptr) {
        length = &h.value;
      } else if (!same_length(*length, h.value)) {
        return "conflicting Content-Length headers";
      }
    } else if (ieq(h.name, "Transfer-Encoding")) {
      chunked = true;
    } else if (ieq(h.name, "Host")) {
      if (host == nullptr) {
        host = &h.value;
      } else if (!ieq(*host, h.value)) {
        return "conflicting Host headers";
      }
    }
  }
  if (chunked && length != nullptr) return "both Content-Length and Transfer-Encoding";
  return {};
}

// Failures of accept(2) that belong to one connection attempt (Linux passes a connection's
// pending network errors on to accept): the next attempt may well succeed.
bool is_peer_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Both ends of an accepted connection; false when they are not IPv4 addresses.
bool ends_of(int fd, sockaddr_in& peer, sockaddr_in& local) {
  socklen_t peer_len = sizeof peer;
  socklen_t local_len = sizeof local;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
         peer.sin_family == AF_INET && local.sin_family == AF_INET;
}

// Stops sending, then reads and drops what the peer still sends for a moment, so that closing
// with unread bytes does not reset the connection before the peer has read the last answer.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + LINGER_TIME;
  char sink[16 * 1024];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !wait_fd(fd, POLLIN, left)) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace

// ---- request head -------------------------------------------------------------------------------

const std::string* RequestHead::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (ieq(h.name, name)) return &h.value;
  }
  return nullptr;
}

namespace {

ParseResult parse_head(std::string_view buffer, RequestHead& out, bool limits) {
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
    if (limits && buffer.size() > MAX_HEAD_BYTES) {
      result.status = ParseStatus::too_large;
      result.error = "request head too large";
    }
    return result;
  }
  if (limits && body_start > MAX_HEAD_BYTES) {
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
  if (limits && lines.size() - 1 > MAX_HEADER_LINES) {
    result.status = ParseStatus::too_large;
    result.error = "too many headers";
    return result;
  }

  // Request line: method SP target SP version, nothing else.
  const std::string_view rl = lines[0];
  for (char c : rl) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return bad("control character in request line");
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

}  // namespace

ParseResult parse_request_head(std::string_view buffer, RequestHead& out) {
  return parse_head(buffer, out, true);
}

std::optional<RequestHead> salvage_request_head(std::string_view buffer) {
  // Keep the whole lines (a head cut for its size ends inside one) and end the head there.
  const auto last = buffer.rfind('\n');
  if (last == std::string_view::npos) return std::nullopt;
  std::string head(buffer.substr(0, last + 1));
  head += "\r\n";
  RequestHead out;
  if (parse_head(head, out, false).status != ParseStatus::complete) return std::nullopt;
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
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

// ---- connection ---------------------------------------------------------------------------------

class Connection {
 public:
  Connection(Server& server, int fd, std::string client_ip, bool peer_is_this_user)
      : server_(server),
        fd_(fd),
        client_ip_(std::move(client_ip)),
        peer_is_this_user_(peer_is_this_user) {}

  void serve(RequestHandler& handler);

  // Moves exactly `n` bytes of body into `out`, waiting for them within the body's deadline.
  void read_exact(std::string& out, std::size_t n);
  void write_all(std::string_view bytes);
  Server& server() { return server_; }
  bool peer_is_this_user() const { return peer_is_this_user_; }

 private:
  // Reads more bytes into buf_. False on orderly close; throws ConnectionError on time-out or
  // error.
  bool fill(std::chrono::milliseconds timeout);
  // fill(), giving up on a stall and at `deadline` alike.
  bool fill_until(Clock::time_point deadline, const char* what);
  Clock::time_point body_deadline(std::size_t bytes) const;
  // The answer to a request whose head could not be read: plain text, no handler involved.
  void answer_error(RequestHandler& handler, int status, std::string_view text,
                    std::string_view log_text);
  // The layer's refusal of a request whose head it read, in the handler's form.
  void refuse(RequestHandler& handler, Exchange& ex, int status, std::string_view code,
              std::string_view log_text);
  // After an answer: makes sure no unread body is taken for the next request.
  bool settle_body(const RequestHead& head, const Exchange& ex);

  Server& server_;
  int fd_;
  std::string client_ip_;
  bool peer_is_this_user_;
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

bool Connection::fill_until(Clock::time_point deadline, const char* what) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) throw ConnectionError(std::string(what) + " took too long");
  return fill(std::min(left, server_.options_.stall_timeout));
}

Clock::time_point Connection::body_deadline(std::size_t bytes) const {
  const ServerOptions& o = server_.options_;
  auto allowed = o.body_timeout_floor;
  if (o.body_min_rate > 0) {
    const auto proportional = std::chrono::milliseconds(static_cast<long long>(
        bytes / o.body_min_rate * 1000 + bytes % o.body_min_rate * 1000 / o.body_min_rate));
    allowed = std::max(allowed, proportional);
  }
  return Clock::now() + allowed;
}

void Connection::read_exact(std::string& out, std::size_t n) {
  out.reserve(out.size() + n);
  const auto deadline = body_deadline(n);
  while (n > 0) {
    if (pos_ == buf_.size()) {
      if (!fill_until(deadline, "request body")) {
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
  handler.log_message(client_ip_,
                      "code " + std::to_string(status) + ", message " + std::string(log_text));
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

void Connection::refuse(RequestHandler& handler, Exchange& ex, int status, std::string_view code,
                        std::string_view log_text) {
  handler.log_message(client_ip_,
                      "code " + std::to_string(status) + ", message " + std::string(log_text));
  try {
    handler.send_layer_error(ex, status, code);
  } catch (const std::exception&) {
    ex.close_after();  // the peer is gone, or the answer failed half-way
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
  // A request that asked to be told before sending its body, and was not, may send it or not.
  if (ex.continue_pending()) return false;
  std::size_t left = declared - ex.body_bytes_read();
  // Discard the rest of a body that no route read (bounded by MAX_BODY_BYTES at the head).
  const auto deadline = body_deadline(left);
  while (left > 0) {
    if (pos_ == buf_.size() && !fill_until(deadline, "request body")) return false;
    const std::size_t take = std::min(left, buf_.size() - pos_);
    pos_ += take;
    left -= take;
  }
  return true;
}

void Connection::serve(RequestHandler& handler) {
  const ServerOptions& options = server_.options_;
  for (;;) {
    // Wait for a request, then for the rest of its head, which has HEAD_TIMEOUT from the first
    // byte on however it trickles in.
    RequestHead head;
    ParseResult parsed;
    std::optional<Clock::time_point> head_deadline;
    for (;;) {
      if (pos_ < buf_.size()) {
        if (!head_deadline) head_deadline = Clock::now() + options.head_timeout;
        parsed = parse_request_head(std::string_view(buf_).substr(pos_), head);
        if (parsed.status != ParseStatus::incomplete) break;
        if (!fill_until(*head_deadline, "request head")) return;
      } else if (!fill(options.idle_timeout)) {
        return;  // the peer closed between requests
      }
    }
    if (parsed.status == ParseStatus::too_large) {
      if (auto salvaged = salvage_request_head(std::string_view(buf_).substr(pos_))) {
        Exchange ex(*this, std::move(*salvaged), client_ip_);
        ex.close_after();
        refuse(handler, ex, 431, "header_too_large", parsed.error);
      } else {
        answer_error(handler, 431, "Request Header Fields Too Large", parsed.error);
      }
      return;
    }
    if (parsed.status == ParseStatus::bad_request) {
      answer_error(handler, 400, "Bad Request", parsed.error);
      return;
    }
    pos_ += parsed.head_bytes;

    const DeclaredLength declared = declared_length(head);
    const std::string fault = framing_fault(head);
    const bool keep_alive = head.version == "HTTP/1.1"
                                ? !has_token(head.find("Connection"), "close")
                                : has_token(head.find("Connection"), "keep-alive");

    Exchange ex(*this, std::move(head), client_ip_);
    if (!fault.empty()) {
      // Where this request ends, or whom it is for, is in doubt: a second request read from
      // its body would be smuggled past whatever judged the first.
      ex.close_after();
      refuse(handler, ex, 400, "bad_request", fault);
      return;
    }
    if (declared.valid && declared.value > static_cast<long long>(MAX_BODY_BYTES)) {
      ex.close_after();
      refuse(handler, ex, 413, "too_large", "request body too large");
      return;
    }
    const std::string& method = ex.head().method;
    try {
      if (method == "GET") {
        handler.do_GET(ex);
      } else if (method == "POST") {
        handler.do_POST(ex);
      } else if (method == "OPTIONS") {
        handler.do_OPTIONS(ex);
      } else {
        ex.close_after();
        refuse(handler, ex, 501, "not_implemented", "Unsupported method ('" + method + "')");
        return;
      }
    } catch (const BodyBudgetSpent& e) {
      if (server_.log_due(server_.last_budget_log_)) {
        log::get("kelvaro.http_api")
            ->warn("local HTTP: request bodies in flight fill the {} MiB budget, refusing more",
                   options.body_budget / (1024 * 1024));
      }
      if (ex.answered()) return;
      refuse(handler, ex, 503, "busy", e.what());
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

// ---- exchange -----------------------------------------------------------------------------------

Exchange::Exchange(Connection& conn, RequestHead head, std::string client_ip)
    : conn_(conn), head_(std::move(head)), client_ip_(std::move(client_ip)) {
  // HTTP/1.0 clients know no interim answers and never wait for one.
  expects_continue_ =
      head_.version == "HTTP/1.1" && has_token(head_.find("Expect"), "100-continue");
}

Exchange::~Exchange() {
  if (budget_taken_ > 0) conn_.server().give_back_budget(budget_taken_);
}

bool Exchange::peer_is_this_user() const { return conn_.peer_is_this_user(); }

std::string Exchange::read_body(std::size_t n) {
  if (n > MAX_BODY_BYTES) throw std::length_error("request body too large");
  if (n > SMALL_BODY_BYTES) {
    if (!conn_.server().take_budget(n)) throw BodyBudgetSpent();
    budget_taken_ += n;
  }
  std::string out;
  try {
    if (continue_pending() && n > 0) {
      continue_sent_ = true;
      conn_.write_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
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

void RequestHandler::send_layer_error(Exchange& ex, int status, std::string_view code) {
  (void)code;
  std::string body(reason_phrase(status));
  body += "\n";
  std::string out = ex.status_line(status, body.size());
  if (ex.closing()) out += "Connection: close\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  ex.write(out);
}

// ---- server -------------------------------------------------------------------------------------

Server::Server(const std::string& host, int port, HandlerFactory factory, ServerOptions options)
    : host_(host), factory_(std::move(factory)), options_(std::move(options)) {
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

bool Server::log_due(Clock::time_point& last) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  if (last != Clock::time_point{} && now - last < std::chrono::minutes(1)) return false;
  last = now;
  return true;
}

bool Server::take_budget(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (n > options_.body_budget || budget_used_ > options_.body_budget - n) return false;
  budget_used_ += n;
  return true;
}

void Server::give_back_budget(std::size_t n) {
  std::lock_guard lock(mutex_);
  budget_used_ -= n;
}

void Server::serve_forever() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    serving_ = true;
  }
  while (!stopping_) {
    const int fd = options_.accept ? options_.accept(listen_fd_)
                                   : ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (stopping_) break;
      if (is_peer_error(err)) continue;  // that connection failed; the next one may not
      // Anything else (no file descriptors or memory, a firewall's refusal, a listening socket
      // gone wrong) may clear: keep accepting, or later clients would wait in the backlog for
      // ever.
      if (log_due(last_accept_log_)) {
        log::get("kelvaro.http_api")
            ->warn("local HTTP: accepting a connection failed ({}), retrying", std::strerror(err));
      }
      std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
      continue;
    }
    {
      std::unique_lock lock(mutex_);
      if (stopping_ || live_threads_ >= options_.max_connections) {
        lock.unlock();
        ::close(fd);
        if (!stopping_ && log_due(last_refusal_log_)) {
          log::get("kelvaro.http_api")
              ->warn("local HTTP: {} connections open, refusing more", options_.max_connections);
        }
        continue;
      }
      open_fds_.insert(fd);
      ++live_threads_;
    }
    const int nodelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    try {
      std::thread([this, fd] { serve_connection(fd); }).detach();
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

void Server::serve_connection(int fd) {
  platform::name_this_thread("hantu-http-conn");
  try {
    // Once per connection, on its own thread: its far end cannot change while it lasts.
    sockaddr_in peer{};
    sockaddr_in local{};
    const bool known = ends_of(fd, peer, local);
    char ip[INET_ADDRSTRLEN] = "?";
    if (known) ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    const std::string client_ip = ip;
    const platform::PeerUser who =
        options_.peer_user ? options_.peer_user(fd)
        : known            ? platform::loopback_peer_user(peer, local)
                           : platform::PeerUser{false, "owner unknown (no peer address)"};
    if (!who.this_user && log_due(last_foreign_log_)) {
      log::get("kelvaro.http_api")
          ->warn("local HTTP: refusing requests from {} of another user ({})", client_ip,
                 who.description);
    }
    auto handler = factory_();
    Connection conn(*this, fd, client_ip, who.this_user);
    conn.serve(*handler);
  } catch (...) {
    // A connection that fails ends alone; the server goes on.
  }
  linger_close(fd);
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
