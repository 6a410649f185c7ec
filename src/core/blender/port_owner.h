#pragma once
// Which process listens on a local TCP port, by name, for alerts that say who
// holds the loopback port the application wanted. Read from the process
// table (/proc): the listening socket's inode in net/tcp and net/tcp6, then the
// process whose descriptors include that socket, then its command name.
//
//   if (auto name = port_owner::find_port_listener_name(1337)) detail += "; port owner: " + *name;
//
// A process of another user whose descriptors cannot be read is not found.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace app_lib::core::blender::port_owner {

std::optional<std::string> find_port_listener_name(std::uint16_t port);

// The same against another process-table root (tests).
std::optional<std::string> find_port_listener_name_in(const std::filesystem::path& proc_root, std::uint16_t port);

}  // namespace app_lib::core::blender::port_owner
