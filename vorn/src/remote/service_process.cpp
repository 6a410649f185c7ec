/*
 * Decides whether commands go to a separate service process, finds the user's socket and connects
 * to it, starting the service when nothing answers. connect_or_spawn_service() tries the socket
 * first, then starts the configured program and polls until a connection, a refusal or a deadline
 * ends the wait. Absence and refusal stay apart: an empty optional lets the caller start a
 * service, while an error ends the call. Two process-wide records, the decision and the list of
 * started children, each have their own mutex. The connect and the spawn may block, so the
 * coroutines hand them to blocking tasks.
 */
#include "vorn/src/remote/service_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/async/time.h"
#include "platform/facts/child_environment.h"
#include "platform/facts/signals.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/text.h"
#include "vorn-revision/src/global.h"
#include "vorn/src/remote/test_hooks.h"

namespace vorn::remote::service_process {

namespace {

namespace log = vorn_base::log;
using vorn_revision::global::GlobalConfig;

constexpr std::string_view kProcessTarget = "vorn::remote::service_process";
constexpr std::string_view kRemoteTarget = "vorn::remote";
constexpr std::string_view kDefaultSocket = "vorn_service";

// in_use is empty until the first decision; after that a shared lock is enough to read it.
struct Decision {
  std::shared_mutex mu;
  std::optional<bool> in_use;  // guarded by mu
};
Decision& decision() {
  static Decision* kept = platform::lifetime::keep_until_exit<Decision>();
  return *kept;
}

// Children that their own wait did not see exit, kept so that a later call can reap them.
struct Started {
  std::mutex mu;
  std::vector<pid_t> children;  // guarded by mu
};
Started& started() {
  static Started* kept = platform::lifetime::keep_until_exit<Started>();
  return *kept;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return vorn_base::text::lossy_utf8(value);
}

// Touches only A to Z, so the result does not depend on the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Read once and kept for the life of the process: a later change of VORN_SERVICE_SOCKET has no
// effect, unlike the folder variables, which are read anew on each call.
const std::string& socket_name() {
  static const std::string* name = new std::string(socket_name_from(env_text("VORN_SERVICE_SOCKET")));
  return *name;
}

// The first variable that is set and not empty wins.
std::filesystem::path base_folder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "/tmp";
}

// The folder must be ours alone, or the socket in it could be anybody's.
std::expected<bool, ServiceProcessError> check_folder(const std::filesystem::path& folder) {
  // False means that there is no folder and so no service, true lets the connection be tried, and
  // an error refuses the folder.
  struct stat st {};
  // lstat() does not follow links, so a symbolic link fails the directory test below even when its
  // target is a proper folder.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return true;  // unreadable: the connect below fails and reports nothing
  }
  const uid_t uid = ::getuid();
  // The mask picks the group and other bits: 0755 & 077 is 055 and is refused, 0700 & 077 is 0 and
  // passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    return std::unexpected(unavailable(
        fmt::format("refusing the service socket folder {}: it must be a directory owned by user {} with mode 0700",
                    folder.string(), uid)));
  return true;
}

enum class ExitState { Running, Exited, QueryFailed };
struct ExitQuery {
  ExitState state = ExitState::Running;
  std::string text;  // the exit status or the system error
};

// The query that sees an exit also reaps the child, so that answer comes only once. The pid is
// then free for reuse, and callers must keep the answer or drop the pid.
ExitQuery query_exit(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return {ExitState::Running, {}};
  if (r < 0) return {ExitState::QueryFailed, std::strerror(errno)};
  if (WIFEXITED(status)) return {ExitState::Exited, fmt::format("exit status: {}", WEXITSTATUS(status))};
  if (WIFSIGNALED(status)) return {ExitState::Exited, fmt::format("signal: {}", WTERMSIG(status))};
  return {ExitState::Exited, fmt::format("status {}", status)};
}

