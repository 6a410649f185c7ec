#include "platform/facts/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/other_user.h"

namespace platform::facts {
namespace {

struct Pair {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  ~Pair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
};

std::uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int connect_to(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    in->sin6_addr = in6addr_loopback;
    len = sizeof *in;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listen_on(int family) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
    in->sin6_family = AF_INET6;
    in->sin6_addr = in6addr_loopback;
    len = sizeof *in;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Both ends of a loopback connection are ours once accepted: each side finds
// the other's owner. Before the accept, the client's far end waits in the
// listener's queue, held by no process yet: its owner is not known.
TEST(SocketOwner, BothEndsOfOurOwnConnectionAreOursOverIpv4AndIpv6) {
  for (int family : {AF_INET, AF_INET6}) {
    Pair p;
    p.listener = listen_on(family);
    if (p.listener < 0 && family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(p.listener, 0);
    p.client = connect_to(family, port_of(p.listener));
    ASSERT_GE(p.client, 0);
    auto queued = tcp_peer_owner(p.client);
    ASSERT_FALSE(queued) << "uid " << *queued;
    EXPECT_EQ(queued.error(), SocketOwnerFailure::unknown_owner);
    p.accepted = ::accept(p.listener, nullptr, nullptr);
    ASSERT_GE(p.accepted, 0);
    auto client_owner = tcp_peer_owner(p.accepted);
    ASSERT_TRUE(client_owner) << failure_name(client_owner.error());
    EXPECT_EQ(*client_owner, ::geteuid());
    auto listener_owner = tcp_peer_listener_owner(p.client);
    ASSERT_TRUE(listener_owner) << failure_name(listener_owner.error());
    EXPECT_EQ(*listener_owner, ::geteuid());
  }
}

// The two ends of a loopback connection, as each side sees them: the
// client's far end is the listener's address and port, and the accepted
// socket's far end is the client's own end. A local socket has neither.
TEST(SocketEndpoint, EachEndOfALoopbackConnectionIsTheOthersFarEnd) {
  for (int family : {AF_INET, AF_INET6}) {
    Pair p;
    p.listener = listen_on(family);
    if (p.listener < 0 && family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(p.listener, 0);
    p.client = connect_to(family, port_of(p.listener));
    ASSERT_GE(p.client, 0);
    p.accepted = ::accept(p.listener, nullptr, nullptr);
    ASSERT_GE(p.accepted, 0);
    auto client_far = socket_endpoint(p.client, /*peer=*/true);
    auto client_near = socket_endpoint(p.client, /*peer=*/false);
    ASSERT_TRUE(client_far && client_near);
    EXPECT_EQ(client_far->family, family);
    EXPECT_EQ(client_far->port, port_of(p.listener));
    EXPECT_EQ(client_near->port, port_of(p.client));
    EXPECT_EQ(socket_endpoint(p.accepted, /*peer=*/true), client_near);
    EXPECT_EQ(socket_endpoint(p.accepted, /*peer=*/false), client_far);
    std::array<unsigned char, 16> loopback{};
    if (family == AF_INET) {
      loopback[0] = 127;
      loopback[3] = 1;
    } else {
      loopback[15] = 1;
    }
    EXPECT_EQ(client_far->address, loopback);
  }
  int local[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, local), 0);
  EXPECT_FALSE(socket_endpoint(local[0], /*peer=*/true));
  EXPECT_FALSE(socket_endpoint(local[0], /*peer=*/false));
  ::close(local[0]);
  ::close(local[1]);
}

TEST(SocketOwner, ASocketWithoutAPeerHasNoOwner) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(tcp_peer_owner(fd).error(), SocketOwnerFailure::not_connected);
  EXPECT_EQ(tcp_peer_listener_owner(fd).error(), SocketOwnerFailure::not_connected);
  ::close(fd);
  EXPECT_EQ(tcp_peer_owner(-1).error(), SocketOwnerFailure::not_connected);
}

// A listener gone after the connection was made: the listener lookup finds none.
TEST(SocketOwner, AClosedListenerIsNotFound) {
  Pair p;
  p.listener = listen_on(AF_INET);
  ASSERT_GE(p.listener, 0);
  p.client = connect_to(AF_INET, port_of(p.listener));
  ASSERT_GE(p.client, 0);
  p.accepted = ::accept(p.listener, nullptr, nullptr);
  ::close(p.listener);
  p.listener = -1;
  EXPECT_EQ(tcp_peer_listener_owner(p.client).error(), SocketOwnerFailure::not_found);
  auto still = tcp_peer_owner(p.client);
  ASSERT_TRUE(still) << failure_name(still.error());
  EXPECT_EQ(*still, ::geteuid());
}

TEST(SocketOwner, AnotherUsersClientAndListenerAreTheirs) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  // Their client: our accepted socket's peer belongs to nobody.
  Pair p;
  p.listener = listen_on(AF_INET);
  ASSERT_GE(p.listener, 0);
  std::optional<std::expected<uid_t, SocketOwnerFailure>> seen;
  std::thread server([&] {
    p.accepted = ::accept(p.listener, nullptr, nullptr);
    seen = tcp_peer_owner(p.accepted);
    ::close(p.accepted);
    p.accepted = -1;
  });
  auto exchange = test_support::exchange_as_other_user(port_of(p.listener), "x");
  server.join();
  EXPECT_TRUE(exchange.connected);
  ASSERT_TRUE(seen && *seen) << (seen ? failure_name(seen->error()) : "no accept");
  EXPECT_EQ(**seen, test_support::kNobody);

  // Their listener, which never accepts: the listener is theirs, and the
  // connection's far end, still in its queue, has no owner yet.
  Pair q;
  q.listener = test_support::listener_of_other_user();
  ASSERT_GE(q.listener, 0);
  q.client = connect_to(AF_INET, port_of(q.listener));
  ASSERT_GE(q.client, 0);
  auto listener_owner = tcp_peer_listener_owner(q.client);
  ASSERT_TRUE(listener_owner) << failure_name(listener_owner.error());
  EXPECT_EQ(*listener_owner, test_support::kNobody);
  auto peer_owner = tcp_peer_owner(q.client);
  ASSERT_FALSE(peer_owner) << "uid " << *peer_owner;
  EXPECT_EQ(peer_owner.error(), SocketOwnerFailure::unknown_owner);
}

// A client that shut down only its sending side still holds its socket: its
// owner is known, so a request it sent and half closed is served.
TEST(SocketOwner, AHalfClosedClientKeepsItsOwner) {
  Pair p;
  p.listener = listen_on(AF_INET);
  ASSERT_GE(p.listener, 0);
  p.client = connect_to(AF_INET, port_of(p.listener));
  ASSERT_GE(p.client, 0);
  ASSERT_EQ(::send(p.client, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::shutdown(p.client, SHUT_WR), 0);
  p.accepted = ::accept(p.listener, nullptr, nullptr);
  ASSERT_GE(p.accepted, 0);
  char byte = 0;
  ASSERT_EQ(::recv(p.accepted, &byte, 1, 0), 1);
  ASSERT_EQ(::recv(p.accepted, &byte, 1, 0), 0) << "the half close has arrived";
  auto owner = tcp_peer_owner(p.accepted);
  ASSERT_TRUE(owner) << failure_name(owner.error());
  EXPECT_EQ(*owner, ::geteuid());
}

// Another user's client sends and closes before the listener accepts: the
// bytes wait in the queue, but no process holds the far end any more, and the
// kernel reports that orphan as uid 0, which is our own uid when we run as
// root. Its owner is unknown, and refused. The same user's client that only
// half closed is still theirs.
TEST(SocketOwner, AClientThatClosedBeforeTheAcceptHasNoOwner) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  const std::string request = "POST /v1/blender HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  {
    Pair p;
    p.listener = listen_on(AF_INET);
    ASSERT_GE(p.listener, 0);
    ASSERT_TRUE(test_support::send_and_close_as_other_user(port_of(p.listener), request));
    p.accepted = ::accept(p.listener, nullptr, nullptr);
    ASSERT_GE(p.accepted, 0);
    std::string queued(request.size(), '\0');
    EXPECT_EQ(::recv(p.accepted, queued.data(), queued.size(), MSG_PEEK | MSG_DONTWAIT),
              static_cast<ssize_t>(request.size()))
        << "the request is still there to be served";
    auto owner = tcp_peer_owner(p.accepted);
    ASSERT_FALSE(owner) << "uid " << *owner;
    EXPECT_EQ(owner.error(), SocketOwnerFailure::unknown_owner);
  }
  {
    Pair p;
    p.listener = listen_on(AF_INET);
    ASSERT_GE(p.listener, 0);
    std::optional<std::expected<uid_t, SocketOwnerFailure>> seen;
    std::thread server([&] {
      p.accepted = ::accept(p.listener, nullptr, nullptr);
      std::string got;
      char buf[256];
      for (ssize_t n; (n = ::recv(p.accepted, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      seen = tcp_peer_owner(p.accepted);
      ::close(p.accepted);
      p.accepted = -1;
    });
    auto exchange = test_support::exchange_as_other_user(port_of(p.listener), request,
                                                         test_support::AfterSending::shut_down_sending);
    server.join();
    EXPECT_TRUE(exchange.connected);
    ASSERT_TRUE(seen && *seen) << (seen ? failure_name(seen->error()) : "no accept");
    EXPECT_EQ(**seen, test_support::kNobody);
  }
}

}  // namespace
}  // namespace platform::facts
