// The pack files of one index group: payloads appended back to back to a few
// large files in <group dir>/pack, named by dense decimal ids from 1, and
// read back by (pack file id, offset, size). A store without a root keeps its
// pack files in memory.
//
//   PackStore packs(group_dir, counters);
//   auto at = co_await packs.store(payload);            // (id, offset)
//   auto bytes = co_await packs.load(at->first, at->second, payload.size());
//   co_await packs.flush_all(true);                      // durable from here on
//
// A numbered file the process cannot open for appends is still a pack of
// the set, so that ids stay dense and every other file is read: one only it
// cannot write (another account's, a read-only mode, a read-only mount) is
// read and takes no appends; a folder, a FIFO, a link to nothing or one it
// cannot even read holds no readable payload. Either way each read, write,
// zeroing or truncation it stops names the file and what is wrong with it,
// and a fresh file takes the appends.
//
// Appends are durable only after a sync of their file. A file whose sync
// failed takes no further appends and fails every later sync until it is
// truncated or the files are loaded afresh. Files that filled up are synced in
// the background ("settled"); the sizes of files not yet settled are what the
// bucket files record, so a reader can tell that a crash cut a file short.
//
// Lock order: the set's lock, then the writeable list's lock, then a file's
// data lock; the pending-records mutex last and never across a wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/types/bytes.h"
#include "vorn-error-set/src/set.h"
#include "vorn-io/src/file.h"
#include "vorn-storage/src/local/store_lock.h"

namespace vorn_storage::maintenance {
class GcCounters;
}