std::string state_text(const ExitQuery& q) {
  switch (q.state) {
    case ExitState::QueryFailed: return fmt::format("the service started here cannot be waited on: {}", q.text);
    case ExitState::Exited: return fmt::format("the service started here exited with {}", q.text);
    case ExitState::Running: break;
  }
  return "the service started here is still running";
}

void remember(pid_t pid) {
  Started& s = started();
  std::lock_guard lock(s.mu);
  s.children.push_back(pid);
}

// A new session and process group, no terminal, null standard streams.
std::expected<pid_t, ServiceProcessError> start_service(const std::string& executable) {
  VORN_LOG(log::Level::Detail, kProcessTarget, "Starting Vorn service with {}", executable);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The service gets its own descriptors 0 to 2, so it neither reads the client's input nor holds
  // its output open.
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  const platform::facts::SpawnSignals attr(POSIX_SPAWN_SETSID);
  // argv needs writable character pointers, so the words live in local strings until the spawn
  // returns.
  std::string service = "service", run = "run";
  std::string program = executable;
  char* argv[] = {program.data(), service.data(), run.data(), nullptr};
  pid_t pid = -1;
  const platform::facts::EnvBlock env(platform::facts::inherited_environment());
  // The path is used as it stands, with no search through PATH. posix_spawn() returns the error
  // number itself, which is why the message is built from rc and not from errno.
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, attr.get(), argv, env.envp());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return std::unexpected(unavailable(fmt::format("starting {} failed: {}", executable, std::strerror(rc))));
  return pid;
}

template <class F>
auto on_core_blocking(F f) {
  return vorn_base::runtime::core_runtime().spawn_blocking(vorn_base::runtime::spawned_blocking_task(std::move(f)));
}

}  // namespace

ServiceProcessError unavailable(std::string message, std::source_location at) {
  return ServiceProcessError(vorn_base::error::ServiceUnavailable{std::move(message)}, at);
}

// A variable that is set and not blank outranks the fallback. For example, "  OFF " is trimmed and
// lowered to off and gives false.
bool decide_use_service(bool fallback) {
  auto value = env_text("VORN_USE_SERVICE");
  if (!value) return fallback;
  const std::string trimmed(vorn_base::text::trim_white_space(*value));
  if (trimmed.empty()) return fallback;
  const std::string word = lower_ascii(trimmed);
  return !(word == "0" || word == "false" || word == "no" || word == "off");
}

boost::asio::awaitable<bool> service_in_use() {
  Decision& d = decision();
  {
    // The lock ends with this block. Held over the co_await below, it would keep writers out for
    // the whole load and might be released on a thread that did not take it.
    std::shared_lock lock(d.mu);
    if (d.in_use) co_return *d.in_use;
  }
  bool fallback = false;
  auto loading = GlobalConfig::load();
  auto config = co_await std::move(loading);
  // An unreadable config does not fail the decision: the fallback stays false and the environment
  // still has its say.
  if (!config) {
    VORN_LOG(log::Level::Warn, kProcessTarget, "Could not read {} from the global config: {}",
             "[service] use_automatically", config.error().to_string());
  } else {
    fallback = config->service.use_automatically.value_or(false);
  }
  const bool answer = decide_use_service(fallback);
  std::unique_lock lock(d.mu);
  d.in_use = answer;
  co_return answer;
}

// service_in_use() returns a stored answer before it looks at the config or the environment, so
// this outranks both.
void run_commands_in_process() {
  Decision& d = decision();
  std::unique_lock lock(d.mu);
  d.in_use = false;
}

void testing::reset_service_decision() {
  Decision& d = decision();
  std::unique_lock lock(d.mu);
  d.in_use.reset();
}

