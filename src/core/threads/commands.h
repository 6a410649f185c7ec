#pragma once
// Chat threads for the web interface: the thread, assistant and message
// commands, the deferred writes of message updates, and the removal of image
// attachments that no message names any more.
//
// Deferred writes. While an agent answers, the same message is updated again
// and again. Updates wait in a process-wide table keyed by the thread's
// messages path and reach the file at most once per 750 ms per thread: the
// first update after a quiet spell is written at once, later ones are
// gathered and written together by a background flush task. Every reader
// merges the waiting updates into what the file holds, so nothing waits for
// the disk. drain_pending_writes writes what is left when the application
// exits.
//
// Lock order: a thread's lock (helpers::get_lock_for_thread) first, then the
// pending-writes table; never the reverse. Every flush runs under the
// thread's lock, which is why a successful flush may empty the whole entry.
//
// Attachments. A file in the attachments folder may be removed only when no
// stored message, no waiting update and no message in the web interface's
// send queue ("message-queue.json") names it. Whenever that scan is
// incomplete, files are kept.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "src/core/threads/helpers.h"

namespace platform::desktop {
struct Invoke;
}

namespace app_lib::core::threads::commands {

inline constexpr std::string_view kLogTarget = "app_lib::core::threads::commands";

using helpers::Messages;
using Result = std::expected<nlohmann::json, std::string>;

// --- Update by id ---------------------------------------------------------------

// For each update in order: replace the first message whose "id" equals the
// update's "id" (a missing member counts as null), else append it.
void merge_messages(Messages& messages, const Messages& updates);

// --- Deferred writes --------------------------------------------------------------
//
// The asynchronous operations run as tasks on an async runtime (the one they
// are awaited on); file writes go to its blocking pool. Time is the toolkit's
// (platform::async::now / sleep), so tests move it by hand.

using Clock = platform::async::Clock;
template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::size_t kMaxPendingThreads = 1024;
inline constexpr std::chrono::milliseconds kFlushWindow{750};
// The flush task stops after this many passes that left messages queued.
inline constexpr int kMaxFlushFailures = 5;
inline constexpr std::string_view kTooManyPendingWrites =
    "Too many pending thread writes; retry after persistence recovers";

struct PendingWrites {
  // The latest version of each message updated since the last successful
  // flush, in first-update order.
  Messages messages;
  // When a flush or delete_message last rewrote the file.
  std::optional<Clock::time_point> last_flush;
  // A flush task for this entry is alive.
  bool flush_scheduled = false;
};

// Held only for short work on the entries, never across a wait.
struct PendingWritesTable {
  std::mutex mutex;
  std::map<std::filesystem::path, PendingWrites> entries;
};

// The process-wide table, made on first use.
PendingWritesTable& pending_writes();

// Stores one message update; writes at once when the thread's window is open.
// The caller holds the thread's lock.
Task<std::expected<void, std::string>> queue_message_write(std::filesystem::path data_folder, std::string thread_id,
                                                           std::filesystem::path messages_path, nlohmann::json message);
// The detached flush task of a thread; only queue_message_write spawns it.
Task<void> schedule_flush(std::string thread_id, std::filesystem::path data_folder, Clock::duration initial_delay);
// Writes the thread's waiting updates into its file. The caller holds the
// thread's lock.
Task<std::expected<void, std::string>> flush_pending(std::filesystem::path data_folder, std::string thread_id);
Task<std::expected<void, std::string>> flush_pending_at_path(std::filesystem::path messages_path,
                                                             std::string thread_id);
// After a rewrite of the whole file by the holder of the thread's lock:
// empties the thread's entry and starts its window now.
void mark_flushed(const std::filesystem::path& messages_path);
// The file's messages with the waiting updates merged in, read on the calling
// thread. The caller holds the thread's lock.
[[nodiscard]] std::expected<Messages, std::string> read_current_messages(const std::filesystem::path& data_folder,
                                                                         std::string_view thread_id);
// For the exit sequence: writes every thread's waiting updates and removes the
// entries written. One failing thread does not stop the others; the error
// joins the failures with "; ".
Task<std::expected<void, std::string>> drain_pending_writes();

// --- Thread and assistant commands (data folder given) ---------------------------

Task<Result> list_threads(std::filesystem::path data_folder);
Task<Result> create_thread(std::filesystem::path data_folder, nlohmann::json thread);
Task<Result> modify_thread(std::filesystem::path data_folder, nlohmann::json thread);
Task<Result> delete_thread(std::filesystem::path data_folder, std::string thread_id);
Task<Result> get_thread_assistant(std::filesystem::path data_folder, std::string thread_id);
Task<Result> create_thread_assistant(std::filesystem::path data_folder, std::string thread_id,
                                     nlohmann::json assistant);
Task<Result> modify_thread_assistant(std::filesystem::path data_folder, std::string thread_id,
                                     nlohmann::json assistant);

// --- Message commands (data folder given) -----------------------------------------

Task<Result> list_messages(std::filesystem::path data_folder, std::string thread_id);
Task<Result> create_message(std::filesystem::path data_folder, nlohmann::json message);
Task<Result> modify_message(std::filesystem::path data_folder, nlohmann::json message);
Task<Result> delete_message(std::filesystem::path data_folder, std::string thread_id, std::string message_id);

// --- Image attachments ---------------------------------------------------------------

inline constexpr std::string_view kMessageQueueFile = "message-queue.json";
inline constexpr std::string_view kIncompleteScan = "incomplete_scan";
inline constexpr std::size_t kSweepRemovalLimit = 1000;
inline constexpr std::chrono::hours kSweepMinimumAge{24};

using AttachmentSet = std::set<std::filesystem::path>;

// The canonical paths of the attachment files that a queued message, a stored
// message or a waiting update names: scan_referenced_attachments on the
// blocking pool. The caller must hold no thread's lock.
Task<std::expected<AttachmentSet, std::string>> referenced_attachments(std::filesystem::path data_folder);
// The scan itself, for a thread that may block (it waits for each thread's
// lock in turn through the runtime).
[[nodiscard]] std::expected<AttachmentSet, std::string> scan_referenced_attachments(
    const std::filesystem::path& data_folder);
// The "path" of every image attachment of the queued messages: the members of
// "queues" in name order, then those of "inRun".
std::vector<std::string> queued_image_attachments(const nlohmann::json& queues, const nlohmann::json* in_run);

// For the media delete command: removes the attachment unless a message still
// names it. The error is a resolution code or "incomplete_scan".
Task<std::expected<bool, std::string>> delete_unreferenced_image_attachment(std::filesystem::path data_folder,
                                                                            std::string path);

struct SweepReport {
  std::size_t stale = 0;
  std::size_t still_referenced = 0;
  std::size_t removed = 0;
  bool capped = false;
  bool operator==(const SweepReport&) const = default;
};

// The sweep's blocking work at the given time: no report when there is no
// attachments folder or no stale file; the error when the reference scan
// failed. Runs on a thread that may block.
[[nodiscard]] std::expected<std::optional<SweepReport>, std::string> run_attachment_sweep(
    const std::filesystem::path& data_folder, std::chrono::system_clock::time_point now);
// Logs an outcome of the sweep (nothing when there is no report).
void log_sweep_outcome(const std::expected<std::optional<SweepReport>, std::string>& outcome);
// For the setup hook: starts the sweep on the blocking pool and does not wait.
void sweep_image_attachments(std::filesystem::path data_folder);

// --- Bodies of the web interface's commands (dispatcher table) -----------------------
//
// Each takes its arguments, then starts the command as a task on the
// application's runtime that answers the call when it ends.

void list_threads_command(platform::desktop::Invoke inv);
void create_thread_command(platform::desktop::Invoke inv);
void modify_thread_command(platform::desktop::Invoke inv);
void delete_thread_command(platform::desktop::Invoke inv);
void get_thread_assistant_command(platform::desktop::Invoke inv);
void create_thread_assistant_command(platform::desktop::Invoke inv);
void modify_thread_assistant_command(platform::desktop::Invoke inv);
void list_messages_command(platform::desktop::Invoke inv);
void create_message_command(platform::desktop::Invoke inv);
void modify_message_command(platform::desktop::Invoke inv);
void delete_message_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::threads::commands
