// Finding the user behind a loopback connection: from the kernel's socket tables on Linux, from
// the connection table's owning process on Windows.
#include "kelvaro/http/peer_user.hpp"

#if !defined(_WIN32)
#include "kelvaro/http/peer_user_linux.hpp"
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#endif

namespace http = kelvaro::http;
using namespace std::chrono_literals;

namespace {

#if defined(_WIN32)
using boost::asio::ip::tcp;

http::Ipv4End end_of(const tcp::endpoint& end) {
  return {end.address().to_v4().to_bytes(), end.port()};
}

// Windows: the owning process of the peer's end in the connection table, then its user. (Wine
// runs every program as one user, so a peer of another user cannot be made here.)
TEST(PeerUser, OwnConnectionIsThisUsersAndAnUnknownOneIsNot) {
  boost::asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket accepted(io);
  listener.accept(accepted);
  // Wine lists a connection's owning process only once that process has used the socket; a
  // peer of the local server always has (it sent its request).
  boost::asio::write(client, boost::asio::buffer("x", 1));
  char got = 0;
  boost::asio::read(accepted, boost::asio::buffer(&got, 1));
  const http::Ipv4End server = end_of(listener.local_endpoint());
  const http::Ipv4End peer = end_of(client.local_endpoint());

  const auto mine = http::loopback_peer_user(peer, server);
  EXPECT_TRUE(mine.this_user) << mine.description;
  EXPECT_EQ(mine.description, "process " + std::to_string(::GetCurrentProcessId()));

  // No such connection: the owner is unknown and the peer is not served.
  http::Ipv4End nobody = peer;
  nobody.port ^= 1;
  const auto unknown = http::loopback_peer_user(nobody, server);
  EXPECT_FALSE(unknown.this_user);
  EXPECT_NE(unknown.description.find("unknown"), std::string::npos) << unknown.description;
  // The Linux table text means nothing here.
  EXPECT_EQ(http::socket_owner_in_table("0100007F:D431 0100007F:45E2 01", peer, server),
            std::nullopt);
}
#else

sockaddr_in endpoint(const char* ip, unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

http::Ipv4End end_of(const sockaddr_in& a) {
  http::Ipv4End end;
  std::memcpy(end.address.data(), &a.sin_addr.s_addr, end.address.size());
  end.port = ntohs(a.sin_port);
  return end;
}

std::string row(const std::string& local, const std::string& remote, const char* state,
                const char* uid, const char* inode) {
  return "   7: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + uid + "        0 " + inode +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

const std::string TITLES =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
// As a little-endian kernel prints them: the peer 127.0.0.1:54321 (D431) and the server
// 127.0.0.1:17890 (45E2).
const std::string PEER = "0100007F:D431";
const std::string SERVER = "0100007F:45E2";
const std::string PEER6 = "0000000000000000FFFF00000100007F:D431";
const std::string SERVER6 = "0000000000000000FFFF00000100007F:45E2";
const std::string LISTENER = row("0100007F:45E2", "00000000:0000", "0A", "0", "1001");
const std::string ACCEPTED = row(SERVER, PEER, "01", "0", "1002");

TEST(PeerUser, SocketTableRows) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "rows written as x86 prints them";
  struct Case {
    const char* name;
    std::string rows;
    const char* peer_ip;
    std::optional<unsigned> owner;
  } cases[] = {
      {"peer_row", LISTENER + ACCEPTED + row(PEER, SERVER, "01", "1000", "1003"), "127.0.0.1",
       1000},
      {"other_user", row(PEER, SERVER, "01", "65534", "1003"), "127.0.0.1", 65534},
      {"half_closed_peer", row(PEER, SERVER, "05", "1000", "1003"), "127.0.0.1", 1000},
      // The server's own end of the connection is no evidence of who connected.
      {"only_our_end", LISTENER + ACCEPTED, "127.0.0.1", std::nullopt},
      {"address_in_network_order", row("7F000001:D431", "7F000001:45E2", "01", "1000", "1003"),
       "127.0.0.1", std::nullopt},
      {"port_bytes_swapped", row("0100007F:31D4", SERVER, "01", "1000", "1003"), "127.0.0.1",
       std::nullopt},
      {"other_peer_port", row("0100007F:D432", SERVER, "01", "1000", "1003"), "127.0.0.1",
       std::nullopt},
      {"other_loopback_address", row("0200007F:D431", SERVER, "01", "1000", "1003"), "127.0.0.2",
       1000},
      {"ipv4_mapped_row", row(PEER6, SERVER6, "01", "1000", "1003"), "127.0.0.1", 1000},
      {"ipv6_loopback_row",
       row("00000000000000000000000001000000:D431", SERVER6, "01", "1000", "1003"), "127.0.0.1",
       std::nullopt},
      {"time_wait_row", row(PEER, SERVER, "06", "0", "0"), "127.0.0.1", std::nullopt},
      {"orphaned_row", row(PEER, SERVER, "05", "0", "0"), "127.0.0.1", std::nullopt},
      {"rows_disagree",
       row(PEER, SERVER, "01", "1000", "1003") + row(PEER, SERVER, "01", "1001", "1004"),
       "127.0.0.1", std::nullopt},
      {"damaged_rows", "   1: 0100007F:D431\n   2: zz:zz zz:zz 01 x x x 1000 0 5\n", "127.0.0.1",
       std::nullopt},
      {"empty", "", "127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::socket_owner_in_table(TITLES + c.rows, end_of(endpoint(c.peer_ip, 54321)),
                                          end_of(endpoint("127.0.0.1", 17890))),
              c.owner)
        << c.name;
  }
}

TEST(PeerUser, OwnConnectionIsThisUsersAndAnUnknownOneIsNot) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server = endpoint("127.0.0.1", 0);
  socklen_t len = sizeof server;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  sockaddr_in peer{};
  len = sizeof peer;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&peer), &len);

  const auto mine = http::loopback_peer_user(end_of(peer), end_of(server));
  EXPECT_TRUE(mine.this_user) << mine.description;
  EXPECT_EQ(mine.description, "uid " + std::to_string(::geteuid()));

  // A dual-stack client reaches the IPv4 listener through an IPv4-mapped address; the kernel
  // lists its end in the IPv6 table.
  const int client6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = server.sin_port;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
  ASSERT_EQ(::connect(client6, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
  sockaddr_in6 end6{};
  len = sizeof end6;
  ::getsockname(client6, reinterpret_cast<sockaddr*>(&end6), &len);
  sockaddr_in peer6 = endpoint("127.0.0.1", 0);
  peer6.sin_port = end6.sin6_port;
  EXPECT_TRUE(http::loopback_peer_user(end_of(peer6), end_of(server)).this_user);
  ::close(client6);

  // No such connection: the owner is unknown and the peer is not served.
  sockaddr_in nobody = peer;
  nobody.sin_port = htons(static_cast<uint16_t>(ntohs(peer.sin_port) ^ 1));
  const auto unknown = http::loopback_peer_user(end_of(nobody), end_of(server));
  EXPECT_FALSE(unknown.this_user);
  EXPECT_NE(unknown.description.find("unknown"), std::string::npos) << unknown.description;
  ::close(client);
  ::close(listener);
}

// A loopback listener on a free port; its address through `where`.
int listen_loopback(sockaddr_in& where) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  where = endpoint("127.0.0.1", 0);
  socklen_t len = sizeof where;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &len);
  return fd;
}

