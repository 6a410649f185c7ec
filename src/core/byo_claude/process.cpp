/*
 * Starts command-line children in process groups of their own and reads their output as capped
 * lines. spawn_tracked starts a Child, enters it in the shared live table and returns a Tracked
 * whose drop removes the entry; both changes go through persist to the record file.
 * recover_at_start settles the previous record and only then sets the path, without which persist
 * writes nothing. kill_all_at_exit raises a flag that turns later spawns away. Output flows from
 * the pipe through Reader::fill into one buffer, from which read_capped_line cuts the lines that
 * for_each_line and drain_tail use.
 */
#include "src/core/byo_claude/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/facts/small_file.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/byo_claude/names.h"
#include "src/core/byo_claude/process_test_hooks.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/rarur_process/pidfile.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::byo_claude::process {

namespace fs = std::filesystem;
namespace facts = platform::facts;
using json = nlohmann::json;

namespace {

// start_time is empty when the process identity could not be read. Such a group is still killed at
// exit, but persist leaves it out, because a later run could not tell it from another process with
// the same pid.
struct Live {
  std::optional<std::uint64_t> start_time;
  std::uint32_t pid = 0;
};

// Guarded by the table's mutex: the live groups and the quitting flag.
struct LiveTable {
  std::mutex mu;
  std::map<std::uint64_t, Live> live;
  bool quitting = false;
};

// Never destroyed: children may still end while the process exits.
LiveTable& table() {
  static auto* t = platform::lifetime::keep_until_exit<LiveTable>();
  return *t;
}

// The record file's path; empty until recover_at_start has dealt with the
// previous run's record. Taken after the table's mutex, never before.
struct RecordSlot {
  std::mutex mu;
  std::optional<fs::path> path;
};

RecordSlot& pidfile_slot() {
  static auto* s = platform::lifetime::keep_until_exit<RecordSlot>();
  return *s;
}

// Starts at 1 because key 0 marks a Tracked that was moved from. Pids would not do as keys: the
// system reuses them, and a late drop could erase a newer entry.
std::atomic<std::uint64_t> g_next_key{1};

std::optional<std::uint64_t> start_time_of(std::uint32_t pid) {
  auto identity = rarur_process::pidfile::process_identity(pid);
  if (!identity) return std::nullopt;
  return identity->start_time;
}

// Called with the table's mutex held; every failure is ignored.
void persist(const LiveTable& t) {
  std::optional<fs::path> path;
  {
    std::lock_guard slot(pidfile_slot().mu);
    path = pidfile_slot().path;
  }
  // Without a path the old record has not been dealt with yet, and writing now would overwrite
  // pids that still have to be checked.
  if (!path) return;
  std::vector<Recorded> entries;
  for (const auto& [key, live] : t.live) {
    if (live.start_time) entries.push_back({live.pid, *live.start_time});
  }
  const std::string text = serialize_record(entries);
  // The temporary file is a sibling, so the rename stays on one file system and replaces the
  // record in one step: a reader sees the old list or the new one, never half of one.
  fs::path temp = *path;
  temp.replace_extension("tmp-" + logging::sentry::uuid_v4());
  if (!write_private_file(temp, text, Durability::synced)) return;
  std::error_code ec;
  fs::rename(temp, *path, ec);
  if (ec) fs::remove(temp, ec);
}

bool real_directory(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() == fs::file_type::directory;
}

bool remove_all_counted(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return !ec;
}

// The prefixes end in '-' and the suffixes start with '.', so they cannot overlap and the
// subtraction cannot go below zero. Example: quorrel-mcp-other.json has 22 characters; 22 - 12 - 5
// leaves the 5 of "other", which is no session id.
bool turn_file_name(std::string_view name) {
  constexpr std::string_view prompt = "quorrel-system-prompt-", mcp = "quorrel-mcp-";
  if (name.starts_with(prompt) && name.ends_with(".md")) {
    return is_session_id(name.substr(prompt.size(), name.size() - prompt.size() - 3));
  }
  if (name.starts_with(mcp) && name.ends_with(".json")) {
    return is_session_id(name.substr(mcp.size(), name.size() - mcp.size() - 5));
  }
  return false;
}

// Collects the entries before the caller deletes any, so removal does not disturb a running
// iteration. A folder that cannot be opened gives an empty list.
std::vector<fs::directory_entry> listing(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

}  // namespace

// --- Child -----------------------------------------------------------------------

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held so far has to end here: overwriting pidfd_ would lose the handle through
    // which it is killed and reaped.
    kill_and_reap();
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    exit_ = std::move(o.exit_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

// Does nothing for an empty or already reaped Child. The kill comes first, since waiting for a
// running child could block for as long as it lives.
void Child::kill_and_reap() {
  if (!pidfd_.valid() || exit_) return;
  kill();
  exit_ = facts::wait_child(pidfd_.get());
}

Outcome<Child> Child::start(const Command& cmd) {
  facts::ChildSpec spec{.program = cmd.program, .args = cmd.args, .env = cmd.env_entries()};
  if (cmd.cwd) spec.cwd = *cmd.cwd;
  auto started = facts::start_child(spec);
  if (!started) return std::unexpected(ByoClaudeError::spawn_failed);
  Child c;
  c.pid_ = started->pid;
  c.pidfd_ = std::move(started->pidfd);
  if (cmd.stdin_pipe) c.stdin_ = std::move(started->stdin_fd);
  c.stdout_ = std::move(started->stdout_fd);
  c.stderr_ = std::move(started->stderr_fd);
  return c;
}

boost::asio::awaitable<std::optional<facts::ChildExit>> Child::wait() {
  // An exit status can be collected from the system only once, so later calls answer from exit_.
  if (exit_) co_return exit_;
  if (!pidfd_.valid()) co_return std::nullopt;
  auto executor = co_await boost::asio::this_coro::executor;
  // The stream descriptor closes what it is given, so it gets a duplicate and pidfd_ stays usable
  // for kill() and the destructor. The 3 keeps the duplicate off descriptors 0 to 2.
  int watched = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
  if (watched < 0) co_return std::nullopt;
  boost::asio::posix::stream_descriptor readable(executor, watched);
  for (;;) {
    // Tried before each wait, as the child may have ended already; a pidfd turns readable when its
    // process ends, which leads back here. If the wait is cancelled, exit_ stays empty and the
    // destructor still kills and reaps.
    auto ended = facts::reap_if_ended(pidfd_.get());
    if (ended) {
      if (!ended->code && !ended->signal) co_return std::nullopt;
      exit_ = ended;
      co_return exit_;
    }
    co_await readable.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
  }
}

void Child::kill() const {
  if (pidfd_.valid() && !exit_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

// --- Tracked groups -----------------------------------------------------------------

Tracked::~Tracked() {
  if (key_ == 0) return;
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.live.erase(key_);
  persist(t);
}

void kill_group(std::int64_t group) {
  // A negative id would be negated to a positive one and hit a single process: -5 would become
  // kill(5).
  if (group < 0) return;
  (void)::kill(-static_cast<pid_t>(group), SIGKILL);
}

Outcome<TrackedChild> spawn_tracked(const Command& cmd) {
  auto child = Child::start(cmd);
  if (!child) return std::unexpected(child.error());
  if (child->pid() == 0) return std::unexpected(ByoClaudeError::spawn_failed);
  const std::uint32_t pid = child->pid();
  const auto start_time = start_time_of(pid);
  const std::uint64_t key = g_next_key.fetch_add(1);
  auto& t = table();
  {
    // The flag is tested and the entry made under one lock. A group is thus either in the table
    // when kill_all_at_exit walks it, or meets the flag and is killed here.
    std::unique_lock lock(t.mu);
    if (t.quitting) {
      lock.unlock();
      kill_group(pid);
      child->kill();
      return std::unexpected(ByoClaudeError::spawn_failed);
    }
    t.live[key] = Live{start_time, pid};
    persist(t);
  }
  // Members are destroyed in reverse order, so dropping a TrackedChild first unregisters the
  // group, then kills and reaps a child that still runs. It takes kill_group to reach
  // grandchildren.
  return TrackedChild{std::move(*child), Tracked(key, pid)};
}

void kill_all_at_exit() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.quitting = true;
  for (const auto& [key, live] : t.live) kill_group(live.pid);
  // The groups have been signalled but not reaped; that stays with each Child. Clearing makes the
  // record "[]", so the next start finds nothing to kill.
  t.live.clear();
  persist(t);
}

std::string serialize_record(const std::vector<Recorded>& entries) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{{\"pid\":{},\"start_time\":{}}}", entries[i].pid, entries[i].start_time);
  }
  out += ']';
  return out;
}

// All or nothing: one entry of a wrong shape empties the whole result, so [[1,2],7] gives no
// entries although [1,2] alone is good. Further members in an object are ignored.
std::vector<Recorded> parse_record(std::string_view text) {
  auto parsed = strict_json::parse(text, {"*.pid", "*.start_time"});
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Recorded> out;
  for (const auto& item : *parsed) {
    const nlohmann::json* pid = nullptr;
    const nlohmann::json* start = nullptr;
    if (item.is_object()) {
      auto p = item.find("pid");
      auto t = item.find("start_time");
      if (p == item.end() || t == item.end()) return {};
      pid = &*p;
      start = &*t;
    } else if (item.is_array() && item.size() == 2) {
      // A record may also be written as the pair [pid, start_time].
      pid = &item[0];
      start = &item[1];
    } else {
      return {};
    }
    if (!pid->is_number_unsigned() || !start->is_number_unsigned()) return {};
    // Without this test the cast to 32 bits would wrap: 4294967296 would become pid 0.
    if (pid->get<std::uint64_t>() > UINT32_MAX) return {};
    out.push_back({pid->get<std::uint32_t>(), start->get<std::uint64_t>()});
  }
  return out;
}

void recover_at_start(const fs::path& data_folder) {
  const fs::path record = engine_root(data_folder) / "processes.json";
  // A record of a few processes; anything this large is not ours.
  auto read = platform::facts::read_small_file(record, 4u << 20);
  const std::string text = read.value_or(std::string());
  std::size_t killed = 0;
  for (const auto& entry : parse_record(text)) {
    auto now = start_time_of(entry.pid);
    // A pid alone proves nothing, as the system may have given it to another process since. Pid
    // and start time both have to match; a process whose identity cannot be read is skipped.
    if (!now || *now != entry.start_time) continue;
    kill_group(entry.pid);
    ++killed;
  }
  std::error_code ec;
  auto parsed = strict_json::parse(text);
  const bool ours = read && parsed && parsed->is_array();
  if (ours || fs::symlink_status(record, ec).type() == fs::file_type::not_found) {
    fs::remove(record, ec);
  } else if (auto aside = platform::facts::set_aside_corrupt(record); aside) {
    // A record this run cannot read may name processes someone still needs to find.
    log::warn(kLogTarget, "[byo-claude] unreadable process record {} set aside as {}", record.string(),
              aside->filename().string());
  } else {
    log::warn(kLogTarget, "[byo-claude] unreadable process record {} could not be set aside: {}", record.string(),
              aside.error().message());
  }
  {
    std::lock_guard slot(pidfile_slot().mu);
    pidfile_slot().path = record;
  }
  if (killed > 0) {
    log::warn(kLogTarget, "[byo-claude] killed {} Claude Code processes a crashed run left", killed);
  }
  const std::size_t removed = sweep_turn_files(data_folder);
  if (removed > 0) log::info(kLogTarget, "[byo-claude] removed {} leftover turn files", removed);
}

std::size_t sweep_turn_files(const fs::path& data_folder) {
  const fs::path root = engine_root(data_folder);
  std::error_code ec;
  fs::directory_iterator probe(root, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const auto& entry : listing(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("installer-") && is_session_id(std::string_view(name).substr(10))) {
      if (real_directory(entry.path()) && remove_all_counted(entry.path())) ++removed;
      continue;
    }
    if (!is_account_segment(name) || !real_directory(entry.path())) continue;
    for (const auto& inner : listing(entry.path())) {
      if (inner.path().filename().string().starts_with("quorrel-plugin-") && real_directory(inner.path()) &&
          remove_all_counted(inner.path())) {
        ++removed;
      }
    }
    const fs::path claude = entry.path() / "claude";
    if (!real_directory(claude)) continue;
    for (const auto& file : listing(claude)) {
      if (!turn_file_name(file.path().filename().string())) continue;
      // unlink() takes a link itself, never its target, and refuses a folder.
      if (::unlink(file.path().c_str()) == 0) ++removed;
    }
  }
  return removed;
}

namespace test_hooks {

// Forgets the entries without killing their processes. Clearing the path also stops persist from
// writing into an earlier test's folder.
void reset_tracking() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.quitting = false;
  t.live.clear();
  std::lock_guard slot(pidfile_slot().mu);
  pidfile_slot().path.reset();
}

std::size_t live_count() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.live.size();
}

}  // namespace test_hooks

