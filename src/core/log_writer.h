#pragma once
// The process log writer: one filter (Debug, with the chatty libraries held at
// Info) in front of three outputs in order: standard output, the web
// interface (through the log plugin) and a version-named file in
// <data folder>/logs that rotates at 5 MiB, keeping the 8 newest old files.
//
// Lines: "[2026-12-16][05:30:00][app_lib][INFO] message" (UTC). Credentials,
// and the user-info and query of every URL with a scheme, are redacted from
// every message before it reaches any output. Each record is one line on
// standard output and in the file: control bytes other than tab are written
// as escapes ("\x1b", "\r", "\n"), a C1 control as the escapes of its two
// UTF-8 bytes ("\xc2\x9b").
//
// A caller only queues its record: a thread of the writer's own takes the
// queue and calls the outputs, one record at a time, in order. An ERROR record
// waits up to kErrorWait for that thread to write it, so the line that
// explains a failure is in the file when log() returns unless an output is
// held up. Past log::kMaxQueuedRecords records or log::kMaxQueuedBytes bytes a
// record is dropped and counted, and one line gives the count once the queue
// has room again; records below WARN stop short of the bounds by
// kWarningRoom, which is kept for WARN and ERROR records.
//
// No output holds up another or the program: standard output is written
// through a non-blocking descriptor of the writer's own (a line that does not
// fit is counted, and the count follows once one fits again); the writer's
// thread blocks SIGPIPE, so a reader that goes away ends that output for
// good, which the others are told once. A line the file refuses (a full
// disk) is counted too, and the count follows once a line fits again, or at
// exit; each count names why (a held-up reader, no space, a file size limit).
// An output that throws loses that record and is said once. At exit the writer
// waits at most kExitWait and then says how many records it could not write;
// on a crash it takes at most kCrashWait to write what is queued.
//
// The log's file is the one at its name: when the name no longer holds it
// (its folder removed, the file renamed away), it is made again in the logs
// folder the settings name then, with one line saying so. A rotation that
// cannot rename the file cuts it in place instead, keeping its name and its
// bound, and says what it dropped.
//
//   auto writer = log_writer::install(app, data_folder, app.config().version);
//   if (!writer) return fail(writer.error());  // start-up stops
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop/plugins/log.h"
#include "src/core/log.h"

namespace platform::desktop {
class AppHandle;
}

namespace app_lib::core::log_writer {

inline constexpr std::uint64_t kMaxFileBytes = 5ull * 1024 * 1024;
inline constexpr std::size_t kKeepRotated = 8;
// How long the program waits for a held-up output before it reads its own
// log back (a report's log tail, read_logs, the uploads), and at exit.
inline constexpr std::chrono::seconds kReadWait{1};
inline constexpr std::chrono::seconds kExitWait{5};
inline constexpr std::chrono::seconds kErrorWait{1};
inline constexpr std::chrono::seconds kCrashWait{1};
// Queue room only WARN and ERROR records may take.
inline constexpr std::size_t kWarningRoom = log::kMaxQueuedRecords / 8;

// The writer's own line about what it dropped.
inline constexpr std::string_view kOwnTarget = "app_lib::core::log_writer";

struct TargetLevel {
  std::string prefix;  // matches the target itself and anything below it ("prefix::...")
  log::Level level;
};

// The ten library targets held at Info.
std::vector<TargetLevel> library_target_levels();

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", time in UTC; the control
// characters of target and message (C0 but tab, DEL and C1) as escapes.
std::string format_line(std::chrono::system_clock::time_point at, std::string_view target, log::Level level,
                        std::string_view message);

// What became of a line given to an output.
enum class LineFate {
  written,
  no_room,      // the output could not take it now (no room in a pipe, a full disk): counted
  reader_gone,  // nobody reads the output any more: it is closed for good
};

// RotatingFile::last_error() of a file at its bound that can be neither
// renamed nor cut in place: it takes no more lines.
inline constexpr int kAtBound = -1;

// Why an output refused lines, for the line that counts them: an errno, or
// kAtBound; 0 and EAGAIN are a reader that was held up.
std::string refusal_reason(int error);

// How the file keeps to its name.
struct NameCheck {
  // The logs folder as the settings name it now; empty: the folder it was opened in.
  std::function<std::filesystem::path()> folder;
  // Told the file's new path when it is made again in another folder.
  std::function<void(const std::filesystem::path&)> moved;
  // How often a write looks at the name (and tries again a rotation that
  // failed); a line in between is never held up by it.
  std::chrono::milliseconds every{1000};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// <folder>/<stem>.log; when a write would take it past max_bytes it becomes
// <stem>.log.1 (older ones shift up; the one past `keep` is deleted). When it
// cannot be renamed (a folder that became read-only, a bind mount) its oldest
// half is cut off in place instead; a file that can be neither renamed nor
// cut (an append-only file) takes no more lines.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path folder, std::string stem, std::uint64_t max_bytes = kMaxFileBytes,
               std::size_t keep = kKeepRotated, NameCheck check = {});
  ~RotatingFile();
  // Creates the folder and opens the file for appending. A FIFO at the name
  // with no reader is an error at once, not a wait for one.
  [[nodiscard]] std::expected<void, std::string> open();
  // Each line reaches the file in one write, with no buffer of the process's
  // standard I/O in between that an exit would have to flush. A pipe at the
  // name whose reader went away closes the file for good. A line the file
  // system refuses (a full disk, a file past its size limit) is no_room, and
  // what of it did reach a regular file is cut off again, so the next line
  // starts a line; a rotation whose new file cannot be made is tried again
  // with the next line. At the check's interval it first looks at the name,
  // and makes the file again when the name no longer holds it.
  LineFate write_line(std::string_view line);
  // The same, unless another thread is inside a write (at exit, while the
  // writer's thread may be held in one): false then. The name is not looked at.
  bool try_write_line(std::string_view line);
  // For a crash, in a signal handler: the line in one write, nothing
  // allocated, no rotation, nothing waited for (false while another thread
  // is inside a write).
  bool write_line_now(std::string_view line) noexcept;
  // The error of the last line refused (errno, or kAtBound), 0 for none.
  int last_error() const { return last_error_.load(std::memory_order_relaxed); }
  // What the file did that the log should say (made again, cut in place),
  // one message each, oldest first; each is taken once.
  std::vector<std::string> take_notices();
  void flush() {}
  std::filesystem::path path() const;
  std::filesystem::path rotated_path(std::size_t n) const;

