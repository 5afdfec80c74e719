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

// A connection's row: its owning process (0 when the row names none) and its state.
struct OwnerRow {
  DWORD pid = 0;
  DWORD state = 0;
};

std::optional<OwnerRow> owner_in_ipv6(const std::vector<unsigned char>& buf, const Ipv4End& peer,
                                      const Ipv4End& server) {
  if (buf.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (row_names(row.ucLocalAddr, row.dwLocalPort, peer) &&
        row_names(row.ucRemoteAddr, row.dwRemotePort, server)) {
      return OwnerRow{row.dwOwningPid, static_cast<DWORD>(row.dwState)};
    }
  }
  return std::nullopt;
}

std::optional<OwnerRow> owner_in_ipv4(const std::vector<unsigned char>& buf, const Ipv4End& peer,
                                      const Ipv4End& server) {
  if (buf.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row_names(row.dwLocalAddr, row.dwLocalPort, peer) &&
        row_names(row.dwRemoteAddr, row.dwRemotePort, server)) {
      return OwnerRow{row.dwOwningPid, row.dwState};
    }
  }
  return std::nullopt;
}

// The row of the connection from `peer` to `server`: an IPv4 socket's, or a dual-stack IPv6
// socket's that reached the IPv4 listener through a mapped address (a browser may open either
// kind to 127.0.0.1). nullopt when there is no row.
std::optional<OwnerRow> owner_row(const Ipv4End& peer, const Ipv4End& server) {
  if (const auto row = owner_in_ipv4(connection_table(AF_INET), peer, server)) return row;
  return owner_in_ipv6(connection_table(AF_INET6), peer, server);
}

// Whether a row is worth another look: a connection whose owner is not known yet and that a
// socket still holds (established, or half closed by either end; a client may send its request
// and close its sending side at once).
bool owner_pending(const std::optional<OwnerRow>& row) {
  if (!row || row->pid != 0) return false;
  switch (row->state) {
    case MIB_TCP_STATE_ESTAB:
    case MIB_TCP_STATE_FIN_WAIT1:
    case MIB_TCP_STATE_FIN_WAIT2:
    case MIB_TCP_STATE_CLOSE_WAIT:
      return true;
    default:
      return false;
  }
}

}  // namespace

PeerUser loopback_peer_user(const Ipv4End& peer, const Ipv4End& server) {
  // Fail closed: a peer whose process or user cannot be found is treated as another user's.
  // A connection just accepted may not be in the table yet when several arrive at once: one
  // more look, a moment later. Wine names a socket's owner only once the owner has used it (a
  // client sends its request right after connecting, but a loaded machine may take a while),
  // so a live connection whose row names no process is looked at again for a little longer.
  // The accept loop waits meanwhile: the rows of other users' live connections name their
  // owners at once on Windows itself, and a connection that has ended is not waited for.
  constexpr DWORD LOOK_AGAIN_PAUSE_MS = 20;
  constexpr int MOST_LOOKS_FOR_AN_OWNER = 12;
  std::optional<OwnerRow> row = owner_row(peer, server);
  if (!row) {
    Sleep(LOOK_AGAIN_PAUSE_MS);
    row = owner_row(peer, server);
  }
  for (int look = 1; look < MOST_LOOKS_FOR_AN_OWNER && owner_pending(row); ++look) {
    Sleep(LOOK_AGAIN_PAUSE_MS);
    row = owner_row(peer, server);
  }
  if (!row) return {false, "owner unknown (no connection row found)"};
  const DWORD pid = row->pid;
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
