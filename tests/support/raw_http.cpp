#include "support/raw_http.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kelvaro/base/text.hpp"
#include "support/http_head.hpp"

namespace kelvaro::testing {
namespace {

// The few socket calls whose names or error reporting differ between POSIX and Winsock.
#if defined(_WIN32)
using Native = SOCKET;

Native open_socket() {
  // Winsock needs its start-up call before the first socket of the process; a program that
  // uses no Asio socket before this one has not had it yet. Never undone: sockets of other
  // parts may outlive any one connection.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return INVALID_SOCKET;
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
void close_socket(Native s) { ::closesocket(s); }
int last_error() { return ::WSAGetLastError(); }
std::string error_text(int err) { return "Winsock error " + std::to_string(err); }
bool interrupted(int err) { return err == WSAEINTR; }
bool was_reset(int err) { return err == WSAECONNRESET || err == WSAECONNABORTED; }
constexpr int SEND_FLAGS = 0;
constexpr int SHUT_SEND = SD_SEND;
// Waits until `s` has bytes (or an end) to read: > 0 ready, 0 time-out, < 0 failure.
int wait_readable(Native s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
#else
using Native = int;

Native open_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void close_socket(Native s) { ::close(s); }
int last_error() { return errno; }
std::string error_text(int err) { return std::strerror(err); }
bool interrupted(int err) { return err == EINTR; }
bool was_reset(int err) { return err == ECONNRESET; }
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int SHUT_SEND = SHUT_WR;
int wait_readable(Native s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
#endif

Native native(std::intptr_t fd) { return static_cast<Native>(fd); }

}  // namespace

std::optional<std::string> RawResponse::header(const std::string& name) const {
  return find_header(headers, name);
}

std::vector<std::string> RawResponse::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

RawConnection::RawConnection(int port, const std::string& host) {
  const Native s = open_socket();
  _fd = static_cast<std::intptr_t>(s);
  if (_fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = last_error();
    close_socket(s);
    _fd = -1;
    throw std::runtime_error("connect failed: " + error_text(err));
  }
}

RawConnection::~RawConnection() {
  if (_fd >= 0) close_socket(native(_fd));
}

void RawConnection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - off, 1 << 30));
    const auto n = ::send(native(_fd), bytes.data() + off, chunk, SEND_FLAGS);
    if (n < 0) {
      const int err = last_error();
      if (interrupted(err)) continue;
      throw std::runtime_error("send failed: " + error_text(err));
    }
    off += static_cast<std::size_t>(n);
  }
}

void RawConnection::shutdown_write() { ::shutdown(native(_fd), SHUT_SEND); }

RawResponse RawConnection::read_response(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fill = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || wait_readable(native(_fd), static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("timed out waiting for the answer");
    }
    char chunk[65536];
    const auto n = ::recv(native(_fd), chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed before a whole answer");
    _buf.append(chunk, static_cast<std::size_t>(n));
  };
  std::size_t end;
  while ((end = _buf.find("\r\n\r\n")) == std::string::npos) fill();
  RawResponse r;
  const std::string head = _buf.substr(0, end);
  _buf.erase(0, end + 4);
  r.status_line = head.substr(0, head.find("\r\n"));
  if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
  r.headers = parse_header_fields(head);
  std::size_t length = 0;
  if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
  while (_buf.size() < length) fill();
  r.body = _buf.substr(0, length);
  _buf.erase(0, length);
  return r;
}

bool RawConnection::closed_within(std::chrono::milliseconds timeout) {
  if (!_buf.empty()) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (wait_readable(native(_fd), static_cast<int>(left.count())) <= 0) return false;
    char c;
    const auto n = ::recv(native(_fd), &c, 1, 0);
    if (n == 0) return true;
    if (n < 0) return was_reset(last_error());
    return false;  // more bytes arrived instead
  }
}

RawResponse http_request(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body) {
  RawConnection c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& h : headers) has_host = has_host || text::ieq(h.first, "host");
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  return c.read_response();
}

#if !defined(_WIN32)
std::optional<std::string> exchange_as_user(unsigned uid, int port, const std::string& request,
                                            std::chrono::milliseconds timeout) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // A server that resets the connection at once may do so before the request is out.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) &&
        errno != ECONNRESET && errno != EPIPE) {
      ::_exit(4);
    }
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      if (::write(out[1], chunk, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n > 0) {
      answer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

namespace {

constexpr int MOST_FOREIGN_PEERS = 512;

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// A connection to 127.0.0.1:port that has sent `opening`; -1 when none could be made. Only
// system calls: it runs in a child forked from a process with threads.
int open_foreign(int port, const std::string& opening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (!opening.empty()) ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
  return fd;
}

}  // namespace

ForeignPeers::ForeignPeers(unsigned uid, int port, int count, std::string opening,
                           std::string trickle, std::chrono::milliseconds interval) {
  count = std::clamp(count, 1, MOST_FOREIGN_PEERS);
  int ready[2];
  if (::pipe(ready) != 0) return;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int fds[MOST_FOREIGN_PEERS];
    std::size_t trickled[MOST_FOREIGN_PEERS] = {};
    pollfd polls[MOST_FOREIGN_PEERS];
    for (int i = 0; i < count; ++i) fds[i] = open_foreign(port, opening);
    const char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(3);
    ::close(ready[1]);
    constexpr int TICK_MS = 50;
    long long next_byte = monotonic_ms() + interval.count();
    for (;;) {
      for (int i = 0; i < count; ++i) polls[i] = {fds[i], POLLIN, 0};  // poll skips fds < 0
      ::poll(polls, static_cast<nfds_t>(count), TICK_MS);
      for (int i = 0; i < count; ++i) {
        if (fds[i] < 0 || polls[i].revents == 0) continue;
        char sink[4096];
        const ssize_t got = ::recv(fds[i], sink, sizeof sink, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
      for (int i = 0; i < count; ++i) {
        if (fds[i] < 0) {
          fds[i] = open_foreign(port, opening);
          trickled[i] = 0;
        }
      }
      if (!trickle.empty() && monotonic_ms() >= next_byte) {
        for (int i = 0; i < count; ++i) {
          if (fds[i] < 0) continue;
          ::send(fds[i], &trickle[trickled[i]++ % trickle.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        next_byte += interval.count();
      }
    }
  }
  ::close(ready[1]);
  _child = child;
  pollfd p{ready[0], POLLIN, 0};
  char one = 0;
  _started = ::poll(&p, 1, 10'000) > 0 && ::read(ready[0], &one, 1) == 1;
  ::close(ready[0]);
}

ForeignPeers::~ForeignPeers() {
  if (_child <= 0) return;
  ::kill(_child, SIGKILL);
  int status = 0;
  while (::waitpid(_child, &status, 0) < 0 && errno == EINTR) {
  }
}
#endif

}  // namespace kelvaro::testing
