// The door through which commands reach a working tree. A repository
// context holds one shared provider; a command begins one operation on it,
// runs any number of instance operations on repository-relative paths (from
// many tasks at once) and finalizes it:
//
//   auto result = co_await with_operation<T, E>(context, [&](SharedOperation op) -> awaitable<expected<T, E>> {...});
//   auto info = co_await op->file_info(path);          // FileInfo::Kind::File, size, mtime
//   co_await op->write_file(path, bytes);             // through a ".~vorntemp" sibling
//
// The operation carries what stays fixed for one command: the dry-run
// switch (mutating calls then touch nothing), the modified mark, the
// modification times recorded for the change layer and the clock floor.
// Only the operating-system working tree can begin operations in this
// system; virtual mounts refuse at their freeze step.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-error-set/src/set.h"
#include "vorn-io/src/buffer.h"
#include "vorn-io/src/dir.h"
#include "vorn-io/src/stat.h"
#include "vorn-revision/src/util/path.h"
#include "vorn-storage/src/content.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::repository::context {
class RepositoryContext;
}

namespace vorn_revision::state {
class RecordedModifiedTimes;
}

namespace vorn_revision::node {
struct Node;
}

namespace vorn_revision::fs::os {
class OsOperation;
}

namespace vorn_revision::fs::razu {
class RazuOperation;
}

namespace vorn_revision::fs::filesystem_provider {

namespace leaf = vorn_base::error;

VORN_ERROR_SET(FsError, leaf::FileNotFound, leaf::InvalidArguments, leaf::InvalidPath, leaf::LocalModifications);

// An operating-system failure as `Internal` whose message is the error's text.
FsError io_failure(vorn_base::io_error::IoError error, std::source_location at = std::source_location::current());

using SharedContext = std::shared_ptr<const repository::context::RepositoryContext>;
using util::path::RelativePath;

// What one path holds, as the working-tree comparisons need it.
struct FileInfo {
  enum class Kind : uint8_t { NotExist = 0, Directory = 1, File = 2 };
  Kind kind = Kind::NotExist;
  // File only: the owner-execute bit; absent when the mode was not reported.
  std::optional<bool> executable;
  uint64_t size = 0;   // File only, bytes
  uint64_t mtime = 0;  // File only, milliseconds since the Unix epoch

  static FileInfo not_exist() { return FileInfo{}; }
  static FileInfo directory() { return FileInfo{.kind = Kind::Directory}; }
  static FileInfo file(std::optional<bool> executable, uint64_t size, uint64_t mtime) {
    return FileInfo{.kind = Kind::File, .executable = executable, .size = size, .mtime = mtime};
  }
  // Anything but a regular file or a directory counts as nothing.
  static FileInfo from_stat(const vorn_io::stat::Stat& stat);
  static FileInfo from_metadata(const struct ::stat& metadata);
  // An unknown mode never differs.
  bool mode_differs_from(bool node_executable) const noexcept;

  // NotExist | Directory | File { executable: Some(true), size: 3, mtime: 17 }
  std::string debug_string() const;
  bool operator==(const FileInfo&) const = default;
};

struct DirectoryEntry {
  std::string name;  // as stored on disk
  FileInfo info;
  uint64_t name_hash = 0;  // case-folded name hash
};

// An open listing of one directory. Entries come in the order the system
// gives them; links and special files are left out.
class DirectoryListing {
 public:
  DirectoryListing(vorn_io::dir::DirStream stream, std::filesystem::path directory)
      : stream_(std::move(stream)), directory_(std::move(directory)) {}
  DirectoryListing(DirectoryListing&&) noexcept = default;
  DirectoryListing& operator=(DirectoryListing&&) noexcept = default;
  // The listing of an opened directory, or the failure to open it.
  static std::expected<DirectoryListing, FsError> from_opened(vorn_io::dir::Opened opened,
                                                              std::filesystem::path directory);

