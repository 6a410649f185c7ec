// Directory listings in chunks of at most 256 entries, so one listing never
// holds a pool thread or memory for long; the first chunk rides on the job
// that opens the directory. A caller that wants the whole folder takes it
// chunk by chunk (`next_chunk`), one wait per chunk rather than one per entry.
// A walk that wants several directories starts them in one job
// (`start_reading`) and takes them later, one pool round trip for all.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/io_error.h"
#include "vorn-io/src/pool.h"
#include "vorn-io/src/stat.h"

namespace vorn_io::dir {

using vorn_base::io_error::IoError;

inline constexpr size_t kChunkEntries = 256;

struct DirEntry {
  std::string name;                // never "." or ".."
  std::optional<stat::Stat> stat;  // a link's target; absent when unreadable (a dangling link)
  bool is_symlink = false;
  // Why the entry's own status (not a link target's) could not be read.
  std::optional<IoError> stat_error;
};

using EntryResult = std::expected<DirEntry, IoError>;

// An open platform directory handle and the directory's path.
class Reader {
 public:
  Reader(DIR* dir, std::filesystem::path path) noexcept : dir_(dir), path_(std::move(path)) {}
  Reader(Reader&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  DIR* handle() const noexcept { return dir_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  DIR* dir_;
  std::filesystem::path path_;
};

struct Chunk {
  std::optional<Reader> reader;  // none once the end was seen
  std::vector<EntryResult> entries;
};

// Up to 256 entries from the reader; the reader comes back unless the end
// (or an error, which ends the listing) was met.
Chunk read_std_chunk(Reader reader);

class DirStream {
 public:
  DirStream(std::optional<Reader> reader, std::vector<EntryResult> entries)
      : reader_(std::move(reader)), entries_(std::move(entries)) {}
  DirStream(DirStream&&) noexcept = default;
  DirStream& operator=(DirStream&&) noexcept = default;

  // The next entry (or the error in its place); none at the end. A buffered
  // entry costs nothing, an empty buffer one job.
  boost::asio::awaitable<std::optional<EntryResult>> next();
  // The entries not taken yet of the buffered chunk, else the next chunk (one
  // job); empty only at the end. Mixes with next(): both take in order.
  boost::asio::awaitable<std::vector<EntryResult>> next_chunk();

 private:
  // Refills an empty buffer with the next chunk; false at the end.
  boost::asio::awaitable<bool> refill();

  std::optional<Reader> reader_;
  std::vector<EntryResult> entries_;
  size_t taken_ = 0;  // entries_ before this index were handed out
};

using Opened = std::expected<DirStream, IoError>;

// Opens the directory and reads its first chunk on the calling thread (the
// body of a pool job).
Opened open_std(const std::filesystem::path& path);

// One job that opens the directories one after another, as many listings as
// paths and in their order; it starts now and runs to its end even when
// nobody waits for it.
pool::SyscallTask<std::vector<Opened>> start_reading(std::vector<std::filesystem::path> paths);

}  // namespace vorn_io::dir
