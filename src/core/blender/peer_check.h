#pragma once
// Whether the far end of a bridge connection is a process of this user.
// Plugin commands carry the plugin's secrets; anyone may listen on the bridge
// port, so before such a command is written the socket table must show the
// peer's socket owned by our effective user and held by a process we own.
//
//   if (!peer_check::same_user_peer(stream.socket().native_handle())) refuse();
//
// Read from the process table (/proc): the peer's row in net/tcp (or tcp6)
// whose remote end is our socket, or, while the peer has not yet accepted the
// connection, the listening row of the bridge address; its uid must be ours
// and its inode must show as "socket:[inode]" among the descriptors of a
// process we own. Anything unreadable refuses.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::core::blender::peer_check {

// One row of /proc/net/tcp or tcp6: addresses in the table's own hex form.
struct TcpRow {
  std::string local_address;  // hex, as written in the table
  std::uint16_t local_port = 0;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  std::uint8_t state = 0;  // 0x0A listening
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};
std::optional<TcpRow> parse_tcp_row(std::string_view line);

// The check for a connected socket of ours.
bool same_user_peer(int socket_fd);
// The same against another process-table root and user (tests).
bool same_user_peer_in(const std::filesystem::path& proc_root, int socket_fd, uid_t euid);

}  // namespace app_lib::core::blender::peer_check
