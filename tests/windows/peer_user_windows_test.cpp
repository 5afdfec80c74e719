// Who is at the far end of a loopback connection, on Windows: a client of this user is known
// whether its socket is IPv4 or a dual-stack IPv6 one that reached the IPv4 listener through
// a mapped address (::ffff:127.0.0.1, listed in the IPv6 table), also when many connect at
// once; a connection that is not there is nobody's.
#include "kelvaro/http/peer_user.hpp"

// winsock2.h before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <ws2tcpip.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kelvaro/http/server_socket.hpp"

namespace http = kelvaro::http;
using boost::asio::ip::tcp;

namespace {

http::Ipv4End end_of(const tcp::endpoint& e) { return {e.address().to_v4().to_bytes(), e.port()}; }

// A client socket of the given family connected to 127.0.0.1:`port` (IPv6: through the mapped
// address, the way a dual-stack client reaches an IPv4 listener) that has begun its request.
SOCKET connect_client(int family, unsigned short port) {
  const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  int rc = SOCKET_ERROR;
  if (family == AF_INET6) {
    DWORD v6only = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                 sizeof v6only);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The first byte of a request, at once, as a browser sends it.
  if (rc == SOCKET_ERROR || ::send(s, "G", 1, 0) != 1) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Wine lists a connection's row without its owner until the owner has used the socket, and an
// IPv6 socket's row never with one: there the row found is what can be checked.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
constexpr const char* ROW_WITHOUT_OWNER = "owner unknown (the connection's row names no process)";

// Known as this user's; under Wine, found in its table at least.
void expect_this_users(const http::PeerUser& who, const std::string& what) {
  if (under_wine() && who.description == ROW_WITHOUT_OWNER) return;
  EXPECT_TRUE(who.this_user) << what << ": " << who.description;
  EXPECT_EQ(who.description, "process " + std::to_string(GetCurrentProcessId())) << what;
}

class Listener {
 public:
  Listener() {
    http::open_listener(_listener);
    _listener.bind({boost::asio::ip::address_v4::loopback(), 0});
    _listener.listen();
  }
  unsigned short port() const { return _listener.local_endpoint().port(); }
  http::Ipv4End end() const { return end_of(_listener.local_endpoint()); }
  // The far end of the next connection, as the server sees it.
  http::Ipv4End accept_peer() {
    tcp::socket accepted(_io);
    _listener.accept(accepted);
    _accepted.push_back(std::move(accepted));
    return end_of(_accepted.back().remote_endpoint());
  }

 private:
  boost::asio::io_context _io;
  tcp::acceptor _listener{_io};
  std::vector<tcp::socket> _accepted;
};

TEST(PeerUserWindows, ThisUsersClientsAreKnownOverIpv4AndMappedIpv6) {
  struct Case {
    const char* name;
    int family;
  };
  for (const Case c : {Case{"IPv4", AF_INET}, Case{"IPv6 dual-stack", AF_INET6}}) {
    SCOPED_TRACE(c.name);
    Listener listener;
    const SOCKET client = connect_client(c.family, listener.port());
    ASSERT_NE(client, INVALID_SOCKET) << WSAGetLastError();
    expect_this_users(http::loopback_peer_user(listener.accept_peer(), listener.end()), c.name);
    ::closesocket(client);
  }
}

// Many connections at once, as a page opens them: every one is known, none refused.
TEST(PeerUserWindows, EveryOneOfManySimultaneousConnectionsIsKnown) {
  Listener listener;
  constexpr int COUNT = 16;
  std::vector<SOCKET> clients(COUNT, INVALID_SOCKET);
  std::vector<std::thread> connecting;
  for (int i = 0; i < COUNT; ++i) {
    connecting.emplace_back(
        [&, i] { clients[i] = connect_client(i % 2 == 0 ? AF_INET : AF_INET6, listener.port()); });
  }
  std::vector<http::Ipv4End> peers;
  for (int i = 0; i < COUNT; ++i) peers.push_back(listener.accept_peer());
  for (auto& t : connecting) t.join();
  std::vector<http::PeerUser> found(COUNT);
  std::vector<std::thread> checking;
  for (int i = 0; i < COUNT; ++i) {
    checking.emplace_back(
        [&, i] { found[i] = http::loopback_peer_user(peers[i], listener.end()); });
  }
  for (auto& t : checking) t.join();
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_NE(clients[i], INVALID_SOCKET) << i;
    expect_this_users(found[i], "connection " + std::to_string(i));
    ::closesocket(clients[i]);
  }
}

TEST(PeerUserWindows, AConnectionThatIsNotThereIsNobodys) {
  Listener listener;
  const SOCKET client = connect_client(AF_INET, listener.port());
  ASSERT_NE(client, INVALID_SOCKET);
  http::Ipv4End peer = listener.accept_peer();
  peer.port = static_cast<std::uint16_t>(peer.port == 65535 ? 1 : peer.port + 1);
  const http::PeerUser who = http::loopback_peer_user(peer, listener.end());
  EXPECT_FALSE(who.this_user);
  EXPECT_EQ(who.description, "owner unknown (no connection row found)");
  ::closesocket(client);
}

}  // namespace
