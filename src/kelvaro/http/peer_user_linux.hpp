// The parts of the Linux peer lookup that tests stand in for: the question put to the kernel's
// socket diagnostics, and the lookup that takes it as a parameter (peer_user_linux.cpp).
//
// Why a seam: the kernel's "no such socket" is also what a kernel without the TCP diagnostics
// handler answers (module missing or not loadable, some containers), and a kernel may not answer
// at all; both must end in the socket tables rather than in "owner unknown" for every peer, which
// no real machine here can be made to show.
//
// Threading: no state; any thread.
#pragma once

#include <chrono>
#include <functional>

#include "kelvaro/http/peer_user.hpp"

namespace kelvaro::http {

// What socket diagnostics said about the TCP socket asked for by its two ends.
struct DiagReply {
  enum class Status {
    found,       // a live socket with exactly those ends, which `uid` owns
    no_entry,    // none such (a kernel without the TCP handler says the same)
    unanswered,  // no answer in time, or an error that says nothing about the socket
  };
  Status status = Status::unanswered;
  unsigned uid = 0;
};

// Which sockets to ask among: IPv4 ones, or IPv6 ones whose ends are IPv4-mapped (::ffff:a.b.c.d,
// a dual-stack client's socket that reached the IPv4 listener).
enum class DiagFamily { ipv4, ipv6_mapped };

// Asks for the socket whose local end is `local` and remote end is `remote`.
using SocketDiag =
    std::function<DiagReply(DiagFamily family, const Ipv4End& local, const Ipv4End& remote)>;

// The longest the kernel is waited for on one question: the lookup runs on the accept loop.
inline constexpr std::chrono::milliseconds DIAG_ANSWER_TIME{250};

// Puts the question on `fd` (a NETLINK_SOCK_DIAG socket, or a test's stand-in for one) and
// reads the answer, waiting at most DIAG_ANSWER_TIME for it.
DiagReply ask_socket_diag(int fd, DiagFamily family, const Ipv4End& local, const Ipv4End& remote);

// The kernel's own: ask_socket_diag on a netlink socket of its own.
DiagReply kernel_socket_diag(DiagFamily family, const Ipv4End& local, const Ipv4End& remote);

// loopback_peer_user with `diag` in place of the kernel's socket diagnostics.
PeerUser loopback_peer_user(const Ipv4End& peer, const Ipv4End& server, const SocketDiag& diag);

}  // namespace kelvaro::http
