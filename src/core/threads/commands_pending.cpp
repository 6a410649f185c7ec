// Deferred message writes and the update-by-id merge of commands.h.
#include <algorithm>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/threads/commands.h"
#include "src/core/threads/commands_internal.h"
#include "src/core/threads/helpers.h"
#include "src/core/threads/utils.h"
#include "src/core/utf8.h"

namespace app_lib::core::threads::commands {

namespace fs = std::filesystem;
namespace pa = platform::async;
using nlohmann::json;

namespace detail {

pa::Handle runtime() {
  if (auto current = pa::Handle::try_current()) return *current;
  return async_runtime();
}

std::string join_error_text(const pa::JoinError& error) { return error.text(); }

std::expected<pa::MutexGuard, std::string> lock_thread_blocking(std::string_view thread_id) {
  auto lock = helpers::get_lock_for_thread(thread_id);
  auto guard = runtime().block_on(lock->lock());
  if (!guard) return std::unexpected(join_error_text(guard.error()));
  return std::move(*guard);
}

}  // namespace detail

namespace {

// Answers a reference, so the fallback must outlive the call; hence a null value kept until exit.
// A message that is no object or has no id gives null, which makes all such messages equal to one
// another in merge_messages.
const json& id_of(const json& message) {
  static auto& kNull = *platform::lifetime::keep_until_exit<const json>();
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) return *it;
  }
  return kNull;
}

// What is left of the thread's window: nothing before its first flush.
Clock::duration remaining_wait(const PendingWrites& entry, Clock::time_point now) {
  if (!entry.last_flush) return Clock::duration::zero();
  // With a 750 ms window and a flush 200 ms ago, 550 ms are left; after 800 ms the difference is
  // -50 ms and becomes zero.
  Clock::duration left = kFlushWindow - (now - *entry.last_flush);
  return std::max(left, Clock::duration::zero());
}

}  // namespace

// Replaces whole messages, not single fields, and keeps the position of the one replaced. Updates
// apply in order, so a later one with the same id wins, even over one appended by this same call.
void merge_messages(Messages& messages, const Messages& updates) {
  for (const auto& update : updates) {
    const json& id = id_of(update);
    auto it = std::find_if(messages.begin(), messages.end(), [&](const json& m) { return id_of(m) == id; });
    if (it != messages.end()) {
      *it = update;
    } else {
      messages.push_back(update);
    }
  }
}

PendingWritesTable& pending_writes() {
  // Never destroyed: flush tasks may still run while the process ends.
  static auto* table = platform::lifetime::keep_until_exit<PendingWritesTable>();
  return *table;
}

// The update is merged into the queue before any write is tried, so an error from the immediate
// write leaves it queued for the background task.
Task<std::expected<void, std::string>> queue_message_write(fs::path data_folder, std::string thread_id,
                                                           fs::path messages_path, json message) {
  auto& table = pending_writes();
  Clock::duration wait;
  bool deferred = false;
  {
    std::lock_guard guard(table.mutex);
    // Tested before operator[] below, which would create the entry. At the limit a path already in
    // the table still passes, as it adds no entry.
    if (table.entries.size() >= kMaxPendingThreads && !table.entries.contains(messages_path)) {
      co_return std::unexpected(std::string(kTooManyPendingWrites));
    }
    PendingWrites& entry = table.entries[messages_path];
    merge_messages(entry.messages, Messages{std::move(message)});
    wait = remaining_wait(entry, pa::now());
    // A scheduled task defers the update even when the window has passed, because that task will
    // write it on its next pass.
    deferred = wait > Clock::duration::zero() || entry.flush_scheduled;
    // The flag stops further updates from starting a second task for this entry. The new task
    // sleeps for the rest of the window, or for a whole one when the caller writes right away.
    if (!entry.flush_scheduled) {
      entry.flush_scheduled = true;
      // Dropping the join handle detaches the task.
      Clock::duration delay = wait > Clock::duration::zero() ? wait : Clock::duration(kFlushWindow);
      detail::runtime().spawn(schedule_flush(thread_id, data_folder, delay));
    }
  }
  if (deferred) co_return std::expected<void, std::string>{};
  // The window is open: write now, still under the caller's thread lock. The
  // task started above then takes what arrives within the next window.
  auto flushed = co_await flush_pending(std::move(data_folder), std::move(thread_id));
  co_return flushed;
}

