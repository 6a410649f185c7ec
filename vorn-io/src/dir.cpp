/*
 * Lists directories in bounded chunks through jobs on the system call pool. Opening a directory
 * reads its first chunk in the same job; later chunks are fetched when DirStream runs out of
 * buffered entries. The Reader travels by value into each job and comes back with the chunk, so
 * the directory handle has one owner at a time and closes with it. Calls on one stream must follow
 * each other, since a refill takes the reader out of the stream.
 */
#include "vorn-io/src/dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "vorn-io/src/psync.h"

namespace vorn_io::dir {

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (dir_) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Reader::~Reader() {
  if (dir_) ::closedir(dir_);
}

Chunk read_std_chunk(Reader reader) {
  Chunk chunk;
  chunk.entries.reserve(kChunkEntries);
  const int dfd = ::dirfd(reader.handle());
  bool ended = false;
  while (chunk.entries.size() < kChunkEntries) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // only a cleared errno tells them apart.
    errno = 0;
    dirent* e = ::readdir(reader.handle());
    if (e == nullptr) {
      if (errno != 0) chunk.entries.emplace_back(std::unexpected(IoError::last_os_error()));
      ended = true;  // an error ends the listing too
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    DirEntry entry;
    entry.name = e->d_name;
    struct ::stat own {};
    if (psync::sys().fstatat(dfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(own.st_mode)) {
        entry.is_symlink = true;
        // A failed lookup of the target leaves stat empty and sets no stat_error, which is kept
        // for the entry's own status.
        if (auto target = psync::std_stat(reader.path() / entry.name)) entry.stat = *target;
      } else {
        entry.stat = stat::Stat::from(own);
      }
    } else {
      entry.stat_error = IoError::last_os_error();
    }
    chunk.entries.emplace_back(std::move(entry));
  }
  // A directory with exactly 256 entries fills the chunk before the end is seen, so its reader
  // comes back and the next chunk is empty.
  if (!ended) chunk.reader.emplace(std::move(reader));
  return chunk;
}

Opened open_std(const std::filesystem::path& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::unexpected(IoError::last_os_error());
  Chunk first = read_std_chunk(Reader(d, path));
  return DirStream(std::move(first.reader), std::move(first.entries));
}

pool::SyscallTask<std::vector<Opened>> start_reading(std::vector<std::filesystem::path> paths) {
  return pool::SyscallPool::global().submit([paths = std::move(paths)] {
    std::vector<Opened> out;
    out.reserve(paths.size());
    for (const auto& path : paths) out.push_back(open_std(path));
    return out;
  });
}

boost::asio::awaitable<bool> DirStream::refill() {
  if (taken_ < entries_.size()) co_return true;
  entries_.clear();
  taken_ = 0;
  if (!reader_) co_return false;
  Reader reader = std::move(*reader_);
  // A moved-from optional still counts as engaged, so it has to be reset explicitly.
  reader_.reset();
  auto task =
      pool::SyscallPool::global().submit([r = std::move(reader)]() mutable { return read_std_chunk(std::move(r)); });
  Chunk chunk = co_await std::move(task).wait();
  if (chunk.entries.empty()) co_return false;  // the reader, if any, is released with the chunk
  reader_ = std::move(chunk.reader);
  entries_ = std::move(chunk.entries);
  co_return true;
}

boost::asio::awaitable<std::optional<EntryResult>> DirStream::next() {
  if (taken_ >= entries_.size()) {
    auto refilling = refill();
    if (!co_await std::move(refilling)) co_return std::nullopt;
  }
  co_return std::move(entries_[taken_++]);
}

boost::asio::awaitable<std::vector<EntryResult>> DirStream::next_chunk() {
  if (taken_ >= entries_.size()) {
    auto refilling = refill();
    if (!co_await std::move(refilling)) co_return std::vector<EntryResult>();
  }
  std::vector<EntryResult> out;
  if (taken_ == 0) {
    out = std::move(entries_);
  } else {
    // Moves only what next() has not handed out: with 10 entries and 3 taken, the last 7.
    out.assign(std::make_move_iterator(entries_.begin() + static_cast<ptrdiff_t>(taken_)),
               std::make_move_iterator(entries_.end()));
  }
  entries_.clear();
  taken_ = 0;
  co_return out;
}

}  // namespace vorn_io::dir
