/*
 * Turns paths relative to one root into system paths and carries out reads and changes there
 * through the shared I/O driver. Reading calls place their path with `absolute`, a check on the
 * path's text alone; calls that change the tree go through `absolute_for_change`, which also looks
 * at the directories on disk. Driver errors become `FsError` at the edge of each operation, while
 * the rename helpers keep `IoError` until their caller converts it. Those helpers call each other:
 * `rename_unifying` hands directories to `merge_into`, which calls back for each child. The only
 * state an operation holds is its constant root, so calls on it share nothing that changes.
 */
#include "vorn-revision/src/fs/os.h"

#include <fmt/format.h>

#include <string_view>

#include "vorn-base/src/log.h"
#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_revision::fs::os {

namespace {

constexpr const char* kTarget = "vorn_revision::fs::os";
// Shared by `write_file` and the two calls that read from the store into a file, so their
// temporary files are named alike.
constexpr std::string_view kTempSuffix = ".~vorntemp";

using filesystem_provider::io_failure;
using vorn_base::io_error::ErrorKind;
using vorn_base::log::Level;
using vorn_io::driver::IoDriver;
using vorn_io::stat::FileKind;

// Separates absence from other failures: `file_info` turns it into an ordinary answer, and
// `rename_unifying` takes it as a free target.
bool is_not_found(const IoError& e) noexcept { return e.kind() == ErrorKind::NotFound; }

// The name goes into the error as lossy UTF-8, because the raw bytes are not valid text; the
// context says which step met it.
FsError not_text(std::string_view name, std::string_view context) {
  FsError error(filesystem_provider::leaf::InvalidArguments{vorn_base::text::lossy_utf8(name)});
  error.push_trace(vorn_error_set::location::Location::with_context(context));
  return error;
}

}  // namespace

std::expected<std::string, FsError> entry_name(std::string name) {
  if (vorn_base::text::is_valid_utf8(name)) return name;
  return std::unexpected(not_text(name, "A directory entry names what is not text"));
}

// --- provider ------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<filesystem_provider::SharedOperation, FsError>> OsFilesystem::begin_operation() {
  // The operation gets its own copy of the root, so it does not depend on this provider staying
  // alive.
  auto os = std::make_shared<const OsOperation>(root_);
  co_return std::make_shared<filesystem_provider::InstanceOperationImpl>(
      filesystem_provider::StaticDispatchInstanceOperation{.os = std::move(os), .razu = nullptr},
      /*holds_whole_revisions=*/false);
}

// --- listing a path --------------------------------------------------------------------------

boost::asio::awaitable<std::expected<PathListingResult, FsError>> list_path(std::filesystem::path path) {
  const IoDriver& io = IoDriver::global();
  // Opening as a directory comes first, so a directory costs no separate status call. Only when
  // that fails does the status decide whether the path is a file.
  auto opened = co_await io.read_dir(path);
  if (opened) co_return PathListingResult(std::move(*opened));
  auto status = co_await io.stat(path);
  // A directory that exists but could not be opened also ends here: its kind is not `File`, so the
  // caller gets `ListedNothing` and not an error.
  if (!status || status->kind != FileKind::File) co_return PathListingResult(ListedNothing{});
  const std::string name = path.filename().native();
  // The caller adds where the listing failed; the error names the file.
  if (!vorn_base::text::is_valid_utf8(name))
    co_return std::unexpected(FsError(filesystem_provider::leaf::InvalidArguments{vorn_base::text::lossy_utf8(name)}));
  // The hash comes from the same function `names_folding_to` uses for its wanted name, so the two
  // values can be compared.
  co_return PathListingResult(FileListItem{name, *status, vorn_storage::hash::hash_string(name)});
}

// --- placing paths ---------------------------------------------------------------------------

