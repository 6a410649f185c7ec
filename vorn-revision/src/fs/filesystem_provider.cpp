/*
 * Routes a command's filesystem calls to one of two backends and turns raw directory entries and
 * stat results into FileInfo and DirectoryEntry values. InstanceOperationImpl works on razu if it
 * is set and on os otherwise. Changing calls pass begin_change first, which turns them into
 * successful no-ops in a dry run; under razu, some then act on the os operation it wraps and
 * others only record the path or cache contents. Reading calls skip that gate and, apart from
 * file_info, go to the os side. finalize ends the operation once and tells razu whether a change
 * was begun. DirectoryListing passes stream entries through admit, whether they are read singly or
 * in bulk.
 */
#include "vorn-revision/src/fs/filesystem_provider.h"

#include <fmt/format.h>

#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/fs/razu.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/util/time.h"
#include "vorn-storage/src/hash.h"

namespace vorn_revision::fs::filesystem_provider {

namespace {

using vorn_io::stat::FileKind;

// Without an execution context the answer is false, so changes are carried out.
bool command_is_dry_run() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

// Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12345. A time before 1970 becomes
// 0, since a negative value would wrap to a huge unsigned one; a missing time is replaced by
// modified_millis().
uint64_t millis_of(const std::optional<vorn_io::stat::FileTime>& time) {
  if (!time) return util::time::modified_millis();
  if (time->seconds < 0) return 0;
  return static_cast<uint64_t>(time->seconds) * 1000 + time->nanoseconds / 1'000'000;
}

template <class T>
std::expected<T, FsError> ok(T value) {
  return std::expected<T, FsError>(std::move(value));
}
std::expected<void, FsError> ok() { return {}; }

}  // namespace

// Hands the given location on, so the error carries that place and not this helper's line.
FsError io_failure(vorn_base::io_error::IoError error, std::source_location at) {
  return FsError(vorn_error_set::internal::Internal::from(std::move(error)), at);
}

// --- FileInfo ----------------------------------------------------------------------------------

FileInfo FileInfo::from_stat(const vorn_io::stat::Stat& stat) {
  switch (stat.kind) {
    case FileKind::File: {
      std::optional<bool> executable;
      // Only the owner's execute bit counts: 0755 gives true, 0644 and 0655 give false. Without a
      // mode the flag stays empty, meaning unknown.
      if (stat.mode) executable = (*stat.mode & 0100) != 0;
      return file(executable, stat.size, millis_of(stat.modified));
    }
    case FileKind::Directory: return directory();
    case FileKind::Other: break;
  }
  // Anything that is neither a file nor a directory, such as a socket, is reported as not
  // existing.
  return not_exist();
}

FileInfo FileInfo::from_metadata(const struct ::stat& metadata) {
  return from_stat(vorn_io::stat::Stat::from(metadata));
}

// An unknown bit on a file never counts as a difference, so a platform without modes reports no
// false changes. A directory or a missing path counts as not executable and differs only from an
// executable node.
bool FileInfo::mode_differs_from(bool node_executable) const noexcept {
  if (kind == Kind::File && executable) return *executable ? !node_executable : node_executable;
  if (kind == Kind::File && !executable) return false;
  return node_executable;
}

std::string FileInfo::debug_string() const {
  switch (kind) {
    case Kind::NotExist: return "NotExist";
    case Kind::Directory: return "Directory";
    case Kind::File: break;
  }
  const std::string exec = executable ? fmt::format("Some({})", *executable) : "None";
  return fmt::format("File {{ executable: {}, size: {}, mtime: {} }}", exec, size, mtime);
}

// --- DirectoryListing ----------------------------------------------------------------------------

std::expected<std::optional<DirectoryEntry>, FsError> DirectoryListing::admit(vorn_io::dir::EntryResult& raw) const {
  using Out = std::expected<std::optional<DirectoryEntry>, FsError>;
  // An empty optional tells next and rest to skip this entry, while an error makes them stop.
  if (!raw) return Out(std::nullopt);  // the stream's own read error ends it; the entry is dropped
  vorn_io::dir::DirEntry& entry = *raw;
  if (entry.stat_error) {
    // Gone between the listing and its status read: not there any more.
    // Any other failure must not read as "deleted" to staging.
    if (entry.stat_error->kind() == vorn_base::io_error::ErrorKind::NotFound) return Out(std::nullopt);
    // The full path goes into the trace because the I/O error alone would not tell which entry
    // failed.
    FsError error = io_failure(*entry.stat_error);
    error.push_trace(vorn_error_set::location::Location::with_context(
        fmt::format("Failed to read the status of {}", (directory_ / entry.name).native())));
    return std::unexpected(std::move(error));
  }
  // Symlinks and special files are skipped as if the directory did not hold them, and so is an
  // entry without a status.
  if (entry.is_symlink || !entry.stat || entry.stat->kind == FileKind::Other) return Out(std::nullopt);
  auto name = os::entry_name(std::move(entry.name));
  if (!name) return std::unexpected(std::move(name).error());
  // Must be computed before the return: the braces are evaluated from left to right, so the name
  // would already be moved away by the time the hash is taken.
  const uint64_t hash = vorn_storage::hash::hash_string(*name);
  return Out(DirectoryEntry{std::move(*name), FileInfo::from_stat(*entry.stat), hash});
}

// Skipped entries are passed over inside the loop, so an empty optional reaching the caller means
// the end of the stream and nothing else.
boost::asio::awaitable<std::expected<std::optional<DirectoryEntry>, FsError>> DirectoryListing::next() {
  for (;;) {
    auto raw = co_await stream_.next();
    if (!raw) co_return std::optional<DirectoryEntry>();
    auto admitted = admit(*raw);
    if (!admitted || *admitted) co_return admitted;
  }
}

// An empty chunk marks the end. The first error discards the entries gathered so far, so a caller
// gets the full listing or none.
boost::asio::awaitable<std::expected<std::vector<DirectoryEntry>, FsError>> DirectoryListing::rest() {
  std::vector<DirectoryEntry> out;
  for (;;) {
    auto taking = stream_.next_chunk();
    std::vector<vorn_io::dir::EntryResult> chunk = co_await std::move(taking);
    if (chunk.empty()) break;
    out.reserve(out.size() + chunk.size());
    for (vorn_io::dir::EntryResult& raw : chunk) {
      auto admitted = admit(raw);
      if (!admitted) co_return std::unexpected(std::move(admitted).error());
      if (*admitted) out.push_back(std::move(**admitted));
    }
  }
  co_return out;
}

// The directory is kept with the stream so that admit can name the full path in its errors.
std::expected<DirectoryListing, FsError> DirectoryListing::from_opened(vorn_io::dir::Opened opened,
                                                                       std::filesystem::path directory) {
  if (!opened) return std::unexpected(io_failure(opened.error()));
  return DirectoryListing(std::move(*opened), std::move(directory));
}

// Gives one result per placed path, in the same order. It moves the stored state out and is
// therefore callable only on an rvalue.
boost::asio::awaitable<std::vector<std::expected<DirectoryListing, FsError>>> DirectoryListings::take() && {
  std::vector<vorn_io::dir::Opened> opened;
  // Without a job nothing was opened, so placed_ may then hold only errors; a good path would
  // index past the end of opened.
  if (job_) {
    auto waiting = std::move(*job_).wait();
    opened = co_await std::move(waiting);
    job_.reset();
  }
  std::vector<std::expected<DirectoryListing, FsError>> out;
  out.reserve(placed_.size());
  // Counts only paths that were placed, as opened has no slot for the others. With A good, B
  // failed and C good, A takes opened[0], B yields its error and C takes opened[1].
  size_t next = 0;
  for (Placed& placed : placed_) {
    if (!placed) {
      out.emplace_back(std::unexpected(std::move(placed).error()));
    } else {
      out.push_back(DirectoryListing::from_opened(std::move(opened[next++]), std::move(*placed)));
    }
  }
  co_return out;
}

// --- providers ---------------------------------------------------------------------------------

FilesystemProvider::~FilesystemProvider() = default;

// The coroutine keeps only a reference, so the caller's context must stay alive until the await
// has finished.
boost::asio::awaitable<std::expected<SharedOperation, FsError>> begin_operation_of(const SharedContext& context) {
  co_return co_await context->filesystem->begin_operation();
}

// --- InstanceOperationImpl --------------------------------------------------------------------

InstanceOperationImpl::InstanceOperationImpl(StaticDispatchInstanceOperation operation, bool holds_whole_revisions)
    : operation_(std::move(operation)),
      holds_whole_revisions_(holds_whole_revisions),
      dry_run_(command_is_dry_run()),
      recorded_modified_times_(std::make_shared<state::RecordedModifiedTimes>()) {}

InstanceOperationImpl::~InstanceOperationImpl() = default;

// Each changing method calls this first and returns success at once on false. The flag is set
// before the work is done, so a change that fails later still counts as modified in finalize.
// dry_run_ is read once, at construction, and does not follow later changes to the command's
// options.
bool InstanceOperationImpl::begin_change() noexcept {
  if (dry_run_) return false;
  modified_.store(true, std::memory_order_relaxed);
  return true;
}

InstanceOperationImpl::Result<FileInfo> InstanceOperationImpl::file_info(RelativePath path) const {
  if (operation_.razu) co_return co_await operation_.razu->file_info(std::move(path));
  co_return co_await operation_.os->file_info(std::move(path));
}

InstanceOperationImpl::Result<NodeComparison> InstanceOperationImpl::file_holds_content(
    SharedContext context, RelativePath path, std::shared_ptr<vorn_storage::write::ContentHashes> hashes,
    vorn_base::types::Address expected, uint64_t expected_size) const {
  // Under razu the question goes to the os operation it wraps, so the comparison runs against that
  // one in both cases.
  const auto& os = operation_.razu ? operation_.razu->os() : operation_.os;
  auto comparing =
      os->file_holds_content(std::move(context), std::move(path), std::move(hashes), expected, expected_size);
  co_return co_await std::move(comparing);
}

// Lists the directory first and matches afterwards, so a failed listing is returned as the error
// and not as "no such names".
InstanceOperationImpl::Result<std::vector<std::string>> InstanceOperationImpl::names_folding_to(
    RelativePath directory, std::string name) const {
  auto listing = co_await read_directory(std::move(directory));
  if (!listing) co_return std::unexpected(std::move(listing).error());
  auto folding = os::names_folding_to(std::move(*listing), std::move(name));
  co_return co_await std::move(folding);
}

boost::asio::awaitable<std::optional<bool>> InstanceOperationImpl::holds_name_exactly(RelativePath path) const {
  const auto& os = operation_.razu ? operation_.razu->os() : operation_.os;
  co_return co_await os->holds_name_exactly_os(std::move(path));
}

InstanceOperationImpl::Result<DirectoryListing> InstanceOperationImpl::read_directory(RelativePath path) const {
  const auto& os = operation_.razu ? operation_.razu->os() : operation_.os;
  co_return co_await os->read_directory(std::move(path));
}

// Not a coroutine: it returns a handle at once, and the results are awaited later through take().
DirectoryListings InstanceOperationImpl::start_reading_directories(const std::vector<RelativePath>& paths) const {
  const auto& os = operation_.razu ? operation_.razu->os() : operation_.os;
  return os->start_reading_directories(paths);
}

InstanceOperationImpl::Result<vorn_storage::content::ContentSource> InstanceOperationImpl::content_source(
    RelativePath path) const {
  const auto& os = operation_.razu ? operation_.razu->os() : operation_.os;
  co_return co_await os->content_source(std::move(path));
}

InstanceOperationImpl::Result<void> InstanceOperationImpl::create_dir_all(RelativePath path) {
  if (!begin_change()) co_return ok();
  // Under razu no directory is made here; the path is only recorded as written.
  if (operation_.razu) {
    operation_.razu->record_written(path);
    co_return ok();
  }
  co_return co_await operation_.os->create_dir_all(std::move(path));
}

InstanceOperationImpl::Result<void> InstanceOperationImpl::write_file(RelativePath path,
                                                                      vorn_io::buffer::Bytes contents) {
  if (!begin_change()) co_return ok();
  if (operation_.razu) {
    operation_.razu->record_written(path);
    co_return ok();
  }
  co_return co_await operation_.os->write_file(std::move(path), std::move(contents));
}

InstanceOperationImpl::Result<void> InstanceOperationImpl::copy_file(RelativePath from, RelativePath to) {
  if (!begin_change()) co_return ok();
  if (operation_.razu) {
    // The copy is really carried out under razu as well, and the target is recorded only if it
    // succeeded. The paths are passed without a move because `to` is still needed afterwards.
    auto copied = co_await operation_.razu->os()->copy_file(from, to);
    if (copied) operation_.razu->record_written(to);
    co_return copied;
  }
  co_return co_await operation_.os->copy_file(std::move(from), std::move(to));
}

InstanceOperationImpl::Result<std::pair<vorn_base::types::Fragment, std::optional<FileInfo>>>
InstanceOperationImpl::set_file_to_immutable_store_contents(SharedContext context, RelativePath path,
                                                            vorn_base::types::Address address) {
  using Out = std::pair<vorn_base::types::Fragment, std::optional<FileInfo>>;
  // A dry run and razu both answer with a default Fragment and no FileInfo, so callers must be
  // ready for the missing info.
  if (!begin_change()) co_return ok(Out{vorn_base::types::Fragment{}, std::nullopt});
  if (operation_.razu) {
    // Caching comes before recording: if the contents cannot be had, the path is not marked as
    // written.
    auto cached = co_await operation_.razu->cache_contents(std::move(context), address);
    if (!cached) co_return std::unexpected(std::move(cached).error());
    operation_.razu->record_written(path);
    co_return ok(Out{vorn_base::types::Fragment{}, std::nullopt});
  }
  auto writing = operation_.os->set_file_to_immutable_store_contents(std::move(context), std::move(path), address);
  co_return co_await std::move(writing);
}

InstanceOperationImpl::Result<FileInfo> InstanceOperationImpl::write_node(
    SharedContext context, RelativePath path, const node::Node& node,
    std::optional<vorn_storage::read::KnownContent> known) {
  // Built ahead of the dry-run check so that a dry run can still answer from the node. Bit 0 of
  // the node's mode is the executable flag, so mode 1 gives true and mode 0 false. The modified
  // time is 0 as nothing was read from disk.
  const FileInfo as_node = FileInfo::file((node.mode & 1) != 0, node.size, 0);
  if (!begin_change()) co_return ok(as_node);
  if (operation_.razu) {
    auto cached = co_await operation_.razu->cache_contents(std::move(context), node.address);
    if (!cached) co_return std::unexpected(std::move(cached).error());
    operation_.razu->record_written(path);
    // A link is reported like a file, with the node's size; any other node counts as a directory.
    co_return ok(node.is_file() || node.is_link() ? as_node : FileInfo::directory());
  }
  co_return co_await operation_.os->write_node(std::move(context), std::move(path), node, std::move(known));
}

InstanceOperationImpl::Result<void> InstanceOperationImpl::make_executable(RelativePath path, bool executable) {
  if (!begin_change()) co_return ok();
  if (operation_.razu) {
    operation_.razu->record_written(path);
    co_return ok();
  }
  co_return co_await operation_.os->make_executable(std::move(path), executable);
}

InstanceOperationImpl::Result<void> InstanceOperationImpl::rename(RelativePath from, RelativePath to) {
  if (!begin_change()) co_return ok();
  if (operation_.razu) {
    auto renamed = co_await operation_.razu->os()->rename(from, to);
    // Both ends are recorded, since the old path disappears and the new one appears. A failed
    // rename records neither.
    if (renamed) {
      operation_.razu->record_written(from);
      operation_.razu->record_written(to);
    }
    co_return renamed;
  }
  co_return co_await operation_.os->rename(std::move(from), std::move(to));
}

InstanceOperationImpl::Result<void> InstanceOperationImpl::remove(RelativePath path) {
  if (!begin_change()) co_return ok();
  if (operation_.razu) {
    // The removal acts on the real tree even under razu, and a failure leaves the path unrecorded.
    auto removed = co_await operation_.razu->os()->remove(path);
    if (removed) operation_.razu->record_written(path);
    co_return removed;
  }
  co_return co_await operation_.os->remove(std::move(path));
}

InstanceOperationImpl::Result<void> InstanceOperationImpl::remove_empty_directory(RelativePath path) {
  if (!begin_change()) co_return ok();
  if (operation_.razu) {
    auto removed = co_await operation_.razu->os()->remove_empty_directory(path);
    if (removed) operation_.razu->record_written(path);
    co_return removed;
  }
  co_return co_await operation_.os->remove_empty_directory(std::move(path));
}

InstanceOperationImpl::Result<void> InstanceOperationImpl::remove_recursive(RelativePath path) {
  if (!begin_change()) co_return ok();
  if (operation_.razu) {
    operation_.razu->record_written(path);
    co_return ok();
  }
  co_return co_await operation_.os->remove_recursive(std::move(path));
}

void InstanceOperationImpl::record_modified_time(const repository::context::RepositoryContext& context,
                                                 const RelativePath& path, uint64_t mtime) {
  // A dry run has written no file, so there is no time worth keeping.
  if (dry_run_) return;
  recorded_modified_times_->record(context, path, mtime);
}

boost::asio::awaitable<uint64_t> InstanceOperationImpl::clock_floor(SharedContext context) {
  // The acquire load pairs with the release store below: whoever sees the flag set also sees the
  // finished clock_floor_, without taking the permit.
  if (clock_floor_set_.load(std::memory_order_acquire)) co_return clock_floor_;
  // One probe per operation: the first caller stamps, the others wait for
  // its permit and then find the value set.
  auto permit = co_await clock_floor_permit_.acquire();
  // Checked again because another caller may have stored the value while this one waited.
  if (clock_floor_set_.load(std::memory_order_acquire)) co_return clock_floor_;
  uint64_t floor = 0;
  // In a dry run or without a context the floor is 0, and that 0 is remembered too: a later call
  // that does bring a context still gets 0.
  if (!dry_run_ && context) floor = co_await state::read_clock_floor(*context);
  // The value must be stored before the flag, or a reader on the fast path could pick up an unset
  // floor.
  clock_floor_ = floor;
  clock_floor_set_.store(true, std::memory_order_release);
  (void)permit;
  co_return floor;
}

InstanceOperationImpl::Result<void> InstanceOperationImpl::finalize() {
  // exchange returns the former value, so exactly one caller gets through even when two race. The
  // flag stays set if the thaw below fails, so calling finalize again does not retry it.
  if (finalized_.exchange(true)) co_return std::unexpected(FsError::internal("Operation already finalized"));
  if (operation_.razu) {
    auto thawed = co_await operation_.razu->thaw(modified());
    if (!thawed) co_return std::unexpected(std::move(thawed).error());
  }
  co_return ok();
}

}  // namespace vorn_revision::fs::filesystem_provider
