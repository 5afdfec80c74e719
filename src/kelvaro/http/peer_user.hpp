// Who runs the program at the far end of a loopback TCP connection. The local server serves only
// the user it runs as: any local process can connect to 127.0.0.1, and an Origin header proves
// nothing about who sent it. Linux asks the kernel's socket diagnostics for the peer's socket by
// its ends, reading the socket tables (/proc/net/tcp and tcp6) where the kernel cannot answer
// (peer_user_linux.hpp); Windows looks up the owning process of the connection and its user
// (peer_user_windows.cpp).
//
// Threading: the functions keep no state and may be called from any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaro::http {

// One end of an IPv4 TCP connection: the address's four bytes in network order (127.0.0.1 is
// {127, 0, 0, 1}) and the port as a number.
struct Ipv4End {
  std::array<unsigned char, 4> address{};
  std::uint16_t port = 0;
};

struct PeerUser {
  // True only when the owner was found and is the user this process runs as.
  bool this_user = false;
  // For the log: "uid 1000", or why the owner is unknown.
  std::string description;
};

// The owner of the socket whose local end is `peer` and whose remote end is `server`: the far end
// of a connection this process accepted on `server`.
PeerUser loopback_peer_user(const Ipv4End& peer, const Ipv4End& server);

// The uid of the live socket in one Linux socket table (the text of /proc/net/tcp, or of
// /proc/net/tcp6, whose rows carry IPv4 peers as IPv4-mapped addresses) whose local end is `peer`
// and remote end is `server`; nullopt when no row matches. Rows of connections that no process
// owns any more (time-wait entries, shown with uid 0 and inode 0) never match.
std::optional<unsigned> socket_owner_in_table(std::string_view table, const Ipv4End& peer,
                                              const Ipv4End& server);

}  // namespace kelvaro::http