std::expected<std::filesystem::path, FsError> OsOperation::absolute(const RelativePath& path) const {
  // This looks only at the path's text, touches no disk and must come before the join: appending a
  // path that climbs out would give a location outside the root.
  if (util::path::leaves_its_root(path.as_str())) {
    FsError error(filesystem_provider::leaf::InvalidArguments{path.to_string()});
    error.push_trace(vorn_error_set::location::Location::with_context("placing a path below the filesystem root"));
    return std::unexpected(std::move(error));
  }
  // Returned as it is, since joining an empty path would append a separator: `/w` joined with
  // nothing becomes `/w/`.
  if (path.is_root()) return root_;
  return root_ / std::filesystem::path(std::string(path.as_str()));
}

// The path is taken by value because the coroutine suspends between steps; `rest` is a view into
// it and needs it to live in the coroutine's frame. The result of `absolute` is computed first and
// handed out only once the walk has found no link.
OsOperation::Result<std::filesystem::path> OsOperation::absolute_for_change(RelativePath path) const {
  auto placed = absolute(path);
  if (!placed) co_return std::unexpected(std::move(placed).error());
  // Walk the existing directories between the root and the path; the first
  // missing one ends the walk, since nothing below it can be a link yet.
  std::filesystem::path at = root_;
  std::string_view rest = path.as_str();
  const IoDriver& io = IoDriver::global();
  for (;;) {
    // Only components followed by a slash are examined. For `a/b/c.txt` the walk checks `root/a`,
    // then `root/a/b`; `rest` is then `c.txt`, has no slash, and the loop ends. The last component
    // is therefore not examined, and a path with a single component makes no system call here.
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    at /= std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    // The status must be that of the entry itself: a call that follows links would report the
    // directory behind the link, and the test below would never match.
    auto status = co_await io.symlink_stat(at);
    if (!status) break;
    // A link has no kind of its own and is reported as `Other`, so the mode bits have to tell it
    // from sockets, devices and the like. The mode is optional and is tested before it is read.
    if (status->kind == FileKind::Other && status->mode && S_ISLNK(*status->mode)) {
      FsError error(filesystem_provider::leaf::InvalidArguments{path.to_string()});
      error.push_trace(vorn_error_set::location::Location::with_context("a directory of the path is a symbolic link"));
      co_return std::unexpected(std::move(error));
    }
  }
  co_return std::move(*placed);
}

// --- reading ---------------------------------------------------------------------------------

OsOperation::Result<FileInfo> OsOperation::file_info(RelativePath path) const {
  auto placed = absolute(path);
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto status = co_await IoDriver::global().stat(*placed);
  if (!status) {
    // Absence is a successful answer here, so callers must look inside the `FileInfo`; the error
    // branch is left for failures that leave the state unknown.
    if (is_not_found(status.error())) co_return FileInfo::not_exist();
    co_return std::unexpected(io_failure(status.error()));
  }
  co_return FileInfo::from_stat(*status);
}

OsOperation::Result<DirectoryListing> OsOperation::read_directory(RelativePath path) const {
  auto placed = absolute(path);
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto opened = co_await IoDriver::global().read_dir(*placed);
  // A failed opening is not returned as an error at this point: `opened` goes in whole, success or
  // failure, together with the path it belongs to.
  co_return DirectoryListing::from_opened(std::move(opened), std::move(*placed));
}

// An ordinary function, not a coroutine: it places the paths, submits one job for the whole batch
// and returns without waiting for it.
filesystem_provider::DirectoryListings OsOperation::start_reading_directories(
    const std::vector<RelativePath>& paths) const {
  std::vector<filesystem_provider::DirectoryListings::Placed> placed;
  std::vector<std::filesystem::path> listed;
  placed.reserve(paths.size());
  listed.reserve(paths.size());
  for (const RelativePath& path : paths) {
    // `placed` keeps one entry per requested path, failures included, while `listed` holds only
    // the paths that could be placed, in the same order. With three paths of which the second
    // leaves the root, `placed` has three entries and `listed` two, so the job's second result
    // belongs to the third path. Keep both orders in step when changing this loop.
    placed.push_back(absolute(path));
    if (placed.back()) listed.push_back(*placed.back());
  }
  std::optional<vorn_io::pool::SyscallTask<std::vector<vorn_io::dir::Opened>>> job;
  // With nothing to list no job is started, and the listings are built from the placing errors
  // alone.
  if (!listed.empty()) job.emplace(vorn_io::dir::start_reading(std::move(listed)));
  return filesystem_provider::DirectoryListings(std::move(placed), std::move(job));
}

