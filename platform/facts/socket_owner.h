#pragma once
// Who owns the other end of a TCP connection on this host. The kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) look one socket up by its exact address and
// port pair and answer its owner's uid in one call: cheap enough to run for
// every accepted connection, unlike a walk of the process table.
//
//   auto owner = platform::facts::tcp_peer_owner(socket.native_handle());
//   if (!owner || *owner != ::geteuid()) refuse();
//
// A connection's mini sockets (one still half open, one closed and waiting out
// its time) carry no owner in the kernel, and a socket its process has closed
// (an orphan) has none left: they answer `unknown_owner`, so a caller that
// refuses on any failure refuses them too. A peer that only shut down its
// sending side still holds its socket and keeps its owner.
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace platform::facts {

enum class SocketOwnerFailure {
  not_connected,  // the descriptor has no IPv4 or IPv6 peer
  not_found,      // no such socket on this host (or not in our network namespace)
  unknown_owner,  // found, but the kernel keeps no owner for it
  netlink,        // the diagnostics socket failed or answered what we did not ask
};
std::string_view failure_name(SocketOwnerFailure failure);

// One end of a socket's connection: its address in network byte order (an
// IPv4 one in the first 4 bytes) and its port.
struct SocketEndpoint {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const SocketEndpoint&) const = default;
};

// The local end of `fd`, or with `peer` its far end; none when it has no
// IPv4 or IPv6 address there.
[[nodiscard]] std::optional<SocketEndpoint> socket_endpoint(int fd, bool peer);

// The owner of the socket at the far end of `fd`'s connection: the socket on
// this host whose local end is `fd`'s peer and whose remote end is `fd`.
[[nodiscard]] std::expected<uid_t, SocketOwnerFailure> tcp_peer_owner(int fd);

// The owner of the socket listening on the address and port `fd` is connected to.
[[nodiscard]] std::expected<uid_t, SocketOwnerFailure> tcp_peer_listener_owner(int fd);

// The owner of the socket that would take a connection to `local`, an
// address of this host and a port, looked up without connecting; not_found
// when nothing listens there.
[[nodiscard]] std::expected<uid_t, SocketOwnerFailure> tcp_listener_owner(const SocketEndpoint& local);

}  // namespace platform::facts