// A connection to `server`; its local end through `end`.
int connect_to(const sockaddr_in& server, sockaddr_in& end) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof end;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&end), &len);
  return fd;
}

// Many connections opening and closing at once (a page sending forty requests together) must
// not hide a live peer: each lookup of a connection that exists finds it.
TEST(PeerUser, LivePeersAreFoundWhileOtherConnectionsComeAndGo) {
  sockaddr_in server{}, churn_server{};
  const int listener = listen_loopback(server);
  const int churn_listener = listen_loopback(churn_server);
  ASSERT_GE(listener, 0);
  ASSERT_GE(churn_listener, 0);
  std::vector<int> clients;
  std::vector<sockaddr_in> peers;
  for (int i = 0; i < 16; ++i) {
    sockaddr_in end{};
    clients.push_back(connect_to(server, end));
    ASSERT_GE(clients.back(), 0);
    peers.push_back(end);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      while (!stop) {
        sockaddr_in end{};
        const int c = connect_to(churn_server, end);
        const int a = ::accept4(churn_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (a >= 0) ::close(a);
        if (c >= 0) ::close(c);
      }
    });
  }
  int missed = 0;
  for (int round = 0; round < 40; ++round) {
    for (const auto& peer : peers) {
      if (!http::loopback_peer_user(end_of(peer), end_of(server)).this_user) ++missed;
    }
  }
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(missed, 0);
  for (int c : clients) ::close(c);
  ::close(churn_listener);
  ::close(listener);
}

