/*
 * Starts a retained agent process and looks after it until it ends. spawn_retained reserves a slot
 * in the registry, validates the caller's environment, has the backend start the program and
 * registers the result. For a real child, spawn_os_process starts two pumps that carry its output
 * to the sink and a waiter that reaps it, and returns an OsProcess handle for signals, input and
 * memory figures. These tasks and the handle meet in one reference-counted Shared, so each can
 * outlive the others. The child has to lead its own process group, because its pid is used as the
 * group id throughout.
 */
#include "src/core/rarur_process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/channel.h"
#include "platform/async/time.h"
#include "platform/facts/process.h"
#include "platform/text/ascii.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"

namespace app_lib::core::rarur_process::spawn {

namespace {

namespace pa = platform::async;
namespace facts = platform::facts;
using registry::ExitWatch;

// spawn_retained sets this variable to the new process key; validate_env drops a caller's value
// for it.
constexpr std::string_view kTurnIdEnv = "QUORREL_RARUR_TURN_ID";
constexpr std::string_view kHomeEnv = "RARUR_HOME";
// The names child_environment takes over from the host's own environment; other host variables do
// not reach the child.
constexpr std::string_view kAllowList[] = {"PATH", "PATHEXT", "SYSTEMROOT", "COMSPEC", "TEMP",
                                           "TMP",  "TMPDIR",  "LANG",       "LC_ALL"};

// Changes ASCII letters only, whatever the locale. validate_env uses the result just for
// comparison, so the child sees the caller's spelling.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The state the pumps, the waiter and the handle share.
struct Shared {
  // Counts successful stdout reads, not bytes or lines; stderr does not add to it.
  std::atomic<std::uint64_t> output_events{0};
  std::mutex reason_mu;
  std::optional<std::string> kill_reason;  // set once, under reason_mu
  std::mutex stdin_mu;                     // held for one whole message
  facts::UniqueFd stdin_fd;                // guarded by stdin_mu; invalid once closed
};

enum class Stream { out, err };

// Runs until its pipe reports end of file or an error. It takes ownership of raw_fd: the stream
// descriptor closes it when the coroutine ends, so the caller must have released it.
boost::asio::awaitable<void> pump(int raw_fd, Stream stream, std::shared_ptr<Shared> shared,
                                  std::shared_ptr<StdioSink> sink) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::posix::stream_descriptor pipe(executor, raw_fd);
  std::vector<std::uint8_t> buffer(kChunkBytes);
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || n == 0) co_return;
    // The sink gets its own copy of just the bytes read, because the next read overwrites the
    // buffer.
    std::vector<std::uint8_t> chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (stream == Stream::out) {
      // Relaxed order is enough, since the counter publishes no other data. It is raised before
      // the sink sees the chunk.
      shared->output_events.fetch_add(1, std::memory_order_relaxed);
      sink->stdout_chunk(std::move(chunk));
    } else {
      sink->stderr_chunk(std::move(chunk));
    }
  }
}

// Waiting for one after the other takes only as long as the slower pump. The results are dropped,
// so a pump that failed counts as finished too.
boost::asio::awaitable<void> join_both(pa::JoinHandle<void> a, pa::JoinHandle<void> b) {
  auto ra = co_await a.join();
  auto rb = co_await b.join();
  (void)ra;
  (void)rb;
}

// An agent that ends by itself takes what is left of its group along: TERM,
// and KILL two seconds later while any member lives. The group id cannot be
// handed to a new process while the group exists.
boost::asio::awaitable<void> stop_leftover_group(std::uint32_t group) {
  if (!facts::group_alive(group)) co_return;
  ::killpg(static_cast<pid_t>(group), SIGTERM);
  // The delay gives members time to end on SIGTERM; the group is then looked up afresh, so an
  // emptied group gets no second signal.
  co_await pa::sleep(std::chrono::duration_cast<pa::Duration>(kGroupKillDelay));
  if (facts::group_alive(group)) ::killpg(static_cast<pid_t>(group), SIGKILL);
}

