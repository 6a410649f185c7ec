/*
 * Turns changes and realize counters into events for the running command, and wraps a few file
 * operations in the error set of the sync. The event builders are plain conversions; the senders
 * add the test for a running command. `realize_scratch_file` counts what it writes in the shared
 * statistics, which `progress_event` reads. The coroutines take their arguments by value or shared
 * pointer, so they hold what they use across suspension points.
 */
#include "vorn-revision/src/revision/sync.h"

#include <fmt/format.h>

#include "vorn-base/src/text.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/util/fs.h"

namespace vorn_revision::revision::sync {

namespace {

uint32_t action_code(change::FileAction action) noexcept {
  const auto code = static_cast<uint32_t>(action);
  return code >= 1 && code <= 4 ? code : 0;
}

bool in_command() { return runtime::try_execution_context() != nullptr; }

// Whether `inner` lies at or below `root`, component by component.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& root) {
  // Normalizing resolves ".." in the text without asking the disk. For the root `/w/repo`,
  // `/w/repo/x` lies inside, while `/w/repo2` and `/w/repo/../x` do not.
  auto a = root.lexically_normal();
  auto b = inner.lexically_normal();
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end(); ++i, ++j) {
    if (i->empty()) continue;  // a trailing separator
    if (j == b.end() || *i != *j) return false;
  }
  return true;
}

}  // namespace

SyncError from_fs(FsError error, std::source_location at) {
  return vorn_error_set::ext::forward_error_any<SyncError>(std::move(error),
                                                           "Failed during internal filesystem operation", at);
}

SyncFileEvent file_event(const RelativePath& path, change::FileAction action, uint64_t size, bool is_file) {
  SyncFileEvent e;
  e.f0 = event::VornString::from_bytes(path.as_str());
  e.f1 = size;
  e.f2.value = action_code(action);
  e.f3 = is_file ? 1 : 0;
  return e;
}

SyncFileEvent file_event(const change::NodeChange& change, uint64_t size, bool is_file) {
  return file_event(change.path(), change.action, size, is_file);
}

SyncProgressEvent progress_event(const SyncRealizeStats& stats) {
  SyncProgressEvent e;
  e.f0 = stats.files_written.load(std::memory_order_relaxed);
  e.f1 = stats.files_total.load(std::memory_order_relaxed);
  e.f2 = stats.entries_removed.load(std::memory_order_relaxed);
  e.f3 = stats.directories_removed.load(std::memory_order_relaxed);
  e.f4 = stats.files_merged.load(std::memory_order_relaxed);
  e.f5 = stats.files_conflicted.load(std::memory_order_relaxed);
  e.f6 = stats.bytes_written.load(std::memory_order_relaxed);
  e.f7 = stats.bytes_total.load(std::memory_order_relaxed);
  e.f8 = stats.totals_final.load(std::memory_order_relaxed) ? 1 : 0;
  return e;
}

void send_file_event(const RelativePath& path, change::FileAction action, uint64_t size, bool is_file) {
  // Tested before the event is built, so a call outside a command costs just this lookup.
  if (!in_command()) return;
  event::VornEvent::make<179>(file_event(path, action, size, is_file)).send();
}

void send_file_event(const change::NodeChange& change, uint64_t size, bool is_file) {
  send_file_event(change.path(), change.action, size, is_file);
}

void send_progress_event(const SyncRealizeStats& stats) {
  if (!in_command()) return;
  event::VornEvent::make<180>(progress_event(stats)).send();
}

SyncResult<void> realize_scratch_file(SharedContext context, std::filesystem::path path, SharedStats stats,
                                      node::Node node) {
  const std::string shown = vorn_base::text::lossy_utf8(path.native());
  // A context that yields no root path skips the test, as there is then no tree to protect.
  if (auto root = context->require_path(); root && lies_inside(path, *root)) {
    co_return std::unexpected(
        SyncError::internal(fmt::format("Refusing to write scratch file {} inside the repository root", shown)));
  }
  const auto& io = vorn_io::driver::IoDriver::global();
  if (path.has_parent_path()) {
    auto pending29 = io.create_dir_all(path.parent_path());
    auto made = co_await std::move(pending29);
    if (!made) {
      co_return std::unexpected(
          SyncError::internal(fmt::format("Failed to create scratch directory: {}", made.error().to_string())));
    }
  }
  std::optional<struct ::stat> metadata;
  // A node of size zero has nothing to read from the store, so its file is written directly with
  // no bytes. Both branches leave the file's metadata for the mode step below.
  if (node.size != 0) {
    auto reading =
        immutable::read_into_file(context, node.address, path, immutable::read_options_from_repository(*context));
    auto read = co_await std::move(reading);
    if (!read) {
      co_return std::unexpected(
          SyncError::internal(fmt::format("Failed to sync file {}: {}", shown, read.error().to_string())));
    }
    metadata = read->metadata;
  } else {
    auto pending30 = io.write_file_bytes(path, {}, /*sync=*/false);
    auto written = co_await std::move(pending30);
    if (!written) {
      co_return std::unexpected(
          SyncError::internal(fmt::format("Failed to sync file {}: {}", shown, written.error().to_string())));
    }
    metadata = *written;
  }
  // The lowest mode bit marks an executable file; the other bits are not applied here.
  if ((node.mode & 1) != 0) {
    auto pending31 = util::fs::metadata_set_executable(path, true, metadata);
    co_await std::move(pending31);
  }
  // Counted after the content is written, so the error returns above leave both counters
  // unchanged.
  stats->files_written.fetch_add(1);
  stats->bytes_written.fetch_add(node.size);
  co_return std::expected<void, SyncError>();
}

boost::asio::awaitable<void> unlink_merge_artifacts(SharedOperation operation, RelativePath path) {
  // The suffix joins the full name: "d/a.txt" gives "d/a.txt~mine". Results are dropped so that a
  // side file that is not there does not keep the next one from being removed.
  for (std::string_view suffix : {"~mine", "~theirs", "~base"}) {
    RelativePath side = path.append_into_buf(suffix).freeze();
    auto pending32 = operation->remove(std::move(side));
    (void)co_await std::move(pending32);
  }
}

SyncResult<std::shared_ptr<const std::vector<change::NodeChange>>> sync_verify_filesystem(
    SharedContext /*context*/, std::shared_ptr<const SyncVerifyArgs> args) {
  // The context parameter is not used; the verification works with the one inside `args`.
  auto pending33 = fs::realize::verify_filesystem_for_changes(std::move(args));
  co_return co_await std::move(pending33);
}

}  // namespace vorn_revision::revision::sync