// --- Reading output ----------------------------------------------------------------

boost::asio::awaitable<std::expected<std::size_t, std::error_code>> Reader::fill() {
  if (!fd_.valid()) co_return std::size_t{0};
  auto executor = co_await boost::asio::this_coro::executor;
  // The descriptor stays ours: the stream only borrows it for this read.
  int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) co_return std::unexpected(std::error_code(errno, std::generic_category()));
  boost::asio::posix::stream_descriptor stream(executor, dup);
  char chunk[65536];
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::interrupted) continue;
    // Asio reports the end as an error. Here it becomes 0, which cannot be mistaken for data,
    // because a successful read gives at least one byte.
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::generic_category()));
    buffer_.append(chunk, n);
    co_return n;
  }
}

// Takes chunks from the reader's buffer until a line feed turns up. What follows it stays there
// for the next call, so one Reader has to serve the whole stream.
boost::asio::awaitable<LineRead> read_capped_line(Reader& reader, std::size_t cap) {
  std::string line;
  bool too_long = false;
  // Tells a last line without a line feed from a plain end: "tail" and then the end gives a Line,
  // nothing and then the end gives EndOfStream.
  bool any = false;
  std::string& buf = reader.buffer();
  for (;;) {
    auto lf = buf.find('\n');
    const std::size_t take = lf == std::string::npos ? buf.size() : lf;
    if (take > 0 || lf != std::string::npos) any = true;
    if (!too_long) {
      // Tested before the append, so `line` never grows past the cap. With cap 8, eight bytes pass
      // and nine give TooLong; a carriage return counts as one of them.
      if (line.size() + take > cap) {
        too_long = true;
        line.clear();
      } else {
        line.append(buf, 0, take);
      }
    }
    if (lf != std::string::npos) {
      buf.erase(0, lf + 1);
      break;
    }
    buf.clear();
    auto filled = co_await reader.fill();
    if (!filled) co_return filled.error();
    if (*filled == 0) {
      if (!any) co_return EndOfStream{};
      break;
    }
  }
  if (too_long) co_return TooLong{};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return Line{utf8::lossy(line)};
}

