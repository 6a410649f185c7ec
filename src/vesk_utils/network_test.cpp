/*
 * Runs the port and process queries against real sockets, forked children and /proc. A test
 * typically lets the kernel choose a loopback port, hands the listener to a sleeping child, then
 * closes its own copy so that the child alone holds the port. The orphan cases pair such a child
 * with a made-up lock record and compare the verdict. Children are killed and reaped when their
 * Holder goes out of scope, so an early return from a failed assertion does not leave one behind.
 */
#include "src/vesk_utils/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/facts/child_process.h"
#include "tests/support/eventually.h"

namespace vesk_utils::network {
namespace {

// Returns a listening descriptor that the caller must close, or -1 when bind or listen fails. With
// port 0 the kernel picks a free port, which port_of reads back, so tests need no fixed number.
int listen_loopback(std::uint16_t port = 0) {
  // Close-on-exec: only the child it is handed to on purpose inherits it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Reads to end of file through iterators, since /proc files do not report a usable size. A file
// that cannot be opened gives an empty string, so a polling caller simply tries again.
std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A `sleep` child with the given environment, holding `listener` when it is
// not -1, optionally under another user. Returns once /proc shows the program
// it exec'd.
struct Holder {
  pid_t pid = -1;
  Holder(int listener, std::vector<std::string> env, std::optional<uid_t> as_user = std::nullopt) {
    int sync[2];
    // Both ends are close-on-exec, so a successful execve closes the child's write end and the
    // parent's read returns 0. A child that exits early gives the same EOF, which is why the /proc
    // comparison below is still needed.
    EXPECT_EQ(::pipe2(sync, O_CLOEXEC), 0);
    // Everything the child needs is built before the fork.
    std::vector<char*> envp;
    // The pointers refer into env's own strings, so env must not change before the exec; execve
    // also needs the closing null pointer.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::close(sync[0]);
      // The flag belongs to each process's own descriptor: clearing it here lets sleep inherit the
      // listener while the parent's copy stays close-on-exec.
      if (listener >= 0) ::fcntl(listener, F_SETFD, 0);
      // The group goes first, because after setuid the process no longer has the privilege to
      // change it.
      if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(120);
      char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
      ::execve("/bin/sleep", argv, envp.data());
      ::_exit(121);
    }
    ::close(sync[1]);
    char c;
    // EOF once the exec closed the write end.
    while (::read(sync[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(sync[0]);
    // The exec closes the pipe before the new program's arguments and
    // environment are in place: wait until /proc reads them back whole.
    std::string environment;
    // The kernel ends each entry with a NUL, so {"A=1"} is expected as four bytes.
    for (const auto& e : env) environment += e + '\0';
    // The explicit length keeps the embedded NULs: 5 + 1 for sleep and 3 + 1 for 300 make 10.
    // Without it the string would end after "sleep".
    const std::string command_line(
        "sleep\0"
        "300\0",
        10);
    EXPECT_TRUE(test_support::eventually(
        [&] { return proc_file(pid, "cmdline") == command_line && proc_file(pid, "environ") == environment; }));
  }
  ~Holder() { stop(); }
  // Killing alone would leave a zombie, so the child is also reaped. Resetting pid makes a second
  // call, such as the destructor's, do nothing.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

std::uint32_t unused_pid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint32_t max = 0;
  in >> max;
  return max;  // ids run below pid_max
}

TEST(IsPortAvailable, HeldPortIsTakenAndALingeringConnectionIsNot) {
  int listener = listen_loopback();
  ASSERT_GE(listener, 0);
  const std::uint16_t port = port_of(listener);
  EXPECT_FALSE(is_port_available(port));

  // Accept one connection and close it from our side first: the port's side of
  // that connection stays in TIME_WAIT after the listener is gone.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ::close(served);
  ::close(listener);
  char c;
  EXPECT_EQ(::read(client, &c, 1), 0);  // our close reached the client
  ::close(client);
  EXPECT_TRUE(is_port_available(port));
}

TEST(GetProcessCommandLine, WordsOfALiveProcessAndNothingForAMissingOne) {
  Holder child(-1, {"PATH=/usr/bin:/bin"});
  auto words = get_process_command_line(static_cast<std::uint32_t>(child.pid));
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"sleep", "300"}));
  EXPECT_FALSE(get_process_command_line(unused_pid()));
}

// A port holder's command line may be as long as the system lets it be:
// of ps's answer only the head is kept, so neither it nor its log line grows
// with it.
TEST(GetProcessCommandLine, OfALongCommandLineOnlyTheHeadIsKept) {
  // The trailing ":" keeps the shell from replacing itself with sleep, which would drop the long
  // arguments from this pid's command line.
  std::vector<std::string> args = {"-c", "sleep 300; :", "sh"};
  for (int i = 0; i < 8; ++i) args.push_back(std::string(100'000, static_cast<char>('a' + i)));
  auto child = platform::facts::start_child({.program = "/bin/sh", .args = args, .null_streams = true});
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(
      test_support::eventually([&] { return proc_file(static_cast<pid_t>(child->pid), "cmdline").size() > 800'000; }));
  auto words = get_process_command_line(child->pid);
  ::kill(-static_cast<pid_t>(child->pid), SIGKILL);
  platform::facts::wait_child(child->pidfd.get());
  // Checked only after the child has been killed and reaped, since a failing ASSERT returns at
  // once and would leave it running.
  ASSERT_TRUE(words);
  // The words and the blanks between them: at most what was kept of ps's answer.
  std::size_t bytes = words->size() - 1;
  for (const auto& w : *words) bytes += w.size();
  EXPECT_LE(bytes, 4096u);
  EXPECT_EQ(words->front(), "/bin/sh");
}

TEST(ListeningPids, FindsTheChildThatHoldsThePort) {
  int listener = listen_loopback();
  ASSERT_GE(listener, 0);
  const std::uint16_t port = port_of(listener);
  // After the fork both processes share the socket. Unless our copy is closed, this process would
  // be listed as well.
  Holder child(listener, {});
  ::close(listener);
  EXPECT_EQ(listening_pids(port), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(child.pid)}));
  child.stop();
  EXPECT_TRUE(listening_pids(port).empty());
}

// Who the lock names as its writer: an id no process has, this process with its true start time,
// or this process's id with another start time, as if the id had been reused.
enum class Writer { dead, this_process, this_pid_other_start };

// The defaults describe a holder on the port, under the same user, with a dead writer; each case
// names only what differs.
struct OrphanCase {
  std::string name;
  std::vector<std::string> env;  // the holder's environment
  bool holds_port = true;
  Writer writer = Writer::dead;
  std::string lock_token = "0123456789abcdef0123456789abcdef";
  bool other_user = false;
  OrphanVerdict expected;
};

class OrphanTable : public testing::TestWithParam<OrphanCase> {};

TEST_P(OrphanTable, Judges) {
  const auto& c = GetParam();
  if (c.other_user && ::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  int listener = listen_loopback();
  ASSERT_GE(listener, 0);
  const std::uint16_t port = port_of(listener);
  // With -1 the listener stays close-on-exec, so the child loses it at exec and holds nothing on
  // the port.
  Holder child(c.holds_port ? listener : -1, c.env, c.other_user ? std::optional<uid_t>(65534) : std::nullopt);
  ::close(listener);

  McpLockOwner lock{.owner_token = c.lock_token};
  const auto self = static_cast<std::uint32_t>(::getpid());
  switch (c.writer) {
    case Writer::dead: lock.pid = unused_pid(); break;
    case Writer::this_process:
      lock.pid = self;
      lock.start_time = process_start_time(self).value();
      break;
    case Writer::this_pid_other_start:
      lock.pid = self;
      // One tick off is enough: the id is running, but it must not count as the instance that
      // wrote the lock.
      lock.start_time = process_start_time(self).value() + 1;
      break;
  }
  auto handle = ProcessHandle::open(static_cast<std::uint32_t>(child.pid));
  ASSERT_TRUE(handle) << handle.error().message();
  // Names are compared so that a failure prints readable verdicts.
  EXPECT_EQ(verdict_name(is_orphaned_mcp_process(*handle, port, lock)), verdict_name(c.expected));
}

// Carries the same token as the default lock_token in OrphanCase; change both together.
const std::string kMark = "QUORREL_MCP_OWNER=0123456789abcdef0123456789abcdef";

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores. In token_as_prefix_only the environment has 33 characters against the
// lock's 32, so a prefix match would wrongly pass as marked.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrphanTable,
    testing::Values(
        OrphanCase{.name = "marked_writer_dead", .env = {kMark}, .expected = OrphanVerdict::orphan},
        OrphanCase{.name = "marked_writer_pid_reused",
                   .env = {"A=1", kMark},
                   .writer = Writer::this_pid_other_start,
                   .expected = OrphanVerdict::orphan},
        OrphanCase{.name = "marked_writer_still_running",
                   .env = {kMark},
                   .writer = Writer::this_process,
                   .expected = OrphanVerdict::owner_running},
        OrphanCase{.name = "unmarked_node", .env = {"PATH=/usr/bin"}, .expected = OrphanVerdict::unmarked},
        OrphanCase{.name = "other_token",
                   .env = {"QUORREL_MCP_OWNER=ffffffffffffffffffffffffffffffff"},
                   .expected = OrphanVerdict::unmarked},
        OrphanCase{.name = "token_as_prefix_only", .env = {kMark + "0"}, .expected = OrphanVerdict::unmarked},
        OrphanCase{.name = "empty_token_never_matches",
                   .env = {"QUORREL_MCP_OWNER="},
                   .lock_token = "",
                   .expected = OrphanVerdict::unmarked},
        OrphanCase{.name = "marked_but_not_on_the_port",
                   .env = {kMark},
                   .holds_port = false,
                   .expected = OrphanVerdict::not_holding_port},
        OrphanCase{
            .name = "marked_other_user", .env = {kMark}, .other_user = true, .expected = OrphanVerdict::foreign_user}),
    [](const auto& info) { return info.param.name; });

TEST(OrphanCheck, AProcessThatEndedIsGoneAndCannotBeSignalled) {
  int listener = listen_loopback();
  ASSERT_GE(listener, 0);
  const std::uint16_t port = port_of(listener);
  Holder child(listener, {kMark});
  ::close(listener);
  // Opened while the child still runs, because the handle must outlive the process it refers to.
  auto handle = ProcessHandle::open(static_cast<std::uint32_t>(child.pid));
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->alive());
  child.stop();
  EXPECT_FALSE(handle->alive());
  McpLockOwner lock{.pid = unused_pid(), .owner_token = "0123456789abcdef0123456789abcdef"};
  // The port is unheld by now too, so this also pins that an ended process is reported as gone and
  // not as not_holding_port.
  EXPECT_EQ(is_orphaned_mcp_process(*handle, port, lock), OrphanVerdict::gone);
  EXPECT_FALSE(handle->signal(SIGTERM));
}

TEST(OrphanCheck, TheHandleSignalsTheProcessItHolds) {
  Holder child(-1, {});
  auto handle = ProcessHandle::open(static_cast<std::uint32_t>(child.pid));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->signal(SIGTERM));
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  // Already reaped above, so the id may be reused; clearing it keeps the destructor from killing a
  // stranger.
  child.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace vesk_utils::network
