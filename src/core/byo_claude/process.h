#pragma once
// The engine's CLI children: starting one (`Child`), reading its output by
// capped lines, and the process-wide table of live process groups that is
// mirrored to <data>/byo-engines/processes.json, so that the application can
// kill every group at exit and the next start can kill what a crashed run left.
//
//   auto started = process::spawn_tracked(cmd);     // own group, recorded
//   if (!started) return std::unexpected(started.error());   // spawn_failed
//   auto& [child, tracked] = *started;
//   process::Reader out(child.take_stdout());
//   auto line = co_await process::read_capped_line(out, process::kOutputCap);
//
// Locks: the table's mutex first, the record slot's second; persist() runs
// under the table's mutex so record writes are serialised and always show the
// table after the change that caused them. Dropping a Tracked unregisters it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/facts/child_process.h"
#include "src/core/byo_claude/engine.h"

namespace app_lib::core::byo_claude::process {

inline constexpr std::size_t kOutputCap = 16'777'216;
inline constexpr std::size_t kStderrLineCap = 65'536;

// A started CLI child. Dropping one that has not been reaped kills it (the
// child only, not its group) and reaps it.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts the command: its own process group; standard input closed at once
  // (end of file) unless the command asks for a pipe. spawn_failed on error.
  static Outcome<Child> start(const Command& cmd);

  std::uint32_t pid() const { return pid_; }
  platform::facts::UniqueFd take_stdin() { return std::move(stdin_); }
  platform::facts::UniqueFd take_stdout() { return std::move(stdout_); }
  platform::facts::UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits for the exit and reaps; none when waiting failed. Cancellable.
  boost::asio::awaitable<std::optional<platform::facts::ChildExit>> wait();
  // SIGKILL to the child alone.
  void kill() const;
  bool reaped() const { return exit_.has_value(); }

 private:
  void kill_and_reap();

  std::uint32_t pid_ = 0;
  platform::facts::UniqueFd pidfd_;
  platform::facts::UniqueFd stdin_;
  platform::facts::UniqueFd stdout_;
  platform::facts::UniqueFd stderr_;
  std::optional<platform::facts::ChildExit> exit_;
};

inline bool succeeded(const platform::facts::ChildExit& e) { return e.code && *e.code == 0; }

// Removes the child's entry from the live table (and rewrites the record) when dropped.
class Tracked {
 public:
  Tracked(std::uint64_t key, std::uint32_t pid) : key_(key), pid_(pid) {}
  Tracked(Tracked&& o) noexcept : key_(std::exchange(o.key_, 0)), pid_(o.pid_) {}
  Tracked& operator=(Tracked&&) = delete;
  Tracked(const Tracked&) = delete;
  ~Tracked();
  std::uint32_t pid() const { return pid_; }

 private:
  std::uint64_t key_ = 0;  // 0: moved from
  std::uint32_t pid_ = 0;
};

struct TrackedChild {
  Child child;
  Tracked tracked;
};

// Starts the command in a group of its own and enters it in the live table;
// spawn_failed when it cannot start or the application is quitting (the new
// group is then killed).
Outcome<TrackedChild> spawn_tracked(const Command& cmd);

// Writes all of `bytes` to the pipe within `limit`, on the calling (blocking)
// thread; a reader that went away fails the write instead of raising SIGPIPE.
bool write_within(int fd, const std::string& bytes, std::chrono::milliseconds limit);

// SIGKILL to the whole group; a negative id does nothing.
void kill_group(std::int64_t group);

// Kills the groups recorded by an earlier run that are provably the same
// processes, arms the record file and sweeps leftover turn and installer files.
void recover_at_start(const std::filesystem::path& data_folder);
// Stops new registrations, kills every live group and empties the record.
void kill_all_at_exit();
// Removes leftover installer folders and per-turn files; the count removed.
std::size_t sweep_turn_files(const std::filesystem::path& data_folder);

// The record file's text for (pid, start time) pairs, and its reading (a
// malformed file reads as an empty list).
struct Recorded {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const Recorded&) const = default;
};
std::string serialize_record(const std::vector<Recorded>& entries);
std::vector<Recorded> parse_record(std::string_view text);

// --- Reading output ---------------------------------------------------------

// A buffered reader over a pipe's read end; made and used on one task.
class Reader {
 public:
  explicit Reader(platform::facts::UniqueFd fd) : fd_(std::move(fd)) {}
  // Appends what one read gives; 0 at end of stream.
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> fill();
  std::string& buffer() { return buffer_; }

 private:
  platform::facts::UniqueFd fd_;
  std::string buffer_;
};

struct Line {
  std::string text;
};
struct TooLong {};
struct EndOfStream {};
using LineRead = std::variant<Line, TooLong, EndOfStream, std::error_code>;

boost::asio::awaitable<LineRead> read_capped_line(Reader& reader, std::size_t cap);
// Every line to `handler`; too-long lines skipped; stops at the end or an error.
boost::asio::awaitable<void> for_each_line(Reader& reader, std::size_t cap,
                                           std::function<void(const std::string&)> handler);
// The last `maximum` bytes of the stream's kept lines (each with its line
// feed), cut at a character boundary.
boost::asio::awaitable<std::string> drain_tail(Reader& reader, std::size_t maximum);

// The task's value within `limit`; otherwise the task is aborted, its end
// awaited, and none.
template <class T>
boost::asio::awaitable<std::optional<T>> finish_task(platform::async::JoinHandle<T> handle,
                                                     platform::async::Duration limit) {
  auto raced = co_await platform::async::race(handle.join(), platform::async::sleep(limit));
  if (raced.index() == 0) {
    auto& joined = std::get<0>(raced);
    if (!joined) co_return std::nullopt;
    co_return std::move(*joined);
  }
  handle.abort();
  auto ended = co_await handle.join();
  (void)ended;
  co_return std::nullopt;
}

}  // namespace app_lib::core::byo_claude::process