 private:
  std::filesystem::path path_locked() const { return folder_ / (stem_ + ".log"); }
  std::filesystem::path rotated_locked(std::size_t n) const;
  // Makes room for a line of `line_bytes`.
  void rotate(std::uint64_t line_bytes);
  // Drops the oldest half of the file (more when the line needs it), keeping
  // its name; `rename_error` is why it could not be rotated.
  void cut_in_place(int rename_error, std::uint64_t line_bytes);
  // Opens the file at the name again; false when it cannot be made.
  bool reopen();
  // Takes `fd` as the file, its size and identity.
  void adopt(int fd);
  // At the check's interval: makes the file again when the name no longer holds it.
  void follow_name();
  void notice(std::string message);
  LineFate write_locked(std::string_view line);

  mutable std::mutex mu_;  // held for each write
  const std::string stem_;
  const std::uint64_t max_bytes_;
  const std::size_t keep_;
  const NameCheck check_;
  std::filesystem::path folder_;  // under mu_
  int fd_ = -1;                   // under mu_; -1 while a new file could not be made
  bool gone_ = false;             // under mu_: a pipe whose reader went away
  std::uint64_t size_ = 0;        // under mu_
  // Only a regular file is rotated: a pipe or a device put at the name has no
  // size to bound, and renaming it away would leave its reader with nothing.
  bool regular_ = true;  // under mu_
  // The file fd_ holds, to know it at the name.
  dev_t dev_ = 0;                                       // under mu_
  ino_t ino_ = 0;                                       // under mu_
  std::chrono::steady_clock::time_point next_check_{};  // under mu_
  // Neither renamed nor cut: no line is taken until a rotation succeeds,
  // tried again at the check's interval from retry_at_.
  bool at_bound_ = false;                             // under mu_
  std::chrono::steady_clock::time_point retry_at_{};  // under mu_
  bool said_unrenamable_ = false;                     // under mu_
  bool said_at_bound_ = false;                        // under mu_
  bool said_unmade_ = false;                          // under mu_
  std::vector<std::string> notices_;                  // under mu_
  std::atomic<bool> has_notices_{false};
  std::atomic<int> last_error_{0};
};

// Standard output or standard error as the log writes it: through a
// descriptor of its own that never waits (the inherited one, which the parent
// shares, keeps its mode). A line that does not fit now is refused whole; one
// cut short by a full pipe is finished before the next is taken. SIGPIPE is
// blocked on the calling thread for each write.
class NonBlockingStream {
 public:
  explicit NonBlockingStream(int fd);
  ~NonBlockingStream();
  NonBlockingStream(const NonBlockingStream&) = delete;
  NonBlockingStream& operator=(const NonBlockingStream&) = delete;
  LineFate write_line(std::string_view line);
  // For a crash, in a signal handler: what the line fits of the room there
  // is now, nothing allocated; false when none of it fit.
  bool write_line_now(std::string_view line) noexcept;
  // Why the last line was refused (errno; EAGAIN for no room in a pipe), 0 for none.
  int last_error() const { return last_error_.load(std::memory_order_relaxed); }

 private:
  enum class Kind { closed, own, socket, shared };
  // Writes what it can of `head` then `tail`, from `done` bytes into the
  // two, without waiting and without allocating; false when the reader is gone.
  bool put(std::string_view head, std::string_view tail, std::size_t& done) noexcept;

  Kind kind_ = Kind::closed;
  int fd_ = -1;
  bool own_fd_ = false;
  std::string pending_;  // the rest of a line a full pipe cut short
  std::atomic<int> last_error_{0};
};