// Follows the child to its end in a fixed order: reap it, publish the exit, clear its group, drain
// the pipes, tell the sink. It holds its own references to shared and sink, so the sink is still
// told when the OsProcess handle is long gone.
boost::asio::awaitable<void> waiter(facts::UniqueFd pidfd, std::uint32_t pid,
                                    pa::WatchSender<std::optional<ExitInfo>> exit_tx, pa::JoinHandle<void> out_pump,
                                    pa::JoinHandle<void> err_pump, std::shared_ptr<Shared> shared,
                                    std::shared_ptr<StdioSink> sink, pa::Handle runtime) {
  ExitInfo exit;
  {
    auto executor = co_await boost::asio::this_coro::executor;
    // The stream descriptor closes what it is given, so it gets a duplicate and pidfd stays usable
    // for reaping. The 3 keeps the duplicate off the standard descriptors.
    int watched = ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 3);
    std::optional<facts::ChildExit> ended;
    if (watched >= 0) {
      boost::asio::posix::stream_descriptor readable(executor, watched);
      for (;;) {
        // Looking before waiting catches a child that has already ended, and a wake-up without an
        // exit just leads to another round. A pidfd becomes readable when its process ends.
        ended = facts::reap_if_ended(pidfd.get());
        if (ended) break;
        auto [ec] = co_await readable.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) break;
      }
    }
    // Reached without a result when the duplicate could not be made or the asynchronous wait
    // failed.
    if (!ended) ended = facts::wait_child(pidfd.get());
    exit.code = ended->code;
    exit.signal = ended->signal;
    // Signal numbers outside 1 to 126 are dropped: 9 is kept, 0 leaves the field empty.
    if (exit.signal && (*exit.signal < 1 || *exit.signal > 126)) exit.signal.reset();
  }
  // Published before the output is drained, so watchers of the exit need not wait for the pipes,
  // and kill() returns 0 from here on.
  exit_tx.send(std::optional<ExitInfo>(exit));
  runtime.spawn(stop_leftover_group(pid));
  // A descendant that inherited a pipe can hold it open after the child is gone, so end of file
  // may not come. The window bounds the wait, and pumps still running afterwards are aborted. If
  // both finish in time, the sink has received all output before terminated.
  auto draining =
      pa::with_timeout(std::chrono::duration_cast<pa::Duration>(kDrainWindow), join_both(out_pump, err_pump));
  auto drained = co_await std::move(draining);
  if (!drained) {
    out_pump.abort();
    err_pump.abort();
  }
  std::optional<std::string> reason;
  {
    // Read only after draining, so a reason noted during that time is still reported. The lock is
    // released before the sink is called.
    std::lock_guard lock(shared->reason_mu);
    reason = shared->kill_reason;
  }
  sink->terminated(exit, reason);
}

// The second stage of kill(). It runs as a task of its own with the group id held by value, so the
// handle may be destroyed during the delay.
boost::asio::awaitable<void> stop_own_group(ExitWatch watch, std::uint32_t group) {
  co_await pa::sleep(std::chrono::duration_cast<pa::Duration>(kGroupKillDelay));
  // Members that outlive the agent are stopped too, not only a leader that
  // ignores SIGTERM.
  (void)watch;
  if (facts::group_alive(group)) ::killpg(static_cast<pid_t>(group), SIGKILL);
}

// The handle on a running child. Besides the pid it holds only shared state and the runtime, and
// destroying it does not stop the process.
class OsProcess final : public ProcessControl {
 public:
  OsProcess(std::uint32_t pid, ExitWatch exit, std::shared_ptr<Shared> shared, pa::Handle runtime)
      : pid_(pid), exit_(std::move(exit)), shared_(std::move(shared)), runtime_(std::move(runtime)) {}

