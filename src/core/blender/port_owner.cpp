/*
 * Finds the owner of a listening port in two passes over a process table. The first collects the
 * inodes of matching sockets from the IPv4 and IPv6 tables into one set; if it is empty, the
 * second is skipped. The second walks the descriptors of each numbered process until one links to
 * a collected inode, and returns that process's command name. Entries that cannot be read are
 * passed over.
 */
#include "src/core/blender/port_owner.h"

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace app_lib::core::blender::port_owner {

namespace {

namespace fs = std::filesystem;

// The state column's value for a listening socket.
constexpr std::string_view kListen = "0A";

// Inodes of sockets listening on the port, from one net/tcp table.
void listening_inodes(const fs::path& table, std::uint16_t port, std::set<std::string>& out) {
  // A table that cannot be opened adds nothing, because the first getline already fails.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != kListen) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    try {
      // The port is hexadecimal: "0100007F:0539" gives "0539", which is 1337.
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (const std::exception&) {
      continue;  // a malformed row names no port
    }
    if (local_port == port && inode != "0") out.insert(inode);
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast is needed because isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Linux cuts this name to 15 characters, so a longer one comes back shortened.
std::optional<std::string> command_name(const fs::path& process) {
  std::ifstream in(process / "comm");
  std::string name;
  if (!std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> find_port_listener_name_in(const fs::path& proc_root, std::uint16_t port) {
  std::set<std::string> inodes;
  listening_inodes(proc_root / "net" / "tcp", port, inodes);
  listening_inodes(proc_root / "net" / "tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;

  std::error_code ec;
  for (auto it = fs::directory_iterator(proc_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!all_digits(it->path().filename().string())) continue;
    // Kept apart from `ec`, so a process that has ended or denies access does not stop the walk
    // over the others.
    std::error_code fd_ec;
    for (auto fd = fs::directory_iterator(it->path() / "fd", fd_ec); !fd_ec && fd != fs::directory_iterator();
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      auto target = fs::read_symlink(fd->path(), link_ec).string();
      // "socket:[12345]"
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
      // The prefix has 8 characters and the bracket 1: "socket:[222]" is 12 long, so 3 characters
      // from position 8 give "222".
      if (inodes.contains(target.substr(8, target.size() - 9))) return command_name(it->path());
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_port_listener_name(std::uint16_t port) {
  return find_port_listener_name_in("/proc", port);
}

}  // namespace app_lib::core::blender::port_owner
