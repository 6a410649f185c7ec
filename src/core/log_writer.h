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
// A caller never waits for a write under way. With none under way it writes
// its own record, so the line is in the file when log() returns; while one
// is (an output held up, or a record logged from inside an output, such as
// the page's drop notice), its record joins a queue that the writing thread
// empties in order after its own. Past log::kMaxQueuedRecords records or
// log::kMaxQueuedBytes bytes a record is dropped and counted, and one line
// gives the count once the output moves again.
//
//   auto writer = log_writer::install(app, data_folder, app.config().version);
//   if (!writer) return fail(writer.error());  // start-up stops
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

// <folder>/<stem>.log; when a write would take it past max_bytes it becomes
// <stem>.log.1 (older ones shift up; the one past `keep` is deleted).
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path folder, std::string stem, std::uint64_t max_bytes = kMaxFileBytes,
               std::size_t keep = kKeepRotated);
  ~RotatingFile();
  // Creates the folder and opens the file for appending.
  [[nodiscard]] std::expected<void, std::string> open();
  // Each line reaches the file in one write, with no buffer of the process's
  // standard I/O in between that an exit would have to flush.
  void write_line(std::string_view line);
  void flush() {}
  std::filesystem::path path() const { return folder_ / (stem_ + ".log"); }
  std::filesystem::path rotated_path(std::size_t n) const;

 private:
  void rotate();

  std::filesystem::path folder_;
  std::string stem_;
  std::uint64_t max_bytes_;
  std::size_t keep_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Outputs {
  std::function<void(std::string_view line)> stdout_line;                     // empty: none
  std::function<void(const platform::desktop::plugins::LogRecord&)> webview;  // empty: none
  std::shared_ptr<RotatingFile> file;                                         // null: none
};

class LogWriter final : public log::Logger, public platform::desktop::plugins::LogSink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  LogWriter(log::Level default_level, std::vector<TargetLevel> target_levels, Outputs outputs,
            Clock now = std::chrono::system_clock::now);

  bool enabled(log::Level level, std::string_view target) const override;
  // The most detailed level that any target is written at.
  log::Level max_level() const;
  void log(const log::Record& record) override;
  // Waits at most kReadWait for the queue to be written.
  void flush() override;
  // Waits at most `limit` until no write is under way and the queue is
  // written; false when an output is still held up. From inside an output
  // it answers false at once: what is queued follows when that output returns.
  bool settle(std::chrono::milliseconds limit);
  // Records written by the web interface through the log plugin.
  void write(const platform::desktop::plugins::LogRecord& record) override;

 private:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;  // redacted
    std::string text;     // the formatted line
  };

  Line make_line(log::Level level, std::string_view target, std::string message) const;
  void write_outputs(const Line& line);
  // Run by the thread that holds the write: the queue, then the drop count.
  void finish_writes();

  // Constant after construction; the outputs are called by one thread at a
  // time, the one that holds the write.
  const log::Level default_level_;
  const std::vector<TargetLevel> target_levels_;
  const Clock now_;
  const Outputs outputs_;

  std::mutex mu_;
  std::condition_variable idle_;
  bool writing_ = false;          // guarded by mu_
  std::deque<Line> queue_;        // guarded by mu_
  std::size_t queued_bytes_ = 0;  // guarded by mu_
  std::size_t dropped_ = 0;       // guarded by mu_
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