  // The next entry, none at the end.
  boost::asio::awaitable<std::expected<std::optional<DirectoryEntry>, FsError>> next();
  // Every entry not taken yet, in order: what next() would give one by one
  // up to its first error, which is then the answer. One wait per chunk of
  // the listing instead of one per entry.
  boost::asio::awaitable<std::expected<std::vector<DirectoryEntry>, FsError>> rest();

 private:
  // An entry as the listing shows it: none when it is left out.
  std::expected<std::optional<DirectoryEntry>, FsError> admit(vorn_io::dir::EntryResult& raw) const;

  vorn_io::dir::DirStream stream_;
  std::filesystem::path directory_;
};

// Listings of several directories read by one job, taken once it has run:
// for each path what read_directory answers, in the order of the paths.
class DirectoryListings {
 public:
  using Placed = std::expected<std::filesystem::path, FsError>;
  DirectoryListings(std::vector<Placed> placed,
                    std::optional<vorn_io::pool::SyscallTask<std::vector<vorn_io::dir::Opened>>> job)
      : placed_(std::move(placed)), job_(std::move(job)) {}
  DirectoryListings(DirectoryListings&&) noexcept = default;
  DirectoryListings& operator=(DirectoryListings&&) noexcept = default;

  boost::asio::awaitable<std::vector<std::expected<DirectoryListing, FsError>>> take() &&;

 private:
  std::vector<Placed> placed_;
  // Lists the paths that could be placed, in order; none when no path could.
  std::optional<vorn_io::pool::SyscallTask<std::vector<vorn_io::dir::Opened>>> job_;
};

// Whether a working file still holds a stored content.
enum class NodeComparison : uint8_t { Holds = 0, Differs = 1, CannotTell = 2 };

class InstanceOperationImpl;
using SharedOperation = std::shared_ptr<InstanceOperationImpl>;

enum class FilesystemKind : uint8_t { Os, Invalid, Razu };

class FilesystemProvider {
 public:
  virtual ~FilesystemProvider();
  virtual FilesystemKind kind() const noexcept = 0;
  virtual boost::asio::awaitable<std::expected<SharedOperation, FsError>> begin_operation() = 0;
  // Whether the provider holds whole revisions rather than a working copy;
  // no provider of this system does.
  virtual bool holds_whole_revisions() const noexcept { return false; }
};

// The two kinds an operation forwards to.
struct StaticDispatchInstanceOperation {
  std::shared_ptr<const os::OsOperation> os;  // set for a working tree on disk
  std::shared_ptr<razu::RazuOperation> razu;  // set for a virtual mount
};

class InstanceOperationImpl {
 public:
  // Takes the dry-run switch from the running command (off outside one).
  InstanceOperationImpl(StaticDispatchInstanceOperation operation, bool holds_whole_revisions);
  ~InstanceOperationImpl();
  InstanceOperationImpl(const InstanceOperationImpl&) = delete;
  InstanceOperationImpl& operator=(const InstanceOperationImpl&) = delete;

  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, FsError>>;

  // --- reading ---
  Result<FileInfo> file_info(RelativePath path) const;
  // Cheapest test first; nothing is stored. `hashes` are what the caller
  // already knows of this file and is filled with what is learned.
  Result<NodeComparison> file_holds_content(SharedContext context, RelativePath path,
                                            std::shared_ptr<vorn_storage::write::ContentHashes> hashes,
                                            vorn_base::types::Address expected, uint64_t expected_size) const;
  Result<std::vector<std::string>> names_folding_to(RelativePath directory, std::string name) const;
  boost::asio::awaitable<std::optional<bool>> holds_name_exactly(RelativePath path) const;
  Result<DirectoryListing> read_directory(RelativePath path) const;
  // The directories' listings, read by one job that starts now.
  DirectoryListings start_reading_directories(const std::vector<RelativePath>& paths) const;
  Result<vorn_storage::content::ContentSource> content_source(RelativePath path) const;

