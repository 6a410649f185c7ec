// Lets a caller follow the bytes of a file the store writes whole as they
// land, instead of reading the file once it is written: a restore hashes
// the scene it takes out while the store is still writing it. A watch names
// the file's final path; the store tells its watcher of the open file it
// writes there (often under a temporary name renamed over the path at the
// end), of each growth of the part of it that is written from its first byte
// on, and of the end of the write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace vorn_storage::write_watch {

class Watcher {
 public:
  virtual ~Watcher() = default;
  // The store starts writing the file's `total` bytes into `fd`; a second
  // call means the file is being written again from nothing. `fd` is the
  // store's and is closed once the write ends: a watcher that reads it later
  // duplicates it here.
  virtual void started(int fd, std::uint64_t total) noexcept = 0;
  // Every byte of the file below `prefix` is written.
  virtual void written(std::uint64_t prefix) noexcept = 0;
  // The write ended: with every byte in place when `complete`, else it failed.
  virtual void ended(bool complete) noexcept = 0;
};

// Names the file written at `path` to `watcher` while it lives.
class Watch {
 public:
  Watch(const std::filesystem::path& path, std::shared_ptr<Watcher> watcher);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// The watcher of the file the store writes whole at `path`; none when no
// watch names it.
std::shared_ptr<Watcher> watcher_of(const std::filesystem::path& path);

// The written stretches of one pass of a write, which land in any order:
// the watcher hears of the prefix each time it grows.
class Prefix {
 public:
  explicit Prefix(std::shared_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {}
  // [start, end) is written.
  void add(std::uint64_t start, std::uint64_t end);

 private:
  std::shared_ptr<Watcher> watcher_;
  std::mutex lock_;
  std::map<std::uint64_t, std::uint64_t> ahead_;  // start -> end, beyond the prefix
  std::uint64_t prefix_ = 0;
};

}  // namespace vorn_storage::write_watch