boost::asio::awaitable<void> for_each_line(Reader& reader, std::size_t cap,
                                           std::function<void(const std::string&)> handler) {
  for (;;) {
    auto read = co_await read_capped_line(reader, cap);
    if (auto* line = std::get_if<Line>(&read)) {
      handler(line->text);
      continue;
    }
    if (std::holds_alternative<TooLong>(read)) continue;
    co_return;
  }
}

boost::asio::awaitable<std::string> drain_tail(Reader& reader, std::size_t maximum) {
  std::string text;
  for (;;) {
    auto read = co_await read_capped_line(reader, kStderrLineCap);
    if (std::holds_alternative<TooLong>(read)) continue;
    auto* line = std::get_if<Line>(&read);
    if (!line) co_return text;
    text += line->text;
    text += '\n';
    // Trimmed after each line, so the text does not pile up however much arrives. With 8200 bytes
    // and a maximum of 8192, cut starts at 8; if byte 8 continues a character, 9 is used and 8191
    // bytes stay.
    if (text.size() > maximum) {
      std::size_t cut = text.size() - maximum;
      // Never start inside a character: skip continuation bytes.
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
      text.erase(0, cut);
    }
  }
}

// Writes all of `bytes` within the limit, on the calling (blocking) thread,
// without letting a reader that went away end this process with SIGPIPE.
bool write_within(int fd, const std::string& bytes, std::chrono::milliseconds limit) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // write() to a pipe without a reader raises SIGPIPE in the writing thread. Blocked, the signal
  // stays pending and write() reports EPIPE, which ends the loop as a failure.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const int flags = ::fcntl(fd, F_GETFL);
  // A full pipe now answers EAGAIN instead of blocking, so poll() can limit the wait.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ok = false;
        break;
      }
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    ok = false;
    break;
  }
  if (!ok) {
    const timespec zero{};
    // A pending SIGPIPE has to be taken out before the old mask returns, or it would be delivered
    // then. The zero timeout keeps this from waiting when there is none.
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

}  // namespace app_lib::core::byo_claude::process