  // --- changing (nothing happens in a dry run) ---
  Result<void> create_dir_all(RelativePath path);
  Result<void> write_file(RelativePath path, vorn_io::buffer::Bytes contents);
  Result<void> copy_file(RelativePath from, RelativePath to);
  Result<std::pair<vorn_base::types::Fragment, std::optional<FileInfo>>> set_file_to_immutable_store_contents(
      SharedContext context, RelativePath path, vorn_base::types::Address address);
  // The node's content with its executable bit; the written file's status. A
  // dry run reports a File of the node's size and bit with mtime 0. `known`:
  // what the file at the path holds, so only what differs is read.
  Result<FileInfo> write_node(SharedContext context, RelativePath path, const node::Node& node,
                              std::optional<vorn_storage::read::KnownContent> known = std::nullopt);
  Result<void> make_executable(RelativePath path, bool executable);
  Result<void> rename(RelativePath from, RelativePath to);
  Result<void> remove(RelativePath path);
  Result<void> remove_empty_directory(RelativePath path);
  Result<void> remove_recursive(RelativePath path);

  // --- the operation itself ---
  // Kept for the change layer unless this is a dry run.
  void record_modified_time(const repository::context::RepositoryContext& context, const RelativePath& path,
                            uint64_t mtime);
  // Read once per operation; 0 in a dry run or when it cannot be read.
  boost::asio::awaitable<uint64_t> clock_floor(SharedContext context);
  // Exactly once; the second call fails.
  Result<void> finalize();

  bool dry_run() const noexcept { return dry_run_; }
  bool holds_whole_revisions() const noexcept { return holds_whole_revisions_; }
  // Whether the provider tracks changes to the tree itself, so staging can
  // ask its diff instead of scanning: neither provider of this build does.
  bool provider_diff() const noexcept { return false; }
  bool modified() const noexcept { return modified_.load(std::memory_order_relaxed); }
  const std::shared_ptr<state::RecordedModifiedTimes>& recorded_modified_times() const noexcept {
    return recorded_modified_times_;
  }
  // The operating-system operation, for the name lookups of the path layer.
  const std::shared_ptr<const os::OsOperation>& os_operation() const noexcept { return operation_.os; }

 private:
  // The common rule of every change: none in a dry run, else the mark first.
  bool begin_change() noexcept;

  // Constant after construction.
  const StaticDispatchInstanceOperation operation_;
  const bool holds_whole_revisions_;
  const bool dry_run_;
  const std::shared_ptr<state::RecordedModifiedTimes> recorded_modified_times_;

  std::atomic<bool> finalized_{false};
  std::atomic<bool> modified_{false};

  // The clock floor: written once by the holder of the permit, read after.
  platform::async::Semaphore clock_floor_permit_{1};
  std::atomic<bool> clock_floor_set_{false};
  uint64_t clock_floor_ = 0;  // valid once clock_floor_set_ is true
};

// The operation of the context's provider.
boost::asio::awaitable<std::expected<SharedOperation, FsError>> begin_operation_of(const SharedContext& context);

// The frame of a command's work on the tree: begin, run the body, finalize
// whether the body succeeded or not. The body's error wins over a finalize
// error; `E` is the caller's error set.
template <class T, class E, class Body>
boost::asio::awaitable<std::expected<T, E>> with_operation(SharedContext context, Body body) {
  auto begun = co_await begin_operation_of(context);
  if (!begun) {
    co_return std::unexpected(
        vorn_error_set::ext::forward_error_any<E>(std::move(begun).error(), "Failed to start filesystem operation"));
  }
  SharedOperation op = std::move(*begun);
  auto running = body(op);
  std::expected<T, E> result = co_await std::move(running);
  auto finalized = co_await op->finalize();
  if (!result) co_return result;
  if (!finalized) {
    co_return std::unexpected(vorn_error_set::ext::forward_error_any<E>(std::move(finalized).error(),
                                                                        "Failed to finish filesystem operation"));
  }
  co_return result;
}

}  // namespace vorn_revision::fs::filesystem_provider