std::string socket_name_from(std::optional<std::string> value) {
  if (!value) return std::string(kDefaultSocket);
  const std::string trimmed(vorn_base::text::trim_white_space(*value));
  if (trimmed.empty()) return std::string(kDefaultSocket);
  // The explicit length 3 makes the NUL part of the set; without it the string would end there and
  // only the two slashes would be looked for.
  const bool single =
      trimmed != "." && trimmed != ".." && trimmed.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  if (single) return trimmed;
  VORN_LOG(log::Level::Warn, kRemoteTarget, "Ignoring {}={}: it must name a single file, not a path",
           "VORN_SERVICE_SOCKET", trimmed);
  return std::string(kDefaultSocket);
}

// The user id in the name keeps users apart when they share /tmp.
std::filesystem::path socket_folder() { return base_folder() / fmt::format("vorn-{}", ::getuid()); }
std::filesystem::path socket_path() { return socket_folder() / socket_name(); }

// The environment value is tested trimmed but returned as written; the config value is returned
// trimmed. Blank counts as unset for both.
std::expected<std::string, ServiceProcessError> resolve_service_executable(
    std::optional<std::string> environment_value, std::optional<std::string> configured_value) {
  if (environment_value && !vorn_base::text::trim_white_space(*environment_value).empty()) return *environment_value;
  if (configured_value) {
    const std::string trimmed(vorn_base::text::trim_white_space(*configured_value));
    if (!trimmed.empty()) return trimmed;
  }
  return std::unexpected(
      unavailable(fmt::format("no service executable set; set one under {} in the global config, or in {}",
                              "[service] executable", "VORN_SERVICE_EXECUTABLE")));
}

// --- the stream -------------------------------------------------------------------------

UdsStream::UdsStream(UdsStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
// Without the self-assignment check, the object would close its own descriptor and then keep the
// closed number.
UdsStream& UdsStream::operator=(UdsStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
UdsStream::~UdsStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Both streams refer to the same connection, which stays open until the last of them is closed.
// Close-on-exec keeps it out of programs started later.
std::expected<UdsStream, std::error_code> UdsStream::try_clone() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return UdsStream(fd);
}

// send() may take only a part: if it takes 4 of 10 bytes, the loop goes on with the other 6.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by default
// ends the process.
std::expected<void, std::error_code> UdsStream::write_all(std::span<const uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    bytes = bytes.subspan(size_t(n));
  }
  return {};
}

// `got`, when given, is set on every way out. Both ends of stream come back as connection_aborted,
// and a count of 0 tells one before the first byte from one in the middle.
std::expected<void, std::error_code> UdsStream::read_exact(std::span<uint8_t> bytes, size_t* got) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::recv(fd_, bytes.data() + done, bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got) *got = done;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) {
      if (got) *got = done;
      return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    }
    done += size_t(n);
  }
  if (got) *got = done;
  return {};
}

// --- connecting -------------------------------------------------------------------------

std::expected<std::optional<UdsStream>, ServiceProcessError> connect_once() {
  // The folder is checked again on each attempt, since it can appear or change while the caller
  // polls.
  const std::filesystem::path folder = socket_folder();
  auto checked = check_folder(folder);
  if (!checked) return std::unexpected(std::move(checked).error());
  if (!*checked) return std::nullopt;
  const std::filesystem::path path = folder / socket_name();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path has to hold the path and its closing NUL. With the 108 bytes of Linux, 107 characters
  // fit and a longer path counts as no service.
  if (text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // From here on the stream owns the descriptor, and each early return closes it.
  UdsStream stream(fd);
  // A missing socket file and one that nobody listens on look the same to the caller.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return std::nullopt;
  ucred peer{};
  socklen_t len = sizeof(peer);
  const uid_t uid = ::getuid();
  // SO_PEERCRED reports the user that the peer had when it called listen(). The check comes before
  // the stream is handed out, so a refused peer receives no byte.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != uid) {
    const std::string who = len == sizeof(peer) ? std::to_string(peer.uid) : std::string("unknown");
    return std::unexpected(
        unavailable(fmt::format("refusing the Vorn service at {}: it runs as user {}, not {}", text, who, uid)));
  }
  return std::optional<UdsStream>(std::move(stream));
}

