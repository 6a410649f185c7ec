#pragma once
// Port and process operations for the MCP host, which starts one server on a
// fixed loopback port and must sometimes free that port from a copy of the
// server that an earlier run of the application left behind.
//
//   if (!vesk_utils::network::is_port_available(port)) {
//     auto holder = vesk_utils::network::ProcessHandle::open(pid);
//     if (holder && is_orphaned_mcp_process(*holder, port, lock) == OrphanVerdict::orphan) holder->signal(SIGTERM);
//   }
//
// Judging a holder never trusts its name or command line: those are under the
// control of whatever program runs. A process counts as our leftover only when
// it holds the port, runs as this user, carries the owner token of the port's
// lock file in its environment, and the instance that wrote the lock is gone.
// The process is held by a pidfd opened before the checks, so a process id that
// is reused between the checks and the signal is never hit.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk_utils::network {

// The environment variable through which the MCP host marks the servers it
// starts with the owner token of the port's lock file.
inline constexpr std::string_view kMcpOwnerEnv = "QUORREL_MCP_OWNER";

// A process found holding a port.
struct ProcessUsingPort {
  std::uint32_t pid = 0;
  std::string name;                  // the executable's name as the process table reports it
  std::vector<std::string> command;  // the command line split into words
};

// True when a listener can be bound on 127.0.0.1 at the port (address reuse
// on, so a lingering TIME_WAIT connection does not count as taken).
bool is_port_available(std::uint16_t port);

// The process's command line from `ps -p <pid> -o command=`, split at runs of
// white space; nothing when ps fails, the process does not exist or the line
// is empty.
std::optional<std::vector<std::string>> get_process_command_line(std::uint32_t pid);

// The processes (of those whose descriptors we may read) that hold a TCP socket
// listening on the port, on any local address, IPv4 or IPv6. Sorted, unique.
std::vector<std::uint32_t> listening_pids(std::uint16_t port);

// The process's start time in clock ticks after boot (field 22 of
// /proc/<pid>/stat); nothing when the process does not exist.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// Readers of the kernel's process and socket tables, on text already read.
// What they read is written by other programs (a process's name, its
// environment), so they take any bytes.
namespace proc_text {

struct Ids {
  uid_t real = 0, effective = 0;
};

// Inodes of the sockets listening on the port, from one /proc/net/tcp{,6} table.
void listening_inodes(std::string_view table, std::uint16_t port, std::set<std::string>& inodes);
// Real and effective user id from the "Uid:" line of /proc/<pid>/status.
std::optional<Ids> uids(std::string_view status);
// Field 22 of /proc/<pid>/stat.
std::optional<std::uint64_t> start_time(std::string_view stat);
// Whether the NUL-separated /proc/<pid>/environ block holds the owner token.
bool environment_carries(std::string_view environ_block, std::string_view token);

}  // namespace proc_text

// A process held by a pidfd: it stays the same process for the handle's life,
// whatever happens to its id.
class ProcessHandle {
 public:
  static std::expected<ProcessHandle, std::error_code> open(std::uint32_t pid);
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  std::uint32_t pid() const { return pid_; }
  // Whether the process has not ended (a zombie has ended).
  bool alive() const;
  std::expected<void, std::error_code> signal(int signo) const;

 private:
  ProcessHandle(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  std::uint32_t pid_ = 0;
};

// The writer of a port's lock file, as the lock records it.
struct McpLockOwner {
  std::uint32_t pid = 0;         // the application instance that wrote the lock
  std::uint64_t start_time = 0;  // its process_start_time
  std::string owner_token;       // handed to the servers it started in kMcpOwnerEnv
};

enum class OrphanVerdict {
  orphan,            // ours and left behind: may be ended
  gone,              // the process ended while it was judged
  not_holding_port,  // it holds no listening socket on the port
  foreign_user,      // it runs as another user
  unmarked,          // its environment lacks the lock's owner token (or cannot be read)
  owner_running,     // the instance that wrote the lock still runs: the server is in use
};
std::string_view verdict_name(OrphanVerdict verdict);

// Judges a process found on the port against the port's lock file. An empty
// owner token never matches.
OrphanVerdict is_orphaned_mcp_process(const ProcessHandle& process, std::uint16_t port, const McpLockOwner& lock);

}  // namespace vesk_utils::network
