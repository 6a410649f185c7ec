// The reference scan, the removal of one unreferenced attachment and the
// start-up sweep of commands.h.
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "src/core/filesystem/image_attachments.h"
#include "src/core/log.h"
#include "src/core/threads/commands.h"
#include "src/core/threads/commands_internal.h"
#include "src/core/threads/utils.h"
#include "src/core/utf8.h"

namespace app_lib::core::threads::commands {

namespace fs = std::filesystem;
namespace attachments = filesystem::image_attachments;
using nlohmann::json;

namespace {

// Three pauses lie between four reads, so a store that stays unparseable holds the scan for about
// 75 ms before it fails.
inline constexpr int kQueueStoreReads = 4;
inline constexpr std::chrono::milliseconds kQueueStoreRetryDelay{25};

std::unexpected<std::string> unexpected_text(std::string text) { return std::unexpected(std::move(text)); }

// "message-queue.json" as JSON; nothing when it does not exist. The web
// interface may be rewriting it, so an unparseable text is read again.
std::expected<std::optional<json>, std::string> read_queue_store(const fs::path& data_folder) {
  fs::path path = data_folder / kMessageQueueFile;
  std::string last_error;
  for (int read = 1; read <= kQueueStoreReads; ++read) {
    if (read > 1) std::this_thread::sleep_for(kQueueStoreRetryDelay);
    auto bytes = helpers::read_file_bytes(path);
    if (!bytes) {
      // A missing file means that nothing is queued. Other read failures end the scan at once: the
      // retries are for half-written text, not for a file that cannot be read.
      if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
      return unexpected_text(fmt::format("message queue store: {}", bytes.error().message()));
    }
    // A text cut inside a character is as half-written as one cut inside a value.
    auto value = utf8::valid(*bytes)
                     ? helpers::parse_json(*bytes)
                     : std::expected<json, std::string>(unexpected_text("stream did not contain valid UTF-8"));
    if (value) return std::optional<json>(std::move(*value));
    last_error = value.error();
  }
  return unexpected_text(fmt::format("message queue store: {}", last_error));
}

// Gives null both for a missing member and for a value that is no object, so lookups can be
// chained without type checks. A member that holds JSON null still yields a pointer. The pointer
// leads into the given value, which must outlive it.
const json* object_member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// The store holds JSON inside JSON: the member "message-queue" is a string whose text is parsed a
// second time to reach state.queues and state.inRun. A missing store or member, or a null member,
// adds nothing; other shapes that hide the queues are errors, because the files they name would
// otherwise look unreferenced.
std::expected<void, std::string> add_queued_references(const fs::path& data_folder, AttachmentSet& set) {
  auto store = read_queue_store(data_folder);
  if (!store) return unexpected_text(store.error());
  if (!*store) return {};
  const json* queue_text = object_member(**store, "message-queue");
  if (queue_text == nullptr || queue_text->is_null()) return {};
  if (!queue_text->is_string()) return unexpected_text("message queue: not a string");
  auto queue = helpers::parse_json(queue_text->get_ref<const std::string&>());
  if (!queue) return unexpected_text(fmt::format("message queue: {}", queue.error()));
  const json* state = object_member(*queue, "state");
  const json* queues = state != nullptr ? object_member(*state, "queues") : nullptr;
  if (queues == nullptr || !queues->is_object()) return unexpected_text("message queue: no state.queues");
  const json* in_run = object_member(*state, "inRun");
  if (in_run != nullptr && !in_run->is_object()) in_run = nullptr;
  auto references = queued_image_attachments(*queues, in_run);
  set.merge(attachments::resolved_image_attachments(data_folder, references));
  return {};
}

// Thread folder names in listing order; nothing when there is no threads folder.
std::expected<std::vector<std::string>, std::string> list_thread_names(const fs::path& data_folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(utils::get_data_dir(data_folder), ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return unexpected_text(fmt::format("threads directory: {}", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected_text(fmt::format("threads directory entry: {}", ec.message()));
    std::error_code status_ec;
    auto status = it->status(status_ec);
    if (status_ec) return unexpected_text(fmt::format("thread entry: {}", status_ec.message()));
    if (status.type() != fs::file_type::directory) continue;
    std::string name = it->path().filename().native();
    // The name serves as the thread id from here on. Skipping a folder with an unusable name would
    // leave its messages unread, so the scan fails.
    if (!utf8::valid(name)) return unexpected_text("a thread directory name is not UTF-8");
    names.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; this check
  // keeps a listing that broke off from passing for a complete one.
  if (ec) return unexpected_text(fmt::format("threads directory entry: {}", ec.message()));
  return names;
}

// One thread's stored messages and waiting updates, under its lock. Unlike
// the ordinary reader, a damaged line fails: what it named is unknown.
std::expected<void, std::string> add_thread_references(const fs::path& data_folder, const std::string& thread_id,
                                                       AttachmentSet& set) {
  auto path = utils::get_messages_path(data_folder, thread_id);
  if (!path) return unexpected_text(fmt::format("could not read {}: {}", thread_id, path.error()));
  // The guard lives until the function returns, so no flush can run between the file read and the
  // look at the table. Otherwise an update could leave the table after the file was read and be
  // missed in both places.
  auto guard = detail::lock_thread_blocking(thread_id);
  if (!guard) return unexpected_text(fmt::format("could not read {}: {}", thread_id, guard.error()));
  auto read = helpers::read_message_lines(*path);
  if (!read) return unexpected_text(fmt::format("could not read {}: {}", thread_id, read.error()));
  if (read->corrupt_line) {
    return unexpected_text(fmt::format("could not read {}: corrupt line {}", thread_id, *read->corrupt_line));
  }
  {
    auto& table = pending_writes();
    // The table's mutex comes second, as the lock order demands, and is released before the merged
    // messages are searched for paths, so other threads' updates need not wait for that work.
    std::lock_guard table_guard(table.mutex);
    if (auto it = table.entries.find(*path); it != table.entries.end())
      merge_messages(read->messages, it->second.messages);
  }
  set.merge(
      attachments::resolved_image_attachments(data_folder, attachments::referenced_image_attachments(read->messages)));
  return {};
}

}  // namespace

// Skips whatever has another shape instead of failing: a queue that is no array, a message without
// an attachments list, an entry of another type or without a string path. Duplicates stay in the
// list.
std::vector<std::string> queued_image_attachments(const json& queues, const json* in_run) {
  std::vector<std::string> out;
  auto collect = [&out](const json& group) {
    if (!group.is_object()) return;
    for (const auto& [name, queued] : group.items()) {  // member names in byte order
      if (!queued.is_array()) continue;
      for (const auto& message : queued) {
        const json* list = object_member(message, "attachments");
        if (list == nullptr || !list->is_array()) continue;
        for (const auto& attachment : *list) {
          const json* type = object_member(attachment, "type");
          const json* path = object_member(attachment, "path");
          if (type != nullptr && *type == "image" && path != nullptr && path->is_string()) {
            out.push_back(path->get<std::string>());
          }
        }
      }
    }
  };
  collect(queues);
  if (in_run != nullptr) collect(*in_run);
  return out;
}

std::expected<AttachmentSet, std::string> scan_referenced_attachments(const fs::path& data_folder) {
  AttachmentSet set;
  // The queue is read before the threads. A message that moves from the queue into a thread while
  // the scan runs is then found in the queue; with the reads the other way round it could be
  // missed in both.
  if (auto queued = add_queued_references(data_folder, set); !queued) return unexpected_text(queued.error());
  auto names = list_thread_names(data_folder);
  if (!names) return unexpected_text(names.error());
  for (const auto& name : *names) {
    if (auto added = add_thread_references(data_folder, name, set); !added) return unexpected_text(added.error());
  }
  return set;
}

Task<std::expected<AttachmentSet, std::string>> referenced_attachments(fs::path data_folder) {
  auto scan = [data_folder = std::move(data_folder)] { return scan_referenced_attachments(data_folder); };
  auto job = detail::runtime().spawn_blocking(std::move(scan));
  auto joined = co_await job.join();
  // A scan job that ends without a result becomes an ordinary error, so callers keep the files as
  // they do after a failed scan.
  if (!joined) co_return unexpected_text(fmt::format("reference scan: {}", detail::join_error_text(joined.error())));
  co_return std::move(*joined);
}

Task<std::expected<bool, std::string>> delete_unreferenced_image_attachment(fs::path data_folder, std::string path) {
  auto resolved = attachments::resolve_image_attachment(data_folder, path);
  if (!resolved) co_return unexpected_text(resolved.error());
  auto referenced = co_await referenced_attachments(data_folder);
  if (!referenced) {
    log::warn(kLogTarget, "[attachments] kept an attachment, the chat scan was incomplete: {}", referenced.error());
    co_return unexpected_text(std::string(kIncompleteScan));
  }
  if (referenced->contains(*resolved)) co_return false;
  // The file may have changed while the scan ran.
  auto again = attachments::resolve_image_attachment(data_folder, path);
  if (!again) co_return unexpected_text(again.error());
  auto root = attachments::attachments_root(data_folder);
  // False here means that the folder is gone or the removal did not succeed, so a false result
  // does not prove that a message names the file.
  co_return root.has_value() && attachments::remove_resolved(*root, *again);
}

std::expected<std::optional<SweepReport>, std::string> run_attachment_sweep(const fs::path& data_folder,
                                                                            std::chrono::system_clock::time_point now) {
  auto root = attachments::attachments_root(data_folder);
  if (!root) return std::nullopt;
  // Candidates are listed before the scan, so a file added in the meantime is not considered, and
  // with no candidate the scan is spared.
  auto candidates = attachments::stale_image_attachments(*root, now, kSweepMinimumAge);
  if (candidates.empty()) return std::nullopt;

  std::expected<AttachmentSet, std::string> referenced;
  // An exception from the scan is turned into error text, so it too ends the sweep before anything
  // is removed.
  try {
    referenced = scan_referenced_attachments(data_folder);
  } catch (const std::exception& e) {
    referenced = unexpected_text(fmt::format("reference scan: {}", e.what()));
  }
  if (!referenced) return unexpected_text(referenced.error());

  SweepReport report{.stale = candidates.size()};
  // The folder is looked up again because the scan takes time; if it has gone, the report carries
  // the stale count with nothing removed.
  root = attachments::attachments_root(data_folder);
  if (!root) return report;
  std::size_t walked = 0;
  // The limit counts removals, not files walked, so files that are still named do not use it up.
  for (; walked < candidates.size() && report.removed < kSweepRemovalLimit; ++walked) {
    const fs::path& file = candidates[walked];
    if (referenced->contains(file)) {
      ++report.still_referenced;
    } else if (attachments::remove_resolved(*root, file)) {
      ++report.removed;
    }
  }
  // Capped tells that candidates were left unwalked: exactly 1000 stale files, all removed, end
  // with walked at 1000 and capped false, while 1001 unreferenced ones give true. A file whose
  // removal fails is in neither count, so the two may add up to less than stale.
  report.capped = walked < candidates.size();
  return report;
}

void log_sweep_outcome(const std::expected<std::optional<SweepReport>, std::string>& outcome) {
  if (!outcome) {
    log::warn(kLogTarget, "[attachments] startup sweep skipped: {}", outcome.error());
    return;
  }
  if (!*outcome) return;
  const SweepReport& r = **outcome;
  log::info(kLogTarget, "[attachments] startup sweep: {} stale, {} still referenced, {} removed{}", r.stale,
            r.still_referenced, r.removed, r.capped ? " (capped)" : "");
}

namespace {

// Takes the folder by value because nothing awaits the task, and reads the clock inside the job,
// so file ages are measured when the sweep runs rather than when it was queued.
Task<void> run_sweep_task(fs::path data_folder) {
  auto sweep = [data_folder = std::move(data_folder)] {
    return run_attachment_sweep(data_folder, std::chrono::system_clock::now());
  };
  auto job = detail::runtime().spawn_blocking(std::move(sweep));
  auto joined = co_await job.join();
  if (!joined) {
    log::warn(kLogTarget, "[attachments] startup sweep failed: {}", detail::join_error_text(joined.error()));
    co_return;
  }
  log_sweep_outcome(*joined);
}

}  // namespace

void sweep_image_attachments(fs::path data_folder) {
  // Dropping the join handle leaves the task running on its own.
  detail::runtime().spawn(run_sweep_task(std::move(data_folder)));
}

}  // namespace app_lib::core::threads::commands
