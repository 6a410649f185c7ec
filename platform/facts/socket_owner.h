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
#include <sys/types.h>

#include <expected>
#include <string_view>

namespace platform::facts {

enum class SocketOwnerFailure {
  not_connected,  // the descriptor has no IPv4 or IPv6 peer
  not_found,      // no such socket on this host (or not in our network namespace)
  unknown_owner,  // found, but the kernel keeps no owner for it
  netlink,        // the diagnostics socket failed or answered what we did not ask
};
std::string_view failure_name(SocketOwnerFailure failure);

// The owner of the socket at the far end of `fd`'s connection: the socket on
// this host whose local end is `fd`'s peer and whose remote end is `fd`.
[[nodiscard]] std::expected<uid_t, SocketOwnerFailure> tcp_peer_owner(int fd);

// The owner of the socket listening on the address and port `fd` is connected to.
[[nodiscard]] std::expected<uid_t, SocketOwnerFailure> tcp_peer_listener_owner(int fd);

}  // namespace platform::facts
