// Modification-time records of working files and the clock floor that keeps
// them honest. A record may only be taken for a time strictly below the
// floor: the floor is the time the filesystem gives a file written now, so a
// later write to a recorded file always shows a different time.
//
//   uint64_t floor = co_await read_clock_floor(context);   // 0: record nothing
//   times.record(context, path, mtime);                     // kept when mtime < limit
//   co_await times.store(context);                          // "file-mtime" records, then settle
//
// The batch is filled by all tasks of one filesystem operation; its queue is
// guarded by its own mutex, held only to push or take.
//
// A working file is compared with its node cheapest first: size, then the
// record (equal to the file's time: unchanged), then content. A record is
// only written for a time below the clock floor, which was stamped before
// the content was read, so a later write always shows another time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/util/path.h"
#include "vorn-storage/src/write.h"

namespace vorn_revision::repository::context {
class RepositoryContext;
}

namespace vorn_revision::state {

using vorn_base::types::Hash;

// The key of a file's record: per working copy, case-folded path.
Hash file_modified_time_key(const std::array<uint8_t, 16>& instance_id, const util::path::RelativePath& path);
// The record of the path, 0 when there is none or it cannot be read.
boost::asio::awaitable<uint64_t> file_modified_time(const repository::context::RepositoryContext& context,
                                                    const util::path::RelativePath& path);
// Writes one record: the time little-endian, then 24 zero bytes; key type 0.
// Needs the write token; the outcome is ignored (records only save work).
boost::asio::awaitable<void> file_modified_time_store(const repository::context::RepositoryContext& context,
                                                      const util::path::RelativePath& path, uint64_t time);

class RecordedModifiedTimes {
 public:
  struct Entry {
    Hash key;
    uint64_t time = 0;
    bool operator==(const Entry&) const = default;
  };

  // Accepts only times strictly below `limit`; the default has no limit.
  explicit RecordedModifiedTimes(uint64_t limit = std::numeric_limits<uint64_t>::max()) : limit_(limit) {}

  uint64_t limit() const noexcept { return limit_; }
  void record(const repository::context::RepositoryContext& context, const util::path::RelativePath& path,
              uint64_t time);
  void push(Entry entry);
  std::vector<Entry> take();
  void discard() { (void)take(); }
  // Writes every queued record (one task per first key byte) unless this is a
  // dry run or the context holds no write token. A batch without a limit then
  // waits, at most 10 ms, until the probe file stamps later than every time
  // written, and removes the probe. Never fails.
  boost::asio::awaitable<void> store(std::shared_ptr<const repository::context::RepositoryContext> context);

 private:
  const uint64_t limit_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// "mtime-probe" in the dot directory; none without one.
std::optional<std::filesystem::path> modified_time_probe_path(const repository::context::RepositoryContext& context);
// Writes the byte 0x00 to the file and reads its time back; none on failure.
boost::asio::awaitable<std::optional<uint64_t>> stamp_probe(std::filesystem::path path);
// 0 in a dry run, without a dot directory, or when the probe fails; the probe
// file is removed again.
boost::asio::awaitable<uint64_t> read_clock_floor(const repository::context::RepositoryContext& context);

// --- comparing a working file with its node ---

enum class FileModification : uint8_t {
  UnchangedByTime = 0,
  UnchangedByContent = 1,
  Inconclusive = 2,  // counts as not modified
  SizeChanged = 3,
  ContentChanged = 4,
};
enum class ModificationAnswer : uint8_t { Size = 0, ModifiedTime = 1, Content = 2 };
ModificationAnswer answered_by(FileModification answer) noexcept;
constexpr bool is_modified(FileModification answer) noexcept {
  return answer == FileModification::SizeChanged || answer == FileModification::ContentChanged;
}

using SharedRepository = std::shared_ptr<const repository::context::RepositoryContext>;
template <class T>
using CompareResult = boost::asio::awaitable<std::expected<T, errors::StateErrors>>;

// Size, then (unless `ignore_records`) the record, then content.
CompareResult<FileModification> file_modification(uint64_t time, uint64_t size, SharedRepository context,
                                                  const node::Node& node, const util::path::RelativePath& path,
                                                  const fs::filesystem_provider::SharedOperation& operation,
                                                  std::shared_ptr<vorn_storage::write::ContentHashes> hashes,
                                                  bool ignore_records);
// The content test alone; the clock floor is stamped before any byte is read.
CompareResult<fs::filesystem_provider::NodeComparison> file_matches_node(
    uint64_t size, const node::Node& node, const util::path::RelativePath& path,
    std::shared_ptr<vorn_storage::write::ContentHashes> hashes,
    const fs::filesystem_provider::SharedOperation& operation, SharedRepository context);
// `file_modification`; after a content match with `consult_records` the
// record is refreshed when the time lies below the clock floor.
CompareResult<FileModification> file_modified_against_node(uint64_t time, uint64_t size, SharedRepository context,
                                                           const node::Node& node, const util::path::RelativePath& path,
                                                           const fs::filesystem_provider::SharedOperation& operation,
                                                           std::shared_ptr<vorn_storage::write::ContentHashes> hashes,
                                                           bool consult_records);

}  // namespace vorn_revision::state
