/*
 * Finds the processes that listen on a TCP port and judges whether one of them is an orphan left
 * behind by the process that wrote its lock. The port leads to socket inodes in the /proc/net
 * tables, and the inodes to processes through the links in /proc/<pid>/fd. The functions in
 * proc_text only parse text they are given, while the others read /proc and pass it on. Since
 * process ids are reused, ProcessHandle holds a pidfd, and the verdict counts only if that process
 * is alive both before and after the /proc reads.
 */
#include "src/vesk_utils/network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include "platform/facts/child_environment.h"
#include "platform/facts/child_process.h"
#include "platform/facts/small_file.h"
#include "src/core/utf8.h"

namespace vesk_utils::network {

namespace {

namespace utf8 = app_lib::core::utf8;

// Must be called straight after the failed call, since a later library call may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Of a port holder's command line, what is kept, and how long ps may take.
constexpr std::size_t kCommandLineBytes = 4096;
constexpr std::chrono::milliseconds kCommandLineLimit{5000};

// Any failure becomes nullopt, and that includes a process that ended before its file was read.
std::optional<std::string> read_small_file(const std::string& path) {
  // /proc files of one process; a socket table of a busy machine stays below this.
  auto bytes = platform::facts::read_small_file(path, 64u << 20);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string proc_path(std::uint32_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Accepts a number only if it fills the whole text: "12" parses, while "12a", " 12" and "" give
// nullopt. The scan of /proc relies on this to skip entries that are not process ids.
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Inodes of the sockets listening on the port, from one /proc/net table.
void listening_inodes(const std::string& table, std::uint16_t port, std::set<std::string>& inodes) {
  if (auto text = read_small_file(table)) proc_text::listening_inodes(*text, port, inodes);
}

std::optional<proc_text::Ids> process_uids(std::uint32_t pid) {
  auto status = read_small_file(proc_path(pid, "status"));
  if (!status) return std::nullopt;
  return proc_text::uids(*status);
}

bool holds_listening_socket(std::uint32_t pid, const std::set<std::string>& inodes) {
  if (inodes.empty()) return false;
  const std::string fd_dir = proc_path(pid, "fd");
  DIR* dir = ::opendir(fd_dir.c_str());
  // The folder cannot be opened when the process has ended or belongs to a user whose descriptors
  // may not be read; either way it counts as not holding the socket.
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[128];
    std::string link = fd_dir + "/" + entry->d_name;
    // readlink adds no terminating NUL, so the view below takes its length from n.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    // "socket:[" is 8 characters and the bracket at the end is 1, so "socket:[12345]" with 14
    // characters leaves the 5 of "12345".
    if (inodes.contains(std::string(t.substr(8, t.size() - 9)))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Both tables are needed: a listener on an IPv6 socket that also accepts IPv4 appears only in
// tcp6.
std::set<std::string> port_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  return inodes;
}

bool environment_carries(std::uint32_t pid, std::string_view token) {
  auto environ_text = read_small_file(proc_path(pid, "environ"));
  // An environment that cannot be read counts as not carrying the token.
  return environ_text && proc_text::environment_carries(*environ_text, token);
}

bool writer_gone(const McpLockOwner& lock) {
  // With pid 0 the lock names no process, so no writer can still be running.
  if (lock.pid == 0) return true;
  auto started = process_start_time(lock.pid);
  // Alive with another start time: the id now belongs to some other process.
  return !started || *started != lock.start_time;
}

}  // namespace

// Tries the port by really binding and listening on IPv4 loopback. Any failure, even to create the
// socket, counts as not available. The port is released again before returning, so another program
// can take it before the caller does.
bool is_port_available(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Lets the bind succeed while old connections on the port are still in TIME_WAIT.
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // On Linux two sockets with SO_REUSEADDR can both bind as long as neither listens, so bind alone
  // does not settle the question.
  ok = ok && ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::vector<std::string>> get_process_command_line(std::uint32_t pid) {
  // The holder of a port may be any program, its command line as long as it
  // likes: what is kept (and logged) is its head, and a ps that hangs is
  // ended at its limit.
  auto run = platform::facts::run_captured("ps", {"-p", std::to_string(pid), "-o", "command="},
                                           {.keep_bytes = kCommandLineBytes, .limit = kCommandLineLimit});
  if (run.end != platform::facts::CapturedRun::End::ok) return std::nullopt;
  std::string text = utf8::lossy(run.output);
  // ps prints the arguments joined by blanks, so their original borders are lost: "/opt/my app -x"
  // becomes three words.
  auto words = split_white(utf8::trim(text));
  if (words.empty()) return std::nullopt;
  return words;
}

std::vector<std::uint32_t> listening_pids(std::uint16_t port) {
  std::vector<std::uint32_t> pids;
  auto inodes = port_inodes(port);
  // Without a listening socket there is nothing to match, which saves the walk through every
  // process.
  if (inodes.empty()) return pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    auto pid = parse_number<std::uint32_t>(entry->d_name);
    if (!pid) continue;
    // Several processes can share one listening socket after a fork, so more than one pid may be
    // found.
    if (holds_listening_socket(*pid, inodes)) pids.push_back(*pid);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// A pid together with its start time tells a process from a later one that was given the same id.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  auto stat = read_small_file(proc_path(pid, "stat"));
  if (!stat) return std::nullopt;
  return proc_text::start_time(*stat);
}

namespace proc_text {

void listening_inodes(std::string_view table, std::uint16_t port, std::set<std::string>& inodes) {
  bool heading = true;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    // A last line without a newline leaves an empty view, which ends the loop after that line has
    // been handled.
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (std::exchange(heading, false)) continue;  // the column heading
    auto fields = split_white(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (fields.size() < 10) continue;
    const std::string& local = fields[1];
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
    auto local_port = parse_number<std::uint32_t>(std::string_view(local).substr(colon + 1), 16);
    if (!local_port || *local_port != port) continue;
    if (fields[3] != "0A") continue;  // TCP_LISTEN
    // Inode 0 belongs to no open socket and could match no descriptor link.
    if (fields[9] != "0") inodes.insert(fields[9]);
  }
}

std::optional<Ids> uids(std::string_view status) {
  while (!status.empty()) {
    auto nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (!line.starts_with("Uid:")) continue;
    // The line lists the real, effective, saved and filesystem ids in that order, and the first
    // two are kept.
    auto fields = split_white(line.substr(4));
    if (fields.size() < 2) return std::nullopt;
    auto real = parse_number<uid_t>(fields[0]);
    auto effective = parse_number<uid_t>(fields[1]);
    if (!real || !effective) return std::nullopt;
    return Ids{*real, *effective};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> start_time(std::string_view stat) {
  // The name in field 2 may hold blanks and parentheses; the fields after it
  // start behind the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto fields = split_white(stat.substr(close + 1));
  // fields[0] is field 3 (state); start time is field 22.
  if (fields.size() < 20) return std::nullopt;
  // Field 3 sits at index 0, so field 22 sits at 22 - 3 = 19.
  return parse_number<std::uint64_t>(fields[19]);
}

bool environment_carries(std::string_view environ_block, std::string_view token) {
  // An empty token would otherwise match an entry whose value is empty.
  if (token.empty()) return false;
  std::string wanted = std::string(kMcpOwnerEnv) + "=" + std::string(token);
  std::string_view rest = environ_block;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    // Compares whole entries, so the token "ab" does not match a process whose value is "abc".
    if (entry == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace proc_text

std::expected<ProcessHandle, std::error_code> ProcessHandle::open(std::uint32_t pid) {
  // pid_t is signed, so a larger number would turn negative in the cast below.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::unexpected(std::make_error_code(std::errc::no_such_process));
  }
  // The descriptor stays tied to this one process, even after it ends and its number is given to
  // another.
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::unexpected(last_error());
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return ProcessHandle(static_cast<int>(fd), pid);
}

// The source keeps its pid but gives up the descriptor; it then reports not alive and refuses to
// signal.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_), pid_(other.pid_) { other.fd_ = -1; }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::alive() const {
  if (fd_ < 0) return false;
  // A pidfd reads as ready once its process has ended.
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  int n = ::poll(&p, 1, 0);
  // With a timeout of 0, poll returns 0 only when the process has not ended. An error from poll
  // counts as not alive.
  return n == 0;
}

std::expected<void, std::error_code> ProcessHandle::signal(int signo) const {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // Signals through the descriptor, so a process that has since taken over the pid cannot be hit.
  if (::syscall(SYS_pidfd_send_signal, fd_, signo, nullptr, 0) != 0) return std::unexpected(last_error());
  return {};
}

std::string_view verdict_name(OrphanVerdict verdict) {
  switch (verdict) {
    case OrphanVerdict::orphan: return "orphan";
    case OrphanVerdict::gone: return "gone";
    case OrphanVerdict::not_holding_port: return "not_holding_port";
    case OrphanVerdict::foreign_user: return "foreign_user";
    case OrphanVerdict::unmarked: return "unmarked";
    case OrphanVerdict::owner_running: return "owner_running";
  }
  return "unknown";
}

// An orphan is a live process of this user that listens on the port, carries the lock's token in
// its environment and has outlived the lock's writer. The checks run in that order and the first
// one that fails names the verdict, so a foreign process without the token is reported as
// foreign_user and not as unmarked.
OrphanVerdict is_orphaned_mcp_process(const ProcessHandle& process, std::uint16_t port, const McpLockOwner& lock) {
  const std::uint32_t pid = process.pid();
  if (!process.alive()) return OrphanVerdict::gone;
  auto ids = process_uids(pid);
  OrphanVerdict verdict = OrphanVerdict::orphan;
  if (!ids) {
    // A status that cannot be read or parsed is treated as a process that has ended.
    verdict = OrphanVerdict::gone;
  } else if (ids->real != ::getuid() || ids->effective != ::geteuid()) {
    verdict = OrphanVerdict::foreign_user;
  } else if (!holds_listening_socket(pid, port_inodes(port))) {
    verdict = OrphanVerdict::not_holding_port;
  } else if (!environment_carries(pid, lock.owner_token)) {
    verdict = OrphanVerdict::unmarked;
  } else if (!writer_gone(lock)) {
    verdict = OrphanVerdict::owner_running;
  }
  // Everything above read /proc/<pid>; it described the held process only if
  // that process is still there now (its id cannot have been reused while it
  // lives).
  if (!process.alive()) return OrphanVerdict::gone;
  return verdict;
}

}  // namespace vesk_utils::network
