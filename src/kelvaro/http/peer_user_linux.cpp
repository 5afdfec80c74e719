#include "kelvaro/http/peer_user_linux.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kelvaro/base/fd_linux.hpp"

namespace kelvaro::http {
namespace {

// The socket address of `end`, as the system's tables and calls take it.
sockaddr_in socket_address(const Ipv4End& end) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(end.port);
  std::memcpy(&a.sin_addr.s_addr, end.address.data(), end.address.size());
  return a;
}

std::optional<std::uint32_t> hex_word(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= std::uint32_t(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      v |= std::uint32_t(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      v |= std::uint32_t(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Whether a table's "ADDRESS:PORT" field names `end`. The kernel prints each 32-bit word of the
// address as the host reads the network-order bytes (so 127.0.0.1 is "0100007F" on a
// little-endian machine) and the port as a plain number. Comparing the words with the bytes of
// the socket address as they lie in memory holds on any byte order.
bool names_endpoint(std::string_view field, const sockaddr_in& end) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos || field.size() - colon - 1 != 4) return false;
  const auto port = hex_word("0000" + std::string(field.substr(colon + 1)));
  if (!port || *port != ntohs(end.sin_port)) return false;
  const std::string_view addr = field.substr(0, colon);
  const std::uint32_t ipv4 = end.sin_addr.s_addr;
  if (addr.size() == 8) return hex_word(addr) == ipv4;
  if (addr.size() != 32) return false;
  // IPv6 sockets reach an IPv4 listener through IPv4-mapped addresses, ::ffff:a.b.c.d.
  static constexpr unsigned char MAPPED_PREFIX[4] = {0, 0, 0xFF, 0xFF};
  std::uint32_t mapped_word;
  std::memcpy(&mapped_word, MAPPED_PREFIX, sizeof mapped_word);
  return hex_word(addr.substr(0, 8)) == 0u && hex_word(addr.substr(8, 8)) == 0u &&
         hex_word(addr.substr(16, 8)) == mapped_word && hex_word(addr.substr(24, 8)) == ipv4;
}

constexpr std::string_view TIME_WAIT_STATE = "06";

// Puts an IPv4 address where a socket-diagnostics request of `family` wants it: as is, or as an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) for the IPv6 sockets of dual-stack clients.
void put_address(__be32 (&out)[4], const sockaddr_in& end, int family) {
  if (family == AF_INET) {
    out[0] = end.sin_addr.s_addr;
    return;
  }
  out[2] = htonl(0xFFFF);
  out[3] = end.sin_addr.s_addr;
}

std::optional<unsigned> owner_in_table(std::string_view table, const sockaddr_in& peer,
                                       const sockaddr_in& server) {
  std::optional<unsigned> owner;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (!names_endpoint(local, peer) || !names_endpoint(remote, server)) continue;
    // A connection that no socket of a process holds any more is shown with uid 0; it says
    // nothing about who connected.
    if (state == TIME_WAIT_STATE || inode == "0") continue;
    unsigned value = 0;
    for (char c : uid) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + unsigned(c - '0');
    }
    // One connection has one row; two rows that disagree leave the owner unknown.
    if (owner && *owner != value) return std::nullopt;
    owner = value;
  }
  return owner;
}

// The owner from the tables, for kernels that cannot be asked for one socket.
std::optional<unsigned> owner_from_tables(const sockaddr_in& peer, const sockaddr_in& server) {
  // The kernel hands the tables out a page at a time and resumes by position, so a row can be
  // skipped while other sockets come and go; a second look costs little and only follows a
  // miss.
  std::optional<unsigned> owner;
  for (int look = 0; look < 2 && !owner; ++look) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(path);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      owner = owner_in_table(text.str(), peer, server);
      if (owner) break;
    }
  }
  return owner;
}

}  // namespace

