#include "platform/facts/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace platform::facts {

namespace {

struct Endpoint {
  int family = AF_UNSPEC;
  std::array<std::uint32_t, 4> address{};  // network order, as the kernel's request holds it
  std::uint16_t port = 0;                  // network order
};

std::optional<Endpoint> endpoint_of(int fd, bool peer) {
  auto end = socket_endpoint(fd, peer);
  if (!end) return std::nullopt;
  Endpoint e;
  e.family = end->family;
  std::memcpy(e.address.data(), end->address.data(), sizeof e.address);
  e.port = htons(end->port);
  return e;
}

// Closes the diagnostics socket on every path.
struct DiagSocket {
  int fd;
  ~DiagSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// The kernel's row of the one TCP socket whose local end is `local` and whose
// remote end is `remote` (a listener when no connection matches).
std::expected<inet_diag_msg, SocketOwnerFailure> lookup(const Endpoint& local, const Endpoint& remote) {
  DiagSocket sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return std::unexpected(SocketOwnerFailure::netlink);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(local.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = local.port;
  request.body.id.idiag_dport = remote.port;
  std::memcpy(request.body.id.idiag_src, local.address.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, remote.address.data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return std::unexpected(SocketOwnerFailure::netlink);
  }
  // The kernel answers an exact lookup within the send itself, so the reply
  // is already queued: a read that would wait means something went wrong.
  alignas(nlmsghdr) char reply[8192];
  const ssize_t n = ::recv(sock.fd, reply, sizeof reply, MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::unexpected(SocketOwnerFailure::netlink);
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > static_cast<std::size_t>(n) ||
      header->nlmsg_seq != 1) {
    return std::unexpected(SocketOwnerFailure::netlink);
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(SocketOwnerFailure::netlink);
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    return std::unexpected(error->error == -ENOENT ? SocketOwnerFailure::not_found : SocketOwnerFailure::netlink);
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::unexpected(SocketOwnerFailure::netlink);
  }
  inet_diag_msg row;
  std::memcpy(&row, NLMSG_DATA(header), sizeof row);
  return row;
}

}  // namespace

std::string_view failure_name(SocketOwnerFailure failure) {
  switch (failure) {
    case SocketOwnerFailure::not_connected: return "not_connected";
    case SocketOwnerFailure::not_found: return "not_found";
    case SocketOwnerFailure::unknown_owner: return "unknown_owner";
    case SocketOwnerFailure::netlink: return "netlink";
  }
  return "netlink";
}

std::optional<SocketEndpoint> socket_endpoint(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::nullopt;
  SocketEndpoint e;
  e.family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(e.address.data(), &in->sin_addr, sizeof in->sin_addr);
    e.port = ntohs(in->sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(e.address.data(), &in->sin6_addr, sizeof in->sin6_addr);
    e.port = ntohs(in->sin6_port);
    return e;
  }
  return std::nullopt;
}

std::expected<uid_t, SocketOwnerFailure> tcp_peer_owner(int fd) {
  auto ours = endpoint_of(fd, /*peer=*/false);
  auto theirs = endpoint_of(fd, /*peer=*/true);
  if (!ours || !theirs || ours->family != theirs->family) return std::unexpected(SocketOwnerFailure::not_connected);
  auto row = lookup(*theirs, *ours);
  if (!row) return std::unexpected(row.error());
  // The uid is the owner's only while a process still holds the far end. A
  // half-open request and a connection waiting out its close are mini
  // sockets, reported as uid 0 (a time-wait one under its substate, such as
  // FIN-WAIT-2); a socket its process closed is an orphan, inode 0, whose
  // bytes may still be queued here. Neither names who sent them.
  if (row->idiag_inode == 0 || row->idiag_state == TCP_SYN_RECV || row->idiag_state == TCP_TIME_WAIT) {
    return std::unexpected(SocketOwnerFailure::unknown_owner);
  }
  return static_cast<uid_t>(row->idiag_uid);
}

std::expected<uid_t, SocketOwnerFailure> tcp_peer_listener_owner(int fd) {
  auto theirs = socket_endpoint(fd, /*peer=*/true);
  if (!theirs) return std::unexpected(SocketOwnerFailure::not_connected);
  return tcp_listener_owner(*theirs);
}

std::expected<uid_t, SocketOwnerFailure> tcp_listener_owner(const SocketEndpoint& local) {
  Endpoint at;
  at.family = local.family;
  std::memcpy(at.address.data(), local.address.data(), sizeof at.address);
  at.port = htons(local.port);
  // An IPv4 address in IPv6 form (::ffff:a.b.c.d) is reached at an IPv4
  // listener, which the kernel files under IPv4.
  if (at.family == AF_INET6 && at.address[0] == 0 && at.address[1] == 0 && at.address[2] == htonl(0xffff)) {
    at.family = AF_INET;
    at.address = {at.address[3], 0, 0, 0};
  }
  Endpoint anywhere;
  anywhere.family = at.family;
  auto row = lookup(at, anywhere);
  if (!row) return std::unexpected(row.error());
  if (row->idiag_state != TCP_LISTEN) return std::unexpected(SocketOwnerFailure::not_found);
  return static_cast<uid_t>(row->idiag_uid);
}

}  // namespace platform::facts