namespace {

// An internal error means that the task could not be joined; a refusal from connect_once() passes
// through unchanged.
boost::asio::awaitable<std::expected<std::optional<UdsStream>, ServiceProcessError>> connect_attempt() {
  auto connecting = on_core_blocking([] { return connect_once(); });
  auto joining = connecting.join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(ServiceProcessError::internal("joining the service connect task"));
  co_return std::move(*joined);
}

}  // namespace

void collect_exited_services() {
  Started& s = started();
  std::lock_guard lock(s.mu);
  std::erase_if(s.children, [](pid_t pid) { return query_exit(pid).state == ExitState::Exited; });
}

boost::asio::awaitable<std::expected<UdsStream, ServiceProcessError>> connect_or_spawn_service() {
  namespace pa = platform::async;
  auto first = connect_attempt();
  auto attempt = co_await std::move(first);
  if (!attempt) co_return std::unexpected(std::move(attempt).error());
  if (*attempt) co_return std::move(**attempt);
  // Nothing answered, so services started by earlier calls may have ended; they are reaped before
  // another is started.
  collect_exited_services();

  std::optional<std::string> configured;
  auto loading = GlobalConfig::load();
  auto config = co_await std::move(loading);
  if (!config) {
    VORN_LOG(log::Level::Warn, kProcessTarget, "Could not read {} from the global config: {}", "[service] executable",
             config.error().to_string());
  } else {
    configured = config->service_executable();
  }
  auto executable = resolve_service_executable(env_text("VORN_SERVICE_EXECUTABLE"), configured);
  if (!executable) co_return std::unexpected(std::move(executable).error());

  auto starting = on_core_blocking([exe = *executable] { return start_service(exe); });
  auto joining = starting.join();
  auto joined = co_await std::move(joining);
  // The join can fail and so can the start itself; there is a pid only after both checks.
  if (!joined) co_return std::unexpected(ServiceProcessError::internal("joining the service start task"));
  if (!*joined) co_return std::unexpected(std::move(*joined).error());
  const pid_t child = **joined;

  const pa::TimePoint start = pa::now();
  const pa::TimePoint deadline = start + std::chrono::seconds(10);
  // Set two seconds past the moment the exit is seen. Attempts go on until then, so a service
  // started by another process can still be reached.
  std::optional<pa::TimePoint> exit_deadline;
  std::optional<ExitQuery> exited;  // the query that reaped it
  for (;;) {
    // The nap comes first, because an attempt has just failed and the new process needs time to
    // listen.
    auto napping = pa::sleep(std::chrono::milliseconds(20));
    co_await std::move(napping);
    auto again = connect_attempt();
    auto next = co_await std::move(again);
    // A connection or a refusal ends the wait; only an empty answer goes on polling.
    if (!next || *next) {
      // A reaped child is gone; its pid may already name another process.
      if (!exited) remember(child);
      if (!next) co_return std::unexpected(std::move(next).error());
      co_return std::move(**next);
    }
    // Once the exit has been seen the child is not queried again, as it has been reaped.
    if (!exit_deadline) {
      ExitQuery q = query_exit(child);
      if (q.state == ExitState::Exited) {
        exit_deadline = pa::now() + std::chrono::seconds(2);
        exited = std::move(q);
      }
    }
    const pa::TimePoint now = pa::now();
    // The earlier deadline ends the wait: a child seen to exit after 1 second gives up at about 3,
    // while one that exits after 9 is still cut off at 10.
    if (now < deadline && (!exit_deadline || now < *exit_deadline)) continue;
    const float seconds = std::chrono::duration<float>(now - start).count();
    const std::string state = state_text(exited ? *exited : query_exit(child));
    if (!exited) remember(child);
    co_return std::unexpected(
        unavailable(fmt::format("none accepted a connection in {:.1f} seconds; {}", seconds, state)));
  }
}

}  // namespace vorn::remote::service_process
