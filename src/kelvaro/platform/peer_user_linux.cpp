#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kelvaro/platform/peer_user.hpp"

namespace kelvaro::platform {
namespace {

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

}  // namespace

std::optional<unsigned> socket_owner_in_table(std::string_view table, const sockaddr_in& peer,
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

PeerUser loopback_peer_user(const sockaddr_in& peer, const sockaddr_in& server) {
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
      owner = socket_owner_in_table(text.str(), peer, server);
      if (owner) break;
    }
  }
  // Fail closed: a peer whose socket cannot be found (no row, tables unreadable) is treated as
  // another user's. Both ends are on this machine, so the row is there for any live peer.
  if (!owner) return {false, "owner unknown (no socket row found)"};
  return {*owner == ::geteuid(), "uid " + std::to_string(*owner)};
}

}  // namespace kelvaro::platform
