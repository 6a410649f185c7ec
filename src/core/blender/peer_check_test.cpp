/*
 * Tests the peer check at three levels: parsing of table rows, a real connection judged by the
 * real process table, and a real connection judged by a made-up table. In the made-up case the
 * endpoints still come from the live socket, so the rows match it and only the uid or the
 * descriptor holder varies. A last test, run as root, places the listener in a child process under
 * another uid.
 */
#include "src/core/blender/peer_check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::peer_check {
namespace {

namespace fs = std::filesystem;

// Returns a connected loopback socket that the caller closes, or -1. connect() can succeed before
// the other side has called accept().
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string table_hex(const sockaddr_in& a) {
  std::uint32_t word = 0;
  std::memcpy(&word, &a.sin_addr, 4);
  return fmt::format("{:08X}:{:04X}", word, ntohs(a.sin_port));
}

TEST(PeerCheck, RowsOfTheSocketTable) {
  auto row = parse_tcp_row(
      "   1: 0100007F:2693 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 424242 1 0");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_address, "0100007F");
  EXPECT_EQ(row->local_port, 0x2693);
  EXPECT_EQ(row->remote_port, 0xD431);
  EXPECT_EQ(row->state, 0x01);
  EXPECT_EQ(row->uid, 1000u);
  EXPECT_EQ(row->inode, 424242u);
  // In order: nothing at all, a header whose first field lacks the colon, an address without a
  // port, and a uid that is no number. The x, y and z in the last row sit in columns the parser
  // skips, so the uid alone refuses it.
  for (auto bad : {"", "sl local_address rem_address", "1: 0100007F 0100007F:1 01 0 0 0 1000 0 5",
                   "1: 0100007F:2693 0100007F:D431 01 x y z notauid 0 5"}) {
    EXPECT_FALSE(parse_tcp_row(bad)) << bad;
  }
}

TEST(PeerCheck, SameUserFakePasses) {
  fakes::FakeBlenderExtension fake;
  int fd = connect_to(fake.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(same_user_peer(fd));
  ::close(fd);
}

// A process table whose socket rows name `uid` for both ends of our real connection.
struct FakeProc {
  test_support::TempDir root;
  // The first row is the peer's, with the uid under test and inode 777001; the second is our own
  // end. The stream is a temporary, so the table is closed and complete before the constructor
  // goes on.
  FakeProc(int fd, std::uint32_t uid, bool holder) {
    sockaddr_in ours{}, theirs{};
    socklen_t len = sizeof ours;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len);
    len = sizeof theirs;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len);
    fs::create_directories(root / "net");
    std::ofstream(root / "net/tcp")
        << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        << fmt::format("   0: {} {} 01 00000000:00000000 00:00000000 00000000 {:5} 0 777001 1 0\n", table_hex(theirs),
                       table_hex(ours), uid)
        << fmt::format("   1: {} {} 01 00000000:00000000 00:00000000 00000000 {:5} 0 777002 1 0\n", table_hex(ours),
                       table_hex(theirs), ::geteuid());
    // The test creates this folder, so it belongs to the current user and counts as one of our
    // processes.
    fs::create_directories(root / "4242/fd");
    // The link points to nothing that exists, which is enough because the check reads the link's
    // text and does not follow it.
    if (holder) fs::create_symlink("socket:[777001]", root / "4242/fd/3");
  }
};

TEST(PeerCheck, AnotherUidOrNoOwnedHolderIsRefused) {
  fakes::FakeBlenderExtension fake;
  int fd = connect_to(fake.port());
  ASSERT_GE(fd, 0);
  // The temporary FakeProc lives until the end of the full statement, so its folder is still there
  // during the check. The next two lines change one thing each: the uid in the row, then the
  // missing holder.
  EXPECT_TRUE(same_user_peer_in(FakeProc(fd, ::geteuid(), true).root.path(), fd, ::geteuid()));
  EXPECT_FALSE(same_user_peer_in(FakeProc(fd, ::geteuid() + 1000, true).root.path(), fd, ::geteuid()));
  EXPECT_FALSE(same_user_peer_in(FakeProc(fd, ::geteuid(), false).root.path(), fd, ::geteuid()));
  ::close(fd);
}

TEST(PeerCheck, ListenerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as uid 65534";
  // The child sends its chosen port through this pipe, which also tells the parent that the
  // listener is ready.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group ids change before the user ids, since a process that has given up root may no longer
  // change its groups.
  if (child == 0) {
    // Only system calls from here on: the parent has threads.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 4) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::_exit(3);
    }
    std::uint16_t port = ntohs(addr.sin_port);
    // Written after listen(), so the parent's connect finds a listening socket.
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
    int c = ::accept(l, nullptr, nullptr);
    (void)c;
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  std::uint16_t port = 0;
  // If the child exits early, read() returns 0 instead of blocking, because the parent has already
  // closed its own write end.
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // The child may not have accepted yet. Both cases must refuse: an accepted socket belongs to uid
  // 65534, and a queued one is judged by the listener, which does too.
  EXPECT_FALSE(same_user_peer(fd));
  ::close(fd);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace app_lib::core::blender::peer_check