  std::uint32_t pid() const override { return pid_; }

  // Signals the whole group and returns how many descendants were in it, without the leader. With
  // pid 500, child 501 in group 500 and child 502 in group 502, the result is 1 and 502 gets no
  // signal. If the process table cannot be read the count is 0, but the signal is still sent.
  std::uint32_t kill() override {
    if (exit_.borrow().has_value()) return 0;
    std::uint32_t count = 0;
    if (auto tree = process_tree(pid_)) {
      for (const auto& m : tree->descendants) {
        // Counted before the signal, as members may vanish right after it.
        if (m.group == pid_ && count != std::numeric_limits<std::uint32_t>::max()) ++count;
      }
    }
    ::killpg(static_cast<pid_t>(pid_), SIGTERM);
    runtime_.spawn(stop_own_group(exit_, pid_));
    return count;
  }

  // The first reason wins: after "idle", a later "shutdown" is ignored. It reaches the sink only
  // if it is noted before the waiter reads it.
  void note_kill_reason(std::string_view reason) override {
    std::lock_guard lock(shared_->reason_mu);
    if (!shared_->kill_reason) shared_->kill_reason = std::string(reason);
  }

  ExitWatch exit_watch() override { return exit_; }

  // Sums the resident memory of the leader and of those descendants that stayed in its group.
  // Empty if the table cannot be read or the pid is not in it.
  std::optional<std::uint64_t> own_rss_bytes() override {
    auto tree = process_tree(pid_);
    if (!tree) return std::nullopt;
    std::uint64_t total = tree->own_resident_bytes;
    for (const auto& m : tree->descendants) {
      if (m.group != pid_) continue;
      // Compares against the remaining room first, because the addition itself would wrap around;
      // the total then stays at the maximum.
      total = total > std::numeric_limits<std::uint64_t>::max() - m.resident_bytes
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + m.resident_bytes;
    }
    return total;
  }

  // A write to a full pipe can block, so it runs on a blocking thread and not on the executor. The
  // job captures shared instead of this, which keeps the mutex and the descriptor alive if the
  // handle goes away.
  boost::asio::awaitable<std::expected<void, std::string>> write_stdin(std::vector<std::uint8_t> bytes) override {
    auto shared = shared_;
    auto job = runtime_.spawn_blocking([shared, bytes = std::move(bytes)]() -> std::expected<void, std::string> {
      // Held for the whole message, so two concurrent messages cannot mix their bytes.
      std::lock_guard lock(shared->stdin_mu);
      if (!shared->stdin_fd.valid()) return std::unexpected(std::string("stdin_closed"));
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!facts::write_all(shared->stdin_fd.get(), text)) {
        // Part of the message may already be in the pipe, and anything sent after it would be
        // garbled. Closing the descriptor makes later calls return stdin_closed.
        shared->stdin_fd.reset();
        return std::unexpected(std::string("stdin_write_failed"));
      }
      return {};
    });
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(std::string("stdin_write_failed"));
    co_return std::move(*joined);
  }

  std::uint64_t output_events() const override { return shared_->output_events.load(std::memory_order_relaxed); }

 private:
  const std::uint32_t pid_;
  ExitWatch exit_;
  const std::shared_ptr<Shared> shared_;
  const pa::Handle runtime_;
};

}  // namespace