// Where no connection has the asked ends, a socket that merely listens on the peer's address
// and port is no evidence of who connected, even when it is this user's.
TEST(PeerUser, AListenerOnThePeersPortIsNotThePeer) {
  sockaddr_in server{}, lookalike{};
  const int listener = listen_loopback(server);
  const int other = listen_loopback(lookalike);
  ASSERT_GE(listener, 0);
  ASSERT_GE(other, 0);
  const auto user = http::loopback_peer_user(end_of(lookalike), end_of(server));
  EXPECT_FALSE(user.this_user) << user.description;
  ::close(other);
  ::close(listener);
}

// A kernel without the TCP diagnostics handler answers "no such socket" for every socket, and
// one may not answer at all: a live peer of this user is found all the same (in the tables),
// and a question nobody answers ends within its bound.
TEST(PeerUser, KernelsThatCannotAnswerFallBackToTheTables) {
  using Status = http::DiagReply::Status;
  sockaddr_in server{}, peer{};
  const int listener = listen_loopback(server);
  ASSERT_GE(listener, 0);
  const int client = connect_to(server, peer);
  ASSERT_GE(client, 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // A socket in the netlink socket's place that takes the question and never answers.
  int silent[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, silent), 0);
  struct Case {
    const char* name;
    http::SocketDiag diag;
  } cases[] = {
      {"no_such_socket_ever",
       [](http::DiagFamily, const http::Ipv4End&, const http::Ipv4End&) {
         return http::DiagReply{Status::no_entry, 0};
       }},
      {"refuses_every_question",
       [](http::DiagFamily, const http::Ipv4End&, const http::Ipv4End&) {
         return http::DiagReply{Status::unanswered, 0};
       }},
      {"never_answers",
       [&](http::DiagFamily family, const http::Ipv4End& local, const http::Ipv4End& remote) {
         return http::ask_socket_diag(silent[0], family, local, remote);
       }},
  };
  for (const auto& c : cases) {
    auto user = std::async(std::launch::async, [&] {
      return http::loopback_peer_user(end_of(peer), end_of(server), c.diag);
    });
    const bool returned = user.wait_for(10s) == std::future_status::ready;
    if (!returned) ::shutdown(silent[0], SHUT_RDWR);  // ends the wait, so that the test can end
    EXPECT_TRUE(returned) << c.name;
    const http::PeerUser who = user.get();
    EXPECT_TRUE(who.this_user) << c.name << ": " << who.description;
  }
  char question[512];
  EXPECT_GT(::recv(silent[1], question, sizeof question, MSG_DONTWAIT), 0) << "nothing was asked";
  for (int fd : {silent[0], silent[1], accepted, client, listener}) ::close(fd);
}

#endif

}  // namespace
