/*
 * Tests the port lookup against the real process table, using a socket this process opens, and
 * against a small made-up table in a temporary folder. The made-up one gives exact control over
 * socket states, malformed rows and which process holds which inode.
 */
#include "src/core/blender/port_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::port_owner {
namespace {

namespace fs = std::filesystem;

// A socket of this process listening on a system-chosen loopback port.
struct Listener {
  // The port in `addr` stays 0, which lets the system choose one at bind; getsockname then reads
  // back which it was. If that fails, `port` ends up 0, which the first test checks for.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Read from the same kind of file as the lookup uses, so a shortened name is shortened alike on
// both sides.
std::string own_command_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(PortOwner, NamesThisProcessForItsListeningSocket) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  EXPECT_EQ(find_port_listener_name(listener.port), own_command_name());
}

TEST(PortOwner, APortNobodyListensOnHasNoOwner) {
  std::uint16_t free_port = 0;
  {
    // The inner scope closes the socket before the lookup, leaving a port number that was just in
    // use.
    Listener gone;
    free_port = gone.port;
  }
  EXPECT_EQ(find_port_listener_name(free_port), std::nullopt);
}

TEST(PortOwner, ReadsTheTablesOfAProcessRoot) {
  test_support::TempDir root;
  fs::create_directories(root / "net");
  // Port 0x0539 = 1337: one row established (06), one listening (0A), one malformed.
  std::ofstream(root / "net" / "tcp")
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      << "   0: 0100007F:0539 0100007F:9C40 06 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
      << "   1: 0100007F:0539 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
      << "   2: garbage\n";
  std::ofstream(root / "net" / "tcp6") << "header\n";
  // Process 41 holds the established socket on the same port, so an answer of "client" would mean
  // the state column was ignored.
  for (auto [pid, inode, name] : {std::tuple{"41", "111", "client"}, std::tuple{"42", "222", "blender"}}) {
    fs::create_directories(root / pid / "fd");
    fs::create_symlink(std::string("socket:[") + inode + "]", root / pid / "fd" / "3");
    std::ofstream(root / pid / "comm") << name << "\n";
  }
  fs::create_directories(root / "self" / "fd");  // not a process id: skipped
  EXPECT_EQ(find_port_listener_name_in(root.path(), 1337), "blender");
  // No row names 1338, so the lookup ends before any process is looked at.
  EXPECT_EQ(find_port_listener_name_in(root.path(), 1338), std::nullopt);
}

}  // namespace
}  // namespace app_lib::core::blender::port_owner