namespace vorn_storage::packstore {

using vorn_base::types::bytes::Bytes;
using vorn_base::types::bytes::BytesMut;

// Pack file failures: only `Internal`, a fixed text or an I/O error with its context.
VORN_ERROR_SET(PackfileError);

template <class T>
using PackResult = boost::asio::awaitable<std::expected<T, PackfileError>>;

// A file at or above this size takes no further appends (every offset fits 32 bits).
inline constexpr uint64_t PACKFILE_FULL_SIZE = 3221225472;
// Memory pack files grow by at least this much.
inline constexpr size_t MEMORY_PACKFILE_GROWTH = 4194304;

// How many pack sets of this process keep their files open at once under an
// open-file limit of `soft`: a quarter of it, from 8 up to 1,024. Past it, the
// sets opened longest ago that nothing uses close their files, to be opened
// again when next needed, so a low limit leaves room for everything else.
size_t open_pack_set_bound(uint64_t soft) noexcept;
// The pack sets of this process that keep files open now.
size_t open_pack_sets() noexcept;

// Why the pack file at `path` cannot be opened as a load opens pack files,
// for reading and appends, in the words a refused read or write of it gives
// ("Packstore file <path> is a FIFO, not a file"); none when it can be or is
// missing. It is opened and closed again, never made, never waited on.
// Blocking: not for a runtime's threads.
std::optional<std::string> pack_file_refusal(const std::filesystem::path& path);

// A file size as the 32-bit value recorded elsewhere.
constexpr uint32_t clamp_size(uint64_t size) noexcept {
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

// The size of a pack file not yet settled, as bucket files record it. Raw
// form: 8 bytes, {id, size}, little-endian.
struct PackfileSize {
  uint32_t packfile = 0;
  uint32_t size = 0;
  bool operator==(const PackfileSize&) const = default;
};
static_assert(sizeof(PackfileSize) == 8);

// How far the process may use a pack file on disk.
enum class PackAccess : uint8_t {
  ReadWrite,  // reads and appends (also every memory pack file)
  ReadOnly,   // a regular file open for reading only
  Unusable,   // no file open: not a regular file, or not readable
};

class PackFile {
 public:
  // Size and opened length from `length`; a file found full counts as settled.
  PackFile(uint32_t id, std::optional<vorn_io::file::IoFile> file, uint64_t length);
  // A file on disk that takes no appends: `refusal` says which file and why.
  // It owes no sync and counts as settled; an unusable one's length is not
  // known, so no recorded size is ever found short of it.
  PackFile(uint32_t id, std::optional<vorn_io::file::IoFile> file, uint64_t length, PackAccess access,
           std::string refusal);
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;

  // Absent for a pack file held in memory.
  std::optional<vorn_io::file::IoFile> file;
  // Guards `buffer` and changes of `size`.
  platform::async::RwLock data;
  BytesMut buffer;             // contents of a memory pack file
  std::atomic<uint64_t> size;  // where the next append goes
  platform::async::Mutex sync_lock;
  const uint32_t id;
  uint32_t opened_length;                // length at opening (clamped); 0 after truncation
  std::atomic<bool> dirty{false};        // appended or zeroed since the last good sync
  std::atomic<bool> settled{false};      // full, and its contents synced
  std::atomic<bool> sync_failed{false};  // refuses every further sync
  const PackAccess access = PackAccess::ReadWrite;
  // "Packstore file <path> is a FIFO, not a file": empty for ReadWrite.
  const std::string refusal;
};

// The open pack files: the file with id n at index n - 1.
struct Packfiles {
  std::vector<std::unique_ptr<PackFile>> files;
  std::optional<local::store_lock::LockAnchor> anchor;
};

// The set's lock with the set; it is "in use" for the store lock while any
// guard is held.
class PackfileSet final : public local::store_lock::FilesInUse {
 public:
  PackfileSet() : PackfileSet(std::make_shared<std::atomic<uint64_t>>(0)) {}
  // With a busy count the owner keeps (starting at 0).
  explicit PackfileSet(const std::shared_ptr<std::atomic<uint64_t>>& flag) : FilesInUse(flag), holds_files(*flag) {}

  bool in_use() const override;

  platform::async::RwLock lock;
  Packfiles value;  // read under a read guard, changed under the write guard
  // Raised under the write guard before files are added, lowered once they
  // are all dropped. The store lock asks every group's set at each tenure's
  // end; a set that holds nothing is answered without taking its lock, since
  // only an operation under a claim opens files, and a claim keeps the
  // tenure from ending. It is the busy count the store lock reads (0 or 1).
  std::atomic<uint64_t>& holds_files;
};

// A read guard of the set that keeps the set alive; it may be kept across
// waits and moved into a write.
class PackfilesGuard {
 public:
  PackfilesGuard(std::shared_ptr<PackfileSet> set, platform::async::ReadGuard guard) noexcept
      : set_(std::move(set)), guard_(std::move(guard)) {}

  const std::vector<std::unique_ptr<PackFile>>& files() const noexcept { return set_->value.files; }
  // The file of `id`, when the set holds one.
  PackFile* find(uint32_t id) const noexcept;
  const std::shared_ptr<PackfileSet>& set() const noexcept { return set_; }

 private:
  std::shared_ptr<PackfileSet> set_;
  platform::async::ReadGuard guard_;
};

// One positional write of a payload into the file at `index`; it owns its read
// guard of the set, so the set cannot change while the write is in flight.
class PackfileWrite {
 public:
  PackfileWrite(Bytes payload, PackfilesGuard packfiles, size_t index) noexcept
      : payload_(std::move(payload)), packfiles_(std::move(packfiles)), index_(index) {}

  PackFile& packfile() const noexcept { return *packfiles_.files()[index_]; }
  // Every byte of the payload at `offset`, retrying transient failures.
  PackResult<void> write_at(uint64_t offset);

 private:
  Bytes payload_;
  PackfilesGuard packfiles_;
  size_t index_;
};

class PackStore {
 public:
  // `root` is the group directory; the files live in its "pack" directory.
  // Without a root the pack files are held in memory. Nothing is touched on disk.
  // `holds_files`: where the set keeps its busy count (a count of its own
  // when null).
  explicit PackStore(std::optional<std::filesystem::path> root,
                     std::shared_ptr<maintenance::GcCounters> counters = nullptr,
                     std::shared_ptr<std::atomic<uint64_t>> holds_files = nullptr);
  PackStore(const PackStore&) = delete;
  PackStore& operator=(const PackStore&) = delete;
  ~PackStore();

  // The pack directory; none for a memory-only store.
  const std::optional<std::filesystem::path>& root() const noexcept { return root_; }
  // Sizes found by the last load.
  uint64_t loaded_size() const noexcept { return loaded_size_.load(std::memory_order_relaxed); }

  // --- loading and appends ---------------------------------------------------------
  PackResult<PackfilesGuard> loaded_packfiles();
  PackResult<PackfilesGuard> loaded_packfiles_owned();
  // Loads the pack files when none are open, then fills the writeable list.
  PackResult<void> resume();
  // Appends the payload; (pack file id, offset).
  PackResult<std::pair<uint32_t, uint32_t>> store(Bytes payload);
  PackResult<Bytes> load(uint32_t id, uint32_t offset, uint32_t size);
  // Whether pack file `id` reaches past the `size` bytes at `offset`: false
  // for a file that is gone or was cut short since its entries were written,
  // or that holds nothing the store can read.
  PackResult<bool> holds(uint32_t id, uint32_t offset, uint32_t size);
  // What is wrong with pack file `id` when it holds nothing the store can
  // read (PackAccess::Unusable), or, with `writing`, when it takes no writes
  // either way (ReadOnly too); none otherwise.
  PackResult<std::optional<std::string>> refusal(uint32_t id, bool writing = false);
  // Reads into `destination`, which must stay valid until the call completes.
  PackResult<void> load_into(uint32_t id, uint32_t offset, uint32_t size, std::span<uint8_t> destination);
  PackResult<uint64_t> total_size();
  PackResult<std::vector<uint64_t>> sizes();
  // Takes the file out of the writeable list (syncing it in the background) and refills the list.
  boost::asio::awaitable<void> mark_full(uint32_t id);
  PackResult<void> refill();
  // Ids that take appends now, in ascending order.
  boost::asio::awaitable<std::vector<uint32_t>> writeable_ids();

  // --- durability -------------------------------------------------------------------
  static PackResult<void> sync_packfile(PackFile& file);
  // With the flag: syncs the file, and stops writes to it when that fails.
  PackResult<void> flush(uint32_t id, bool flag);
  // Syncs every open file; with the flag, files released with a sync debt are loaded first.
  PackResult<void> flush_all(bool flag);
  // Marks each file full, then hands the error back.
  boost::asio::awaitable<PackfileError> stop_writes_after_failed_sync(std::vector<uint32_t> ids, PackfileError error);
  // Background sync of a file that left the writeable list.
  static void settle(std::shared_ptr<PackfileSet> set, uint32_t id);
  // Records of the files not yet settled, written into `room`: (complete, count written).
  boost::asio::awaitable<std::pair<bool, size_t>> unsettled_sizes(std::span<PackfileSize> room);
  // Whether some file is now shorter than its record says.
  PackResult<bool> short_of(std::span<const PackfileSize> records);
  PackResult<std::vector<uint32_t>> opened_lengths();
  // Closes every file unless the set or the writeable list is in use; files
  // still owing a sync are remembered. Never waits. False when something was
  // in use and the files stay open.
  bool release_files();
  // Drops every open file and record.
  boost::asio::awaitable<void> forget();
  // Registers the set with the store lock, so the lock sees its use.
  boost::asio::awaitable<void> anchor(std::shared_ptr<local::store_lock::StoreLock> lock);

  // --- compaction support -------------------------------------------------------------
  PackResult<std::vector<uint64_t>> stop_writes(std::vector<uint32_t> ids);
  PackResult<void> restart_writes(std::vector<uint32_t> ids);
  PackResult<void> truncate(uint32_t id);
  // Zeroes one payload's bytes and syncs the file.
  PackResult<void> obliterate(uint32_t id, uint32_t offset, uint32_t size);

  // Records of released files still owing a sync (a copy).
  std::vector<PackfileSize> pending_records() const;

 private:
  friend class OpenPackSets;
  struct Held;
  // `release_files`; `for_bound` when the keeper of the process's list of
  // open sets asks, which lists it itself and leaves a set whose writes are
  // stopped open.
  bool release_files_unlisted(bool for_bound);
  PackResult<void> load_packfiles(Packfiles& set, std::vector<uint32_t>& writeable);
  PackResult<void> fill_writeable(Packfiles& set, std::vector<uint32_t>& writeable);
  boost::asio::awaitable<void> discard_empty_tail(Packfiles& set, std::vector<uint32_t>& writeable);
  PackResult<void> empty_packfile(PackFile& file);
  PackResult<std::unique_ptr<PackFile>> open_packfile(uint32_t id);
  // Whether every file not full takes appends, both locks held: a set whose
  // writes were stopped keeps its files until they restart, as a fresh load
  // would take appends into them again.
  bool appends_unstopped() const;
  boost::asio::awaitable<Held> lock_both();

  std::optional<std::filesystem::path> root_;
  std::shared_ptr<PackfileSet> packfiles_;
  size_t writeable_count_ = 1;
  platform::async::RwLock writeable_lock_;
  std::vector<uint32_t> writeable_;  // under writeable_lock_
  std::shared_ptr<maintenance::GcCounters> gc_counters_;
  std::atomic<uint64_t> loaded_size_{0};
  mutable std::mutex pending_mutex_;
  boost::container::small_vector<PackfileSize, 2> pending_sizes_;
};

}  // namespace vorn_storage::packstore
