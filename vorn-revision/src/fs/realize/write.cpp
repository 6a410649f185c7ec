// Writing one stored file node into the working tree.
#include <fmt/format.h>

#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::fs::realize {

using vorn_error_set::location::Location;
using vorn_storage::read::KnownContent;

namespace {

// The start node's content, which the file most likely still holds while it
// shows the time recorded for it. Only likely: a file rewritten in place can
// show its size and time again, so the store's read takes each leaf from it
// only when the bytes there hash to that leaf.
boost::asio::awaitable<std::optional<KnownContent>> known_content(const repository::context::RepositoryContext& context,
                                                                  const RelativePath& path,
                                                                  const change::NodeChangeState& start) {
  // Describes what the file probably holds without touching the file; whoever uses the result has
  // to confirm it.
  auto loading = start.get_node();
  auto held = co_await std::move(loading);
  // A start node that fails to load, or is no plain file, only costs the shortcut. The write then
  // goes on without known content.
  if (!held || !held->is_file() || held->is_link()) co_return std::nullopt;
  auto reading = state::file_modified_time(context, path);
  const uint64_t recorded = co_await std::move(reading);
  // Zero stands for no recorded time, and without one nothing links the file on disk to the start
  // node.
  if (recorded == 0) co_return std::nullopt;
  co_return KnownContent{held->address, held->size, recorded};
}

}  // namespace

// Tests the path text only and does not read the disk. The source location is a parameter so that
// the trace can point at the caller's line.
std::expected<void, SyncError> check_path(const RelativePath& path, std::source_location at) {
  if (!util::path::leaves_its_root(path.as_str())) return {};
  SyncError error(vorn_base::error::InvalidPath{path.to_string()});
  error.push_trace(Location::with_context("A path of the State would leave the working tree", at));
  return std::unexpected(std::move(error));
}

// Like file_info, but a failed probe is checked for a harmless cause before it is passed on.
SyncResult<FileInfo> probe_path(SharedOperation operation, RelativePath path) {
  auto probing = operation->file_info(path);
  auto info = co_await std::move(probing);
  if (info) co_return *info;
  // Climbs towards the root looking for a parent that is a file, since nothing can exist below
  // one. For a/b/c.txt where a is now a file, the probe of a/b gives no file, the probe of a does,
  // and the answer is NotExist.
  for (RelativePath parent = path.parent_path(); !parent.is_root(); parent = parent.parent_path()) {
    auto up = operation->file_info(parent);
    auto above = co_await std::move(up);
    if (above && above->kind == FileInfo::Kind::File) co_return FileInfo::not_exist();
  }
  // Reports the error of the path that was asked for, not one met while climbing.
  co_return std::unexpected(revision::sync::from_fs(std::move(info).error()));
}

// The shared write behind realize_file and realize_sidecar_file. It counts the file but records no
// time, which is left to the caller.
SyncResult<FileInfo> write_node_to_path(SharedContext repository, SharedOperation operation, RelativePath path,
                                        node::Node node, SharedStats stats, std::optional<KnownContent> known) {
  // Every failure passes through here so that its trace names the file.
  auto fail = [&](SyncError error) {
    error.push_trace(Location::with_context(fmt::format("Failed to sync file {}", path.as_str())));
    return std::unexpected(std::move(error));
  };
  if (auto checked = check_path(path); !checked) co_return fail(std::move(checked).error());
  auto writing = operation->write_node(std::move(repository), path, node, std::move(known));
  auto written = co_await std::move(writing);
  if (!written) co_return fail(revision::sync::from_fs(std::move(written).error()));
  // Counted only after a successful write, with atomic additions because several writes may share
  // the stats. The bytes are the node's full size, even if part of the content was reused from
  // disk.
  stats->files_written.fetch_add(1);
  stats->bytes_written.fetch_add(node.size);
  co_return *written;
}

SyncResult<FileInfo> realize_file(SharedContext repository, SharedOperation operation, RelativePath path,
                                  node::Node node, SharedStats stats, std::optional<change::NodeChangeState> start) {
  std::optional<KnownContent> known;
  // Looked up before the write, while the start content may still be on disk. A dry run skips the
  // lookup.
  if (start && !operation->dry_run()) {
    auto knowing = known_content(*repository, path, *start);
    known = co_await std::move(knowing);
  }
  // The repository is copied into the call and not moved, because recording the time below still
  // needs it.
  auto writing = write_node_to_path(repository, operation, path, node, std::move(stats), std::move(known));
  auto written = co_await std::move(writing);
  if (!written) co_return written;
  // Anything but a file is recorded as 0, the value known_content reads as no time at all.
  const uint64_t time = written->kind == FileInfo::Kind::File ? written->mtime : 0;
  operation->record_modified_time(*repository, path, time);
  co_return written;
}

// Unlike realize_file, this offers no known content and records no modified time for the path, so
// a later write cannot count on one from here.
SyncResult<FileInfo> realize_sidecar_file(SharedContext repository, SharedOperation operation, RelativePath path,
                                          node::Node node, SharedStats stats) {
  auto pending23 =
      write_node_to_path(std::move(repository), std::move(operation), std::move(path), node, std::move(stats));
  co_return co_await std::move(pending23);
}

}  // namespace vorn_revision::fs::realize