// Ends when a pass finds the queue empty or the entry gone, or when too many writes have failed. A
// pass takes the thread lock first and the table mutex second, holds the mutex only for short
// looks at the table, and sleeps with neither.
Task<void> schedule_flush(std::string thread_id, fs::path data_folder, Clock::duration initial_delay) {
  auto path = utils::get_messages_path(data_folder, thread_id);
  if (!path) co_return;  // such an id never reaches the table
  auto& table = pending_writes();
  co_await pa::sleep(initial_delay);
  int failures = 0;
  for (;;) {
    auto thread_lock = helpers::get_lock_for_thread(thread_id);
    auto thread_guard = co_await thread_lock->lock();
    Clock::duration wait;
    {
      std::lock_guard guard(table.mutex);
      auto it = table.entries.find(*path);
      if (it == table.entries.end()) co_return;
      // Removing the entry also drops last_flush, so the next update counts as a first one and is
      // written at once.
      if (it->second.messages.empty()) {
        table.entries.erase(it);
        co_return;
      }
      wait = remaining_wait(it->second, pa::now());
    }
    // Another writer may have flushed while this task slept, which moves last_flush forward; the
    // window is then counted from that write.
    if (wait > Clock::duration::zero()) {
      thread_guard.unlock();
      co_await pa::sleep(wait);
      continue;
    }

    auto flushed = co_await flush_pending_at_path(*path, thread_id);
    if (!flushed) {
      log::warn(kLogTarget, "[threads] deferred messages.jsonl write for {} failed: {}", thread_id, flushed.error());
      logging::sentry_init::capture_handled_error_with_context("thread_persistence", "deferred_message_write_failed",
                                                               flushed.error(), nullptr, nullptr);
    }
    {
      std::lock_guard guard(table.mutex);
      auto it = table.entries.find(*path);
      // A successful flush empties the queue, and the thread lock is still held, so a message
      // found here means the write failed.
      if (it != table.entries.end() && !it->second.messages.empty() && ++failures >= kMaxFlushFailures) {
        // The messages stay queued for readers; the next update starts a new task.
        it->second.flush_scheduled = false;
        co_return;
      }
    }
    thread_guard.unlock();
    Clock::duration pause = kFlushWindow;
    co_await pa::sleep(pause);
  }
}

Task<std::expected<void, std::string>> flush_pending(fs::path data_folder, std::string thread_id) {
  auto path = utils::get_messages_path(data_folder, thread_id);
  if (!path) co_return std::unexpected(path.error());
  auto flushed = co_await flush_pending_at_path(std::move(*path), std::move(thread_id));
  co_return flushed;
}

Task<std::expected<void, std::string>> flush_pending_at_path(fs::path messages_path, std::string thread_id) {
  auto& table = pending_writes();
  Messages queued;
  {
    std::lock_guard guard(table.mutex);
    // A copy, not a move: the updates must stay in the table for readers and for a retry until the
    // file is written.
    if (auto it = table.entries.find(messages_path); it != table.entries.end()) queued = it->second.messages;
  }
  if (queued.empty()) co_return std::expected<void, std::string>{};

  // The queue holds only changed messages, so the file is read and merged before it is written. A
  // failed read returns before anything is replaced.
  auto rewrite = [messages_path, thread_id, queued = std::move(queued)]() -> std::expected<void, std::string> {
    auto messages = helpers::read_messages_at_path(messages_path, thread_id);
    if (!messages) return std::unexpected(messages.error());
    merge_messages(*messages, queued);
    return helpers::write_messages_to_file(messages_path, *messages);
  };
  auto written = co_await detail::on_blocking_pool(std::move(rewrite));
  if (!written) co_return written;
  // Every writer holds the thread's lock, so nothing was queued meanwhile.
  mark_flushed(messages_path);
  co_return std::expected<void, std::string>{};
}

// Empties the queue and starts a new window, but creates no entry: a thread without one gets no
// window.
void mark_flushed(const fs::path& messages_path) {
  auto now = pa::now();
  auto& table = pending_writes();
  std::lock_guard guard(table.mutex);
  if (auto it = table.entries.find(messages_path); it != table.entries.end()) {
    it->second.messages.clear();
    it->second.last_flush = now;
  }
}

// Takes no thread lock itself, so the caller must hold it: a flush ending between the file read
// and the table lookup would clear updates that the text read here lacks. Queued updates win over
// the file.
std::expected<Messages, std::string> read_current_messages(const fs::path& data_folder, std::string_view thread_id) {
  auto path = utils::get_messages_path(data_folder, thread_id);
  if (!path) return std::unexpected(path.error());
  auto messages = helpers::read_messages_at_path(*path, thread_id);
  if (!messages) return std::unexpected(messages.error());
  auto& table = pending_writes();
  std::lock_guard guard(table.mutex);
  if (auto it = table.entries.find(*path); it != table.entries.end()) merge_messages(*messages, it->second.messages);
  return messages;
}

Task<std::expected<void, std::string>> drain_pending_writes() {
  auto& table = pending_writes();
  std::vector<fs::path> paths;
  {
    // Only the paths are copied: the loop below awaits locks and erases entries, neither of which
    // may happen while iterating under the mutex.
    std::lock_guard guard(table.mutex);
    for (const auto& [path, entry] : table.entries) paths.push_back(path);
  }
  std::vector<std::string> failures;
  for (const auto& path : paths) {
    std::string thread_id = path.parent_path().filename().native();
    if (thread_id.empty() || !utf8::valid(thread_id)) {
      co_return std::unexpected(std::string("Invalid pending thread path"));
    }
    auto thread_lock = helpers::get_lock_for_thread(thread_id);
    auto thread_guard = co_await thread_lock->lock();
    auto flushed = co_await flush_pending_at_path(path, thread_id);
    // One failing thread does not stop the others; its entry stays in the table, so a later drain
    // can try again.
    if (!flushed) {
      failures.push_back(fmt::format("{}: {}", path.string(), flushed.error()));
      continue;
    }
    // Erased while the thread lock is still held, so no update can be queued between the write and
    // the removal. A flush task that wakes later finds no entry and ends.
    std::lock_guard guard(table.mutex);
    table.entries.erase(path);
  }
  if (!failures.empty()) co_return std::unexpected(fmt::format("{}", fmt::join(failures, "; ")));
  co_return std::expected<void, std::string>{};
}

}  // namespace app_lib::core::threads::commands