struct Outputs {
  std::function<LineFate(std::string_view line)> stdout_line;                 // empty: none
  std::function<void(const platform::desktop::plugins::LogRecord&)> webview;  // empty: none
  std::shared_ptr<RotatingFile> file;                                         // null: none
  // Only for the exit's counts that the file cannot take. Also called on a
  // crash, in a signal handler: it must allocate nothing and wait for nothing.
  std::function<LineFate(std::string_view line)> stderr_line;  // empty: none
  // Why standard output refused its last line (an errno); empty: a held-up reader.
  std::function<int()> stdout_error;
};

class LogWriter final : public log::Logger, public platform::desktop::plugins::LogSink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  LogWriter(log::Level default_level, std::vector<TargetLevel> target_levels, Outputs outputs,
            Clock now = std::chrono::system_clock::now);
  // Writes what is queued, then ends the writer's thread.
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  bool enabled(log::Level level, std::string_view target) const override;
  // The most detailed level that any target is written at.
  log::Level max_level() const;
  void log(const log::Record& record) override;
  // Waits at most kReadWait for the queue to be written.
  void flush() override;
  // Waits at most `limit` until every record logged before the call is
  // written; false when an output is still held up. From inside an output
  // it answers false at once: what is queued follows when that output returns.
  bool settle(std::chrono::milliseconds limit);
  // The exit: waits at most `limit`, then writes one line with the number of
  // records left unwritten, to the file unless the file is the output held
  // up, else to standard error without waiting. Answers that number. The
  // lines the file refused since its last count (a full disk) are counted
  // the same way, in the file if it takes the line, else on standard error.
  std::size_t finish_at_exit(std::chrono::milliseconds limit);
  // A crash, from a signal handler: gives the writer's thread at most `limit`
  // to write what is queued, then writes the rest to the file itself unless
  // the file is held, and counts what is left. Only what a signal handler may
  // do: the lines are formatted already, the count's line is put together in
  // a buffer on the stack, and nothing is allocated or waited for. Once a run.
  void write_before_crash(std::chrono::milliseconds limit);
  // The program's own line for standard output (log::standard_output):
  // queued like a record and written to standard output alone, as it is.
  void write_standard_output(std::string_view line) override;
  // Records written by the web interface through the log plugin.
  void write(const platform::desktop::plugins::LogRecord& record) override;

 private:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;                // redacted
    std::string text;                   // the formatted line
    bool standard_output_only = false;  // the program's own output, not a record
  };

  enum class InOutput : int { none, standard_output, webview, file };

  Line make_line(log::Level level, std::string_view target, std::string message) const;
  // The writer's thread: one record at a time, each followed by the records
  // the outputs logged while they wrote it.
  void run();
  void write_with_followers(Line line);
  void write_outputs(const Line& line);
  // A record logged by the writer's own thread, from inside an output.
  void follow(Line line);
  void say_once(unsigned what, std::string message);
  Line unfit_line(std::size_t unfit) const;
  Line file_unfit_line(std::size_t unfit) const;
  // Queues a line of the writer's own (or the program's own output).
  void queue_own(Line line);

  // Constant after construction; the outputs are called by the writer's
  // thread only (and by a crash, for the file, when that thread is held).
  const log::Level default_level_;
  const std::vector<TargetLevel> target_levels_;
  const Clock now_;
  const Outputs outputs_;

  std::mutex mu_;
  std::condition_variable work_;     // a record was queued, or stop_ set
  std::condition_variable written_;  // written_count_ moved
  std::deque<Line> queue_;           // guarded by mu_
  std::size_t queued_bytes_ = 0;     // guarded by mu_
  std::size_t dropped_ = 0;          // guarded by mu_
  // Records ever queued: changed under mu_, read without it by a crash.
  std::atomic<std::uint64_t> queued_count_{0};
  bool stop_ = false;                            // guarded by mu_
  std::atomic<std::uint64_t> written_count_{0};  // records taken off the queue and written (or lost)
  std::atomic<int> in_output_{static_cast<int>(InOutput::none)};
  std::atomic<std::size_t> stdout_unfit_{0};  // lines standard output had no room for, not yet told
  std::atomic<std::size_t> file_unfit_{0};    // lines the file refused, not yet told
  std::atomic<bool> crash_written_{false};

  // The writer's thread only.
  std::deque<Line> followers_;
  bool stdout_closed_ = false;
  bool file_closed_ = false;
  unsigned said_ = 0;  // bits of say_once

  std::thread thread_;  // last: starts once the rest is built
};

// Builds the writer for the application, publishes the log path for crash
// reports, installs it (behind the crash-report bridge) as the process logger
// and registers the "log" plugin. An error stops start-up.
[[nodiscard]] std::expected<std::shared_ptr<LogWriter>, std::string> install(const platform::desktop::AppHandle& app,
                                                                             const std::filesystem::path& data_folder,
                                                                             std::string_view version);

// Service base-address check: logs agreement or the split-brain warning.
void check_api_base(std::string_view resolved, std::string_view configured);

}  // namespace app_lib::core::log_writer
