// The user at the far end of a loopback connection on Windows: the owning process of the peer's
// end in the TCP connection tables (GetExtendedTcpTable, IPv4 and IPv6), then that process's
// token user, compared with this process's. Not built on Linux (the core's source list leaves out
// *_windows.cpp).
#if defined(_WIN32)

#include "kelvaro/http/peer_user.hpp"

// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace kelvaro::http {
namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
};

// The TOKEN_USER of a process, or empty when its token cannot be read (another user's process
// usually cannot be opened at all).
std::vector<unsigned char> token_user_of(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token.h)) return {};
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token.h, TokenUser, buf.data(), size, &size)) return {};
  return buf;
}

// Whether a row's address and port (both in network order; the port in the low 16 bits) are
// `end`'s.
bool row_names(DWORD address, DWORD port, const Ipv4End& end) {
  return std::memcmp(&address, end.address.data(), end.address.size()) == 0 &&
         ntohs(static_cast<u_short>(port)) == end.port;
}

// The same for an IPv6 row: `end` as an IPv4-mapped address (::ffff:a.b.c.d), which is how a
// dual-stack IPv6 socket that reached the IPv4 listener is listed.
bool row_names(const UCHAR (&address)[16], DWORD port, const Ipv4End& end) {
  static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address, MAPPED, sizeof MAPPED) == 0 &&
         std::memcmp(address + 12, end.address.data(), end.address.size()) == 0 &&
         ntohs(static_cast<u_short>(port)) == end.port;
}

// One family's table of connections with their owning processes, or empty.
std::vector<unsigned char> connection_table(ULONG family) {
  ULONG size = 0;
  std::vector<unsigned char> buf;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size == 0 ? 16 * 1024 : size);
    size = static_cast<ULONG>(buf.size());
    rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (rc != NO_ERROR) buf.clear();
  return buf;
}

std::optional<DWORD> owner_in_ipv6(const std::vector<unsigned char>& buf, const Ipv4End& peer,
                                   const Ipv4End& server) {
  if (buf.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (row_names(row.ucLocalAddr, row.dwLocalPort, peer) &&
        row_names(row.ucRemoteAddr, row.dwRemotePort, server)) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

std::optional<DWORD> owner_in_ipv4(const std::vector<unsigned char>& buf, const Ipv4End& peer,
                                   const Ipv4End& server) {
  if (buf.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row_names(row.dwLocalAddr, row.dwLocalPort, peer) &&
        row_names(row.dwRemoteAddr, row.dwRemotePort, server)) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

// The owning process of the connection from `peer` to `server`: an IPv4 socket's, or a
// dual-stack IPv6 socket's that reached the IPv4 listener through a mapped address (a browser
// may open either kind to 127.0.0.1). nullopt when there is no row; 0 when the row names no
// owner.
std::optional<DWORD> owner_pid(const Ipv4End& peer, const Ipv4End& server) {
  if (const auto pid = owner_in_ipv4(connection_table(AF_INET), peer, server)) return pid;
  return owner_in_ipv6(connection_table(AF_INET6), peer, server);
}

}  // namespace

PeerUser loopback_peer_user(const Ipv4End& peer, const Ipv4End& server) {
  // Fail closed: a peer whose process or user cannot be found is treated as another user's.
  // A connection just accepted may not be in the table yet, or not with its owner, when several
  // arrive at once (seen under Wine, which finds a socket's owner only once the owner has used
  // it): one more look, a moment later, before refusing. The accept loop waits for it, which
  // costs only connections whose row is missing; another user's is there and refused at once.
  constexpr DWORD SECOND_LOOK_PAUSE_MS = 20;
  std::optional<DWORD> found = owner_pid(peer, server);
  if (found.value_or(0) == 0) {
    Sleep(SECOND_LOOK_PAUSE_MS);
    found = owner_pid(peer, server);
  }
  if (!found) return {false, "owner unknown (no connection row found)"};
  const DWORD pid = *found;
  if (pid == 0) return {false, "owner unknown (the connection's row names no process)"};
  Handle process;
  process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process.h == nullptr) return {false, "process " + std::to_string(pid) + " cannot be opened"};
  const auto theirs = token_user_of(process.h);
  const auto ours = token_user_of(GetCurrentProcess());
  if (theirs.empty() || ours.empty()) {
    return {false, "user of process " + std::to_string(pid) + " unknown"};
  }
  const bool same = EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                             reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
  return {same, "process " + std::to_string(pid)};
}

std::optional<unsigned> socket_owner_in_table(std::string_view, const Ipv4End&, const Ipv4End&) {
  return std::nullopt;  // the Linux table format; nothing to read on Windows
}

}  // namespace kelvaro::http

#endif  // _WIN32