// Builds the tree from a single snapshot of the process table. For rows 10, 11 (parent 10) and 12
// (parent 11), a call with 10 takes 11 from the stack, pushes 12 and lists both. Descendants of
// any group are listed; callers filter by group themselves.
std::optional<ProcessTree> process_tree(std::uint32_t pid) {
  auto table = facts::process_table();
  if (!table) return std::nullopt;
  std::map<std::uint32_t, const facts::ProcessRow*> by_pid;
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& row : *table) {
    // Points into table, which must stay alive and unchanged until the walk is done.
    by_pid[row.pid] = &row;
    if (row.parent != 0) children[row.parent].push_back(row.pid);
  }
  auto self = by_pid.find(pid);
  if (self == by_pid.end()) return std::nullopt;
  ProcessTree tree;
  tree.own_resident_bytes = self->second->resident_bytes;
  std::vector<std::uint32_t> stack = children[pid];
  // Keeps the walk finite if the parent links form a loop, and pid itself is never listed as its
  // own descendant.
  std::set<std::uint32_t> visited{pid};
  while (!stack.empty()) {
    const auto next = stack.back();
    stack.pop_back();
    if (!visited.insert(next).second) continue;
    auto it = by_pid.find(next);
    if (it == by_pid.end()) continue;
    tree.descendants.push_back({next, it->second->group, it->second->resident_bytes});
    for (auto c : children[next]) stack.push_back(c);
  }
  return tree;
}

// Consumes the child's descriptors: stdin goes to Shared, the output pipes to the pumps and the
// pidfd to the waiter. The pumps are started first because the waiter needs their join handles.
std::shared_ptr<ProcessControl> spawn_os_process(facts::StartedChild child, std::shared_ptr<StdioSink> sink,
                                                 pa::Handle runtime) {
  auto shared = std::make_shared<Shared>();
  shared->stdin_fd = std::move(child.stdin_fd);
  auto [exit_tx, exit_rx] = pa::watch<std::optional<ExitInfo>>(std::nullopt);
  auto out_pump = runtime.spawn(pump(child.stdout_fd.release(), Stream::out, shared, sink));
  auto err_pump = runtime.spawn(pump(child.stderr_fd.release(), Stream::err, shared, sink));
  runtime.spawn(
      waiter(std::move(child.pidfd), child.pid, std::move(exit_tx), out_pump, err_pump, shared, sink, runtime));
  return std::make_shared<OsProcess>(child.pid, std::move(exit_rx), std::move(shared), std::move(runtime));
}

// Turns a UUID into a key by dropping the hyphens and lowering the letters; a text 3F-2A would
// become ~rp.3f2a.
std::string new_process_key() {
  std::string uuid = logging::sentry::uuid_v4();
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex += platform::text::ascii_lower(c);
  }
  return "~rp." + hex;
}

// One bad entry refuses the whole map. Names are 1 to 256 ASCII letters, digits or underscores
// without a leading digit; values have at most 65536 bytes.
std::expected<std::map<std::string, std::string>, std::string> validate_env(
    const std::map<std::string, std::string>& env) {
  const std::unexpected<std::string> invalid(std::string("invalid_env"));
  if (env.size() > 256) return invalid;
  std::set<std::string> seen;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : env) {
    if (key.empty() || key.size() > 256) return invalid;
    const char first = key.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return invalid;
    for (char c : key) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return invalid;
    }
    // Environment entries are C strings, so a NUL would cut the value short.
    if (value.size() > 65'536 || value.find('\0') != std::string::npos) return invalid;
    // Names that differ only in case, such as Path and PATH, count as duplicates. This precedes
    // the skip below, so two spellings of the turn id variable are refused and not dropped.
    if (!seen.insert(upper(key)).second) return invalid;
    if (platform::text::eq_ignore_ascii_case(key, kTurnIdEnv)) continue;
    out.emplace(key, value);
  }
  return out;
}

