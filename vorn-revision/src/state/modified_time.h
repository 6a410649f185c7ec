// Modification-time records of working files and the clock floor that keeps
// them honest. A record may only be taken for a time strictly below the
// floor: the floor is the time the filesystem gives a file written now, so a
// later write to a recorded file always shows a different time.
//
//   uint64_t floor = co_await read_clock_floor(context);   // 0: record nothing
//   times.record(context, path, mtime);                     // kept when mtime < limit
//
// The batch is filled by all tasks of one filesystem operation; its queue is
// guarded by its own mutex, held only to push or take.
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
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::repository::context {
class RepositoryContext;
}

namespace vorn_revision::state {

using vorn_base::types::Hash;

// The key of a file's record: per working copy, case-folded path.
Hash file_modified_time_key(const std::array<uint8_t, 16>& instance_id, const util::path::RelativePath& path);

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

}  // namespace vorn_revision::state