// Asks for the one socket of `family` whose ends are `local` and `remote`, by its addresses, as
// `ss` does. Unlike reading the tables, nothing is walked, so sockets that come and go meanwhile
// cannot hide it: many connections opening at once (a page sending forty subscriptions together)
// made the table reads miss live peers.
DiagReply ask_socket_diag(int fd, DiagFamily diag_family, const Ipv4End& local_end,
                          const Ipv4End& remote_end) {
  using Status = DiagReply::Status;
  const sockaddr_in local = socket_address(local_end);
  const sockaddr_in remote = socket_address(remote_end);
  const int family = diag_family == DiagFamily::ipv4 ? AF_INET : AF_INET6;
  // The kernel answers while it takes the request; a receive that waits longer than this is
  // waiting for nothing, and the accept loop must not wait with it.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(DIAG_ANSWER_TIME);
  timeval patience{};
  patience.tv_sec = static_cast<time_t>(micros.count() / 1'000'000);
  patience.tv_usec = static_cast<suseconds_t>(micros.count() % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) return {};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = local.sin_port;  // network order, as the kernel keeps ports
  request.body.id.idiag_dport = remote.sin_port;
  put_address(request.body.id.idiag_src, local, family);
  put_address(request.body.id.idiag_dst, remote, family);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // An unconnected netlink socket sends to the kernel.
  if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
    return {};
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got;
  do {
    got = ::recv(fd, buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return {};
  auto left = static_cast<unsigned>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      // ENOENT: no such socket, or no handler to look for one (the caller tells them apart).
      // Anything else: the kernel would not say.
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT) {
        return {Status::no_entry, 0};
      }
      return {};
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel falls back to a listener on the local address and port when no connection
    // has these ends; only the connection itself says who holds it. A connection that no
    // process holds any more (time-wait, or inode 0) says nothing either.
    if (m->id.idiag_sport != local.sin_port || m->id.idiag_dport != remote.sin_port ||
        m->idiag_state == TCP_LISTEN || m->idiag_state == TCP_TIME_WAIT || m->idiag_inode == 0) {
      return {Status::no_entry, 0};
    }
    return {Status::found, m->idiag_uid};
  }
  return {};
}

DiagReply kernel_socket_diag(DiagFamily family, const Ipv4End& local, const Ipv4End& remote) {
  os::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return {};
  return ask_socket_diag(fd.get(), family, local, remote);
}

std::optional<unsigned> socket_owner_in_table(std::string_view table, const Ipv4End& peer,
                                              const Ipv4End& server) {
  return owner_in_table(table, socket_address(peer), socket_address(server));
}

PeerUser loopback_peer_user(const Ipv4End& peer, const Ipv4End& server, const SocketDiag& diag) {
  using Status = DiagReply::Status;
  const auto verdict = [](unsigned owner) -> PeerUser {
    return {owner == ::geteuid(), "uid " + std::to_string(owner)};
  };
  bool answered = true;
  for (DiagFamily family : {DiagFamily::ipv4, DiagFamily::ipv6_mapped}) {
    const DiagReply reply = diag(family, peer, server);
    if (reply.status == Status::found) return verdict(reply.uid);
    answered = answered && reply.status == Status::no_entry;
  }
  // "No such socket" is also all a kernel without the TCP handler can say. The server's own end
  // of this connection is there while it is being asked about: a kernel that finds it has found
  // no peer, one that does not cannot find sockets at all, and the tables are read instead.
  if (answered && diag(DiagFamily::ipv4, server, peer).status == Status::found) {
    return {false, "owner unknown (no socket of the peer)"};
  }
  // Fail closed: a peer whose socket cannot be found (no row, tables unreadable) is treated as
  // another user's. Both ends are on this machine, so the row is there for any live peer.
  const std::optional<unsigned> owner =
      owner_from_tables(socket_address(peer), socket_address(server));
  if (!owner) return {false, "owner unknown (no socket row found)"};
  return verdict(*owner);
}

PeerUser loopback_peer_user(const Ipv4End& peer, const Ipv4End& server) {
  return loopback_peer_user(peer, server, kernel_socket_diag);
}

}  // namespace kelvaro::http