// Caller entries win over host ones: own {PATH=/bin, FOO=1} with env {PATH=/opt} gives just
// PATH=/opt.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& env,
                                           const std::map<std::string, std::string>& own) {
  std::map<std::string, std::string> merged;
  for (auto name : kAllowList) {
    if (auto it = own.find(std::string(name)); it != own.end()) merged[it->first] = it->second;
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// Each failure returns a short code as the error. The order matters: checks that need no slot come
// first, the listener needs the pid of a started process, and registration comes last.
boost::asio::awaitable<std::expected<SpawnSuccess, std::string>> spawn_retained(
    std::shared_ptr<registry::RarurProcessRegistry> registry, std::shared_ptr<SpawnBackend> backend,
    std::map<std::string, std::string> env, std::optional<nlohmann::json> scoped_token_command,
    std::optional<std::string> epoch) {
  using Result = std::expected<SpawnSuccess, std::string>;
  if (auto refusal = registry->retention_refusal()) co_return Result(std::unexpect, *refusal);
  if (epoch) {
    auto refused = co_await registry->heartbeat(*epoch);
    if (refused) co_return Result(std::unexpect, *refused);
  }
  auto reserved = registry->reserve_spawn();
  // Returns before release exists, so a slot that was not granted is not given back.
  if (!reserved) co_return Result(std::unexpect, reserved.error());
  // From here on the slot is held; it is given back whatever the outcome.
  struct Release {
    std::shared_ptr<registry::RarurProcessRegistry> r;
    ~Release() { r->release_spawn(); }
  } release{registry};
  co_await registry->kill_many(std::move(*reserved));

  auto launch = backend->begin_launch();
  if (!launch) co_return Result(std::unexpect, launch.error());
  const std::string key = new_process_key();
  auto valid = validate_env(env);
  if (!valid) co_return Result(std::unexpect, valid.error());
  // Another spelling, such as rarur_home, is reported as invalid instead of missing.
  for (const auto& [k, v] : *valid) {
    if (k != kHomeEnv && platform::text::eq_ignore_ascii_case(k, kHomeEnv)) {
      co_return Result(std::unexpect, "invalid_rarur_home");
    }
  }
  auto home = valid->find(std::string(kHomeEnv));
  if (home == valid->end()) co_return Result(std::unexpect, "missing_rarur_home");
  // The parameter registry does not get in the way here: lookup of a name before :: ignores
  // variables and finds the namespace.
  if (!registry::is_absolute_without_parent_dirs(home->second)) co_return Result(std::unexpect, "invalid_rarur_home");
  // Copied because the map is moved into the spec below, while the listener still needs the path.
  const std::string rarur_home = home->second;
  (*valid)[std::string(kTurnIdEnv)] = key;

  auto program = backend->program();
  if (!program) co_return Result(std::unexpect, "rarur_binary_missing");
  SpawnSpec spec{*program, {"app-server", "--listen", "stdio://"}, std::move(*valid)};
  auto started = co_await backend->spawn(std::move(spec));
  if (!started) {
    // The detailed error goes to the log and to telemetry; the caller gets only the general code.
    log::warn(kLogTarget, "[rarur-process] spawn failed: {}", started.error());
    registry->deps().telemetry->capture(registry::RetainedProcessEvent::spawn_failed, started.error());
    co_return Result(std::unexpect, "spawn_failed");
  }
  std::shared_ptr<ProcessControl> process = *started;
  const std::uint32_t pid = process->pid();

  std::unique_ptr<registry::ListenerHandle> listener;
  if (scoped_token_command) {
    auto handle = backend->start_listener(ListenerStartRequest{*scoped_token_command, rarur_home, launch->ticket, pid});
    if (!handle) {
      // The process is already running but not registered, so it is stopped here, with no listener
      // to pass along, before the error is returned.
      registry->retire(key);
      auto stopped = co_await registry->stop_process(process, nullptr);
      (void)stopped;
      co_return Result(std::unexpect, "listener_failed:" + handle.error());
    }
    listener = std::move(*handle);
  }
  auto identity = co_await backend->identity(pid);
  registry::Registration registration{key, launch->session, process, std::move(listener), identity};
  auto registering = registry->register_process(std::move(registration));
  auto refused = co_await std::move(registering);
  if (refused) co_return Result(std::unexpect, *refused);
  co_return SpawnSuccess{key, pid, launch->ticket};
}

}  // namespace app_lib::core::rarur_process::spawn