OsOperation::Result<vorn_storage::content::ContentSource> OsOperation::content_source(RelativePath path) const {
  auto placed = absolute(path);
  if (!placed) co_return std::unexpected(std::move(placed).error());
  // Only names the file; this function neither opens it nor checks that it exists.
  co_return vorn_storage::content::ContentSource::file(std::move(*placed));
}

boost::asio::awaitable<std::optional<bool>> OsOperation::holds_name_exactly_os(RelativePath path) const {
  auto placed = absolute(path);
  // A path that would leave the root is a definite no, unlike a failed lookup below, which gives
  // no answer at all.
  if (!placed) co_return std::optional<bool>(false);
  auto answer = co_await IoDriver::global().holds_name_exactly(*placed);
  if (!answer) co_return std::nullopt;
  co_return *answer;
}

boost::asio::awaitable<bool> OsOperation::holds_name_exactly(RelativePath path) const {
  auto answer = co_await holds_name_exactly_os(std::move(path));
  // The interface has no room for "unknown", so a lookup that could not answer counts as false.
  co_return answer.value_or(false);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, FsError>> names_folding_to(DirectoryListing listing,
                                                                                          std::string name) {
  // Names are matched by hash alone and never compared as text, so an entry spelled exactly like
  // `name` is in the result too. A caller looking for other spellings has to leave that one out
  // itself.
  const uint64_t wanted = vorn_storage::hash::hash_string(name);
  std::vector<std::string> names;
  for (;;) {
    // The outer layer is the error, the inner one the end of the listing. An error partway drops
    // the names gathered so far, so a caller never takes a partial list for a full one.
    auto next = co_await listing.next();
    if (!next) co_return std::unexpected(std::move(next).error());
    if (!*next) break;
    if ((*next)->name_hash == wanted) names.push_back(std::move((*next)->name));
  }
  co_return names;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, IoError>> OsOperation::names_folding_to(
    RelativePath directory, std::string name) const {
  auto listing = co_await read_directory(std::move(directory));
  // The interface speaks `IoError`, so only the text of the `FsError` is carried over; its variant
  // and trace cannot be inspected by the caller.
  if (!listing) co_return std::unexpected(IoError::other(listing.error().to_string()));
  // The qualification is needed: inside the class the plain name would find this member and hide
  // the free function.
  auto folding = os::names_folding_to(std::move(*listing), std::move(name));
  auto names = co_await std::move(folding);
  if (!names) co_return std::unexpected(IoError::other(names.error().to_string()));
  co_return std::move(*names);
}

// --- changing --------------------------------------------------------------------------------

OsOperation::Result<void> OsOperation::create_dir_all(RelativePath path) const {
  auto placed = co_await absolute_for_change(std::move(path));
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto made = co_await IoDriver::global().create_dir_all(*placed);
  if (!made) co_return std::unexpected(io_failure(made.error()));
  co_return std::expected<void, FsError>();
}

// The order matters: place the path, check the length, write the temporary file, set its
// permissions, then rename. The target's name is touched only by the last step, and each failure
// after the writing starts also removes the temporary file.
OsOperation::Result<void> OsOperation::write_file(RelativePath path, vorn_io::buffer::Bytes contents) const {
  auto placed = co_await absolute_for_change(std::move(path));
  if (!placed) co_return std::unexpected(std::move(placed).error());
  // Checked before the temporary file is written, so oversized contents leave nothing to clean up.
  if (auto refused = vorn_io::driver::check_whole_file_len(contents.size()))
    co_return std::unexpected(io_failure(*refused));
  const IoDriver& io = IoDriver::global();
  // The bytes go to a sibling first, so a failed write leaves the user's file
  // as it was; the sibling takes over the old file's permissions.
  const std::filesystem::path temp = vorn_storage::read::temporary_name(*placed, kTempSuffix);
  // Has to be read before the rename replaces the old file. A failure is not an error: with no old
  // file there are no permissions to carry over, and the new file keeps those it was created with.
  auto old = co_await io.metadata(*placed);
  auto written = co_await io.write_file_bytes(temp, std::move(contents), /*sync=*/false);
  // The result of the cleanup is ignored on purpose, here and below, so that the caller sees the
  // failure that caused it.
  if (!written) {
    (void)co_await io.remove_file(temp);
    co_return std::unexpected(io_failure(written.error()));
  }
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. An old
  // mode of 0100755 against a written 0100644 compares 0755 with 0644, so the permissions are set;
  // equal bits save the call. Anything but a regular file at the target passes nothing on.
  if (old && S_ISREG(old->st_mode) && (old->st_mode & 07777) != (written->st_mode & 07777)) {
    // Done on the temporary file and not after the rename, so the target never appears under its
    // name with the wrong permissions.
    auto kept = co_await io.set_permissions(temp, static_cast<uint16_t>(old->st_mode & 07777));
    if (!kept) {
      (void)co_await io.remove_file(temp);
      co_return std::unexpected(io_failure(kept.error()));
    }
  }
  // The temporary file is a sibling, so both names lie in one directory and the system can swap
  // the file in as a single step.
  auto renamed = co_await io.rename(temp, *placed);
  if (!renamed) {
    (void)co_await io.remove_file(temp);
    co_return std::unexpected(io_failure(renamed.error()));
  }
  co_return std::expected<void, FsError>();
}

// The source is held to the same link rule as the target, although it is only read: a source below
// a linked directory is refused.
OsOperation::Result<void> OsOperation::copy_file(RelativePath from, RelativePath to) const {
  auto source = co_await absolute_for_change(std::move(from));
  if (!source) co_return std::unexpected(std::move(source).error());
  auto target = co_await absolute_for_change(std::move(to));
  if (!target) co_return std::unexpected(std::move(target).error());
  auto copied = co_await IoDriver::global().copy(*source, *target);
  if (!copied) co_return std::unexpected(io_failure(copied.error()));
  co_return std::expected<void, FsError>();
}

OsOperation::Result<std::pair<vorn_base::types::Fragment, std::optional<FileInfo>>>
OsOperation::set_file_to_immutable_store_contents(SharedContext context, RelativePath path,
                                                  vorn_base::types::Address address) const {
  auto placed = co_await absolute_for_change(std::move(path));
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto options = immutable::read_options_from_repository(*context);
  auto store = vorn_storage::store_access::store_access(context->immutable_store);
  auto reading =
      vorn_storage::read::read_into_file(options, std::nullopt, std::move(store), *placed, std::string(kTempSuffix),
                                         context->repository_id, address, immutable::resolve_session(context));
  auto read = co_await std::move(reading);
  if (!read) {
    co_return std::unexpected(
        vorn_error_set::ext::forward_error_any<FsError>(std::move(read).error(), "Failed to read file"));
  }
  std::optional<FileInfo> info;
  // The metadata is optional; without it the pair still succeeds, with the header and an empty
  // info.
  if (read->metadata) info = FileInfo::from_metadata(*read->metadata);
  co_return std::pair{read->header, info};
}

// `node` is taken by reference and read again after the content has arrived, so the caller must
// keep it alive until the returned awaitable has finished.
OsOperation::Result<FileInfo> OsOperation::write_node(SharedContext context, RelativePath path, const node::Node& node,
                                                      std::optional<vorn_storage::read::KnownContent> known) const {
  auto placed = co_await absolute_for_change(std::move(path));
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto options = immutable::read_options_from_repository(*context);
  options.create_parent_dirs = true;
  auto store = vorn_storage::store_access::store_access(context->immutable_store);
  auto reading = vorn_storage::read::read_into_file(options, std::nullopt, std::move(store), *placed,
                                                    std::string(kTempSuffix), context->repository_id, node.address,
                                                    immutable::resolve_session(context), known);
  auto read = co_await std::move(reading);
  if (!read) {
    co_return std::unexpected(
        vorn_error_set::ext::forward_error_any<FsError>(std::move(read).error(), "Failed to read file"));
  }
  // Bit 0 of the mode alone decides: 0755 has it set and makes the file executable, 0644 does not.
  // The step follows the read because the file must exist by then.
  co_await util::fs::metadata_set_executable(*placed, (node.mode & 1) != 0, read->metadata);
  // The status is taken afresh because the metadata from the read predates the change of the
  // executable bit.
  auto status = co_await IoDriver::global().stat(*placed);
  if (!status) co_return std::unexpected(io_failure(status.error()));
  co_return FileInfo::from_stat(*status);
}

OsOperation::Result<void> OsOperation::make_executable(RelativePath path, bool executable) const {
  auto placed = co_await absolute_for_change(std::move(path));
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto set = co_await util::fs::set_executable(*placed, executable);
  if (!set) co_return std::unexpected(io_failure(set.error()));
  co_return std::expected<void, FsError>();
}

OsOperation::Result<void> OsOperation::rename(RelativePath from, RelativePath to) const {
  auto source = co_await absolute_for_change(std::move(from));
  if (!source) co_return std::unexpected(std::move(source).error());
  auto target = co_await absolute_for_change(std::move(to));
  if (!target) co_return std::unexpected(std::move(target).error());
  // Goes through the helper rather than the driver's plain rename, so existing directories are
  // merged and moves the system refuses fall back to copying.
  auto renamed = co_await rename_unifying(*source, *target);
  if (!renamed) co_return std::unexpected(io_failure(renamed.error()));
  co_return std::expected<void, FsError>();
}

OsOperation::Result<void> OsOperation::remove(RelativePath path) const {
  auto placed = co_await absolute_for_change(std::move(path));
  if (!placed) co_return std::unexpected(std::move(placed).error());
  // Differs from `remove_recursive` only in the removal kind passed on.
  auto removed = co_await util::fs::unlink_as(*placed, util::fs::RemovalKind::Dir);
  if (!removed) co_return std::unexpected(io_failure(removed.error()));
  co_return std::expected<void, FsError>();
}

OsOperation::Result<void> OsOperation::remove_recursive(RelativePath path) const {
  auto placed = co_await absolute_for_change(std::move(path));
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto removed = co_await util::fs::unlink_as(*placed, util::fs::RemovalKind::DirAll);
  if (!removed) co_return std::unexpected(io_failure(removed.error()));
  co_return std::expected<void, FsError>();
}

OsOperation::Result<void> OsOperation::remove_empty_directory(RelativePath path) const {
  auto placed = co_await absolute_for_change(std::move(path));
  if (!placed) co_return std::unexpected(std::move(placed).error());
  auto removed = co_await IoDriver::global().remove_dir(*placed);
  if (!removed) co_return std::unexpected(io_failure(removed.error()));
  co_return std::expected<void, FsError>();
}

// --- renaming --------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, IoError>> copy_and_unlink(std::filesystem::path from,
                                                                     std::filesystem::path to) {
  const IoDriver& io = IoDriver::global();
  VORN_LOG(Level::Detail, kTarget, "Copying {} -> {}, no rename carries it", from.native(), to.native());
  auto copied = co_await io.copy(from, to);
  if (!copied) co_return std::unexpected(copied.error());
  // The source goes only after the copy has succeeded, so a failed copy leaves it in place. If
  // this removal fails, the error is returned and both files exist.
  auto removed = co_await io.remove_file(from);
  if (!removed) co_return std::unexpected(removed.error());
  VORN_LOG(Level::Detail, kTarget, "Renamed {} -> {}", from.native(), to.native());
  co_return std::expected<void, IoError>();
}

namespace {

// Moves the children of `from` one at a time into `to`, which its caller has found or created.
// Each child goes through `rename_unifying`, so a subdirectory present on both sides comes back
// here one level down.
boost::asio::awaitable<std::expected<void, IoError>> merge_into(std::filesystem::path from, std::filesystem::path to) {
  const IoDriver& io = IoDriver::global();
  auto opened = co_await io.read_dir(from);
  if (!opened) co_return std::unexpected(opened.error());
  // The names are gathered in full before anything moves, so the directory is not changed while it
  // is still being listed.
  std::vector<std::string> children;
  for (;;) {
    auto next = co_await opened->next();
    // The layers are nested the other way round from `DirectoryListing`: an empty optional ends
    // the stream, and the error sits inside it.
    if (!next) break;
    if (!*next) co_return std::unexpected((*next).error());
    children.push_back(std::move((*next)->name));
  }
  for (const std::string& child : children) {
    auto moving = rename_unifying(from / child, to / child);
    auto moved = co_await std::move(moving);
    // The first failure stops the merge and nothing is rolled back. With children a, b and c where
    // b fails, a is already in `to` while b's failure leaves c untouched in `from`.
    if (!moved) co_return moved;
  }
  // Must stay behind the loop, which returns on failure: run any earlier, it would delete children
  // that have not been moved yet.
  auto removed = co_await io.remove_dir_all(from);
  if (!removed) co_return removed;
  VORN_LOG(Level::Detail, kTarget, "Renamed {} -> {}", from.native(), to.native());
  co_return std::expected<void, IoError>();
}

}  // namespace

// Tries a plain rename first and looks at both ends only when that fails. The error of this first
// attempt is not reported; the kinds of source and target choose the fallback, and the caller sees
// the fallback's result.
boost::asio::awaitable<std::expected<void, IoError>> rename_unifying(std::filesystem::path from,
                                                                     std::filesystem::path to) {
  const IoDriver& io = IoDriver::global();
  VORN_LOG(Level::Detail, kTarget, "Try rename {} -> {}", from.native(), to.native());
  auto renamed = co_await io.rename(from, to);
  if (renamed) {
    VORN_LOG(Level::Detail, kTarget, "Renamed {} -> {}", from.native(), to.native());
    co_return std::expected<void, IoError>();
  }
  auto source = co_await io.stat(from);
  if (!source) co_return std::unexpected(source.error());
  auto target = co_await io.stat(to);
  // A missing target is expected and handled next. Any other failure leaves its kind unknown, so
  // no fallback can be chosen.
  if (!target && !is_not_found(target.error())) co_return std::unexpected(target.error());

  if (!target) {
    // Nothing stands in the way at the target and the rename still failed, as it does between file
    // systems, so the content itself has to be carried over.
    if (source->kind == FileKind::File) co_return co_await copy_and_unlink(std::move(from), std::move(to));
    // A directory is rebuilt at the target and then filled, because `merge_into` needs an existing
    // directory to move children into.
    auto made = co_await io.create_dir_all(to);
    if (!made) co_return made;
    co_return co_await merge_into(std::move(from), std::move(to));
  }
  const bool source_dir = source->kind == FileKind::Directory;
  const bool target_dir = target->kind == FileKind::Directory;
  // Checked before anything is removed, so a file never replaces a directory or the reverse, and
  // both stay as they were.
  if (source_dir != target_dir) {
    co_return std::unexpected(IoError::other("Unable to rename, file/directory mismatch"));
  }
  if (!source_dir && source->kind == FileKind::File) {
    auto cleared = co_await io.remove_file(to);
    if (!cleared) co_return cleared;
    // With the target cleared, a second rename may succeed and spares copying the content; the
    // copy remains as the last resort.
    auto again = co_await io.rename(from, to);
    if (again) co_return std::expected<void, IoError>();
    co_return co_await copy_and_unlink(std::move(from), std::move(to));
  }
  // Two existing directories end here, typically because a rename cannot replace a directory that
  // still has entries.
  co_return co_await merge_into(std::move(from), std::move(to));
}

}  // namespace vorn_revision::fs::os
