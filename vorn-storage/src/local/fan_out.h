// The index layout both local stores share: 256 groups under <root>/index,
// each spread over 1, 32, 64, 128 or 256 sorted bucket files, with the level
// files that record how many, and the crash-safe commit of a change of level
// (a fan-out).
//
// A key's group is byte 0 of its hash, its bucket byte 1 cut down to the
// group's level. Files of a group directory <root>/index/<gg>:
//
//   index_<bb>        bucket files (two lower-case hex digits)
//   index_<bb>.new    a bucket's next content during a fan-out commit
//   level             the committed level ("LVNO", 1, level, 0 as u32 LE)
//   level.pending     the level of a commit whose renames may not have finished
//   <any of them>.tmp temporary files of atomic writes
//
// A fan-out commit writes the ".new" files, then "level.pending", renames the
// ".new" files over the old ones, writes "level" and removes
// "level.pending". Readers follow only "level" and the final names, so a
// crash at any point leaves either the old or the new level readable, and
// the next flush or open rolls a started commit forward.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/local/store_lock.h"

namespace vorn_storage::local::fan_out {

using store_lock::LockAnchor;
using store_lock::StoreLock;
using vorn_base::io_error::IoError;
using vorn_base::types::Hash;

// One flag per bucket of a group, held as the bits of four words: a store
// asks at the end of every claim whether any bucket of its 256 groups has
// unwritten changes, and that is then four loads per group rather than 256.
// A flag is read and changed one at a time, like an atomic<bool>.
class BucketMarks {
 public:
  class Mark {
   public:
    bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
      return (word_->load(order) & bit_) != 0;
    }
    void store(bool set, std::memory_order order = std::memory_order_seq_cst) const noexcept {
      (void)exchange(set, order);
    }
    // The flag before.
    bool exchange(bool set, std::memory_order order = std::memory_order_seq_cst) const noexcept {
      const uint64_t before = set ? word_->fetch_or(bit_, order) : word_->fetch_and(~bit_, order);
      return (before & bit_) != 0;
    }
    // As an atomic<bool> reads and is assigned.
    operator bool() const noexcept { return load(); }
    const Mark& operator=(bool set) const noexcept {
      store(set);
      return *this;
    }

   private:
    friend class BucketMarks;
    Mark(std::atomic<uint64_t>* word, uint64_t bit) noexcept : word_(word), bit_(bit) {}
    std::atomic<uint64_t>* word_;
    uint64_t bit_;
  };
  // A read-only view of one flag.
  class ConstMark {
   public:
    bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
      return (word_->load(order) & bit_) != 0;
    }
    operator bool() const noexcept { return load(); }

   private:
    friend class BucketMarks;
    ConstMark(const std::atomic<uint64_t>* word, uint64_t bit) noexcept : word_(word), bit_(bit) {}
    const std::atomic<uint64_t>* word_;
    uint64_t bit_;
  };

  static constexpr size_t size() noexcept { return 256; }
  Mark operator[](size_t bucket) noexcept { return Mark(&words_[bucket / 64], uint64_t{1} << (bucket % 64)); }
  ConstMark operator[](size_t bucket) const noexcept {
    return ConstMark(&words_[bucket / 64], uint64_t{1} << (bucket % 64));
  }
  bool any(std::memory_order order = std::memory_order_seq_cst) const noexcept {
    for (const auto& word : words_)
      if (word.load(order) != 0) return true;
    return false;
  }
  void clear(std::memory_order order = std::memory_order_seq_cst) noexcept {
    for (auto& word : words_) word.store(0, order);
  }

 private:
  std::array<std::atomic<uint64_t>, 4> words_{};
};

inline constexpr std::array<uint64_t, 5> kAllowedLevels{1, 32, 64, 128, 256};
inline constexpr uint32_t kLevelMagic = 0x4F4E564C;  // "LVNO"
inline constexpr uint32_t kLevelVersion = 1;
inline constexpr size_t kLevelHeaderSize = 16;
inline constexpr uint32_t kGroupCount = 256;

// --- names and paths -------------------------------------------------------------------------

// Two lower-case hexadecimal digits, high nibble first.
void write_hex_byte(std::string& out, uint8_t value);
std::string hex_byte(uint8_t value);
// Exactly two characters "0"-"9" / "a"-"f"; anything else is no number.
std::optional<uint8_t> parse_hex_byte(std::string_view text) noexcept;
// Eight bytes starting with "index_" (the digits are not checked).
bool is_bucket_file_name(std::string_view name) noexcept;

std::filesystem::path group_dir_path(const std::filesystem::path& index_dir, uint32_t group);
void push_group_dir(std::filesystem::path& path, uint32_t group);
// <root>/index/<gg>
std::filesystem::path root_group_dir(const std::filesystem::path& root, uint32_t group);
std::filesystem::path bucket_path(const std::filesystem::path& group_dir, uint32_t bucket);
std::filesystem::path bucket_new_path(const std::filesystem::path& group_dir, uint32_t bucket);
// ".tmp" appended to the last component.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// --- levels ----------------------------------------------------------------------------------

// The bucket of a key at a level: byte 1 of its hash keeps log2(level) bits.
inline uint32_t bucket_of(uint64_t level, uint8_t hash_byte1) noexcept {
  if (level < 2) return 0;
  uint32_t shift = 0;
  for (uint64_t span = 256 / level; span > 1; span >>= 1) ++shift;
  return static_cast<uint32_t>(hash_byte1) >> shift;
}
inline uint32_t bucket_of_hash(uint64_t level, const Hash& hash) noexcept { return bucket_of(level, hash.bytes[1]); }

// The smallest allowed level that keeps `largest_bucket` entries, spread
// over the new buckets, within `capacity` each (256 at most).
uint64_t level_for(uint64_t level, uint64_t largest_bucket, uint64_t capacity) noexcept;

// The 16 bytes of a level file, as the only segment of an atomic write.
struct LevelHeaderSegment {
  std::array<uint8_t, kLevelHeaderSize> bytes{};
  explicit LevelHeaderSegment(uint64_t level) noexcept;
  std::vector<std::span<const uint8_t>> byte_segments() const { return {std::span<const uint8_t>(bytes)}; }
};

// What a scan finds for one group.
struct GroupLevel {
  enum class Kind : uint8_t { Absent, Unmarked, Marked };
  Kind kind = Kind::Absent;
  uint64_t level = 0;  // Marked only

  static GroupLevel absent() noexcept { return {}; }
  static GroupLevel unmarked() noexcept { return {Kind::Unmarked, 0}; }
  static GroupLevel marked(uint64_t level) noexcept { return {Kind::Marked, level}; }
  bool operator==(const GroupLevel&) const = default;
};

// --- write holds -----------------------------------------------------------------------------

// The group's write anchor: every file write of the group holds it for
// reading, so the store lock sees the group's files in use while any runs.
class WriteAnchor : public store_lock::FilesInUse {
 public:
  WriteAnchor() : WriteAnchor(std::make_shared<std::atomic<uint64_t>>(0)) {}
  // With a count of takers the owner keeps (starting at 0).
  explicit WriteAnchor(const std::shared_ptr<std::atomic<uint64_t>>& count) : FilesInUse(count), takers(*count) {}

  // Held (shared) by each write; held exclusively only to change `anchor`
  // or to wait for the writes in flight. Taken only through the calls
  // below, which count their takers.
  platform::async::RwLock lock;
  // Keeps the directory's lock entry alive while writes may run.
  std::optional<LockAnchor> anchor;
  // Holds of `lock` held or being taken. The store lock asks every group's
  // anchor at each tenure's end, and most groups write nothing in a tenure:
  // a count of 0 answers without taking the lock. It is the busy count the
  // store lock reads.
  std::atomic<uint64_t>& takers;

  // Readers or a writer hold `lock` right now.
  bool in_use() const override;
};
using SharedWriteAnchor = std::shared_ptr<WriteAnchor>;

// A write's read hold of its group's anchor, counted among the anchor's takers.
class WriteShare {
 public:
  WriteShare(SharedWriteAnchor write_anchor, platform::async::ReadGuard guard) noexcept;
  WriteShare(WriteShare&& other) noexcept;
  WriteShare& operator=(WriteShare&&) = delete;
  WriteShare(const WriteShare&) = delete;
  WriteShare& operator=(const WriteShare&) = delete;
  ~WriteShare();

 private:
  SharedWriteAnchor anchor_;
  std::optional<platform::async::ReadGuard> guard_;
};

// A read hold without waiting; none while a writer holds or waits for the
// lock (the write then runs without a hold). Never fails.
std::optional<WriteShare> write_share(const SharedWriteAnchor& write_anchor);
// Waits for `flush_lock`, then for every write already under way; returns
// holding only `flush_lock`.
boost::asio::awaitable<platform::async::MutexGuard> lock_flush(std::shared_ptr<platform::async::Mutex> flush_lock,
                                                               SharedWriteAnchor write_anchor);
// As lock_flush, without waiting when nothing is in flight.
boost::asio::awaitable<platform::async::MutexGuard> await_bucket_write(
    std::shared_ptr<platform::async::Mutex> flush_lock, SharedWriteAnchor write_anchor);
// Registers the anchor with the store lock and keeps the returned entry in
// it, if it can be changed right now (otherwise the old entry stays).
void anchor_writes(const SharedWriteAnchor& write_anchor, StoreLock& store_lock);

// --- level files -----------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, IoError>> write_level_header_file(std::filesystem::path path, uint64_t level,
                                                                             SharedWriteAnchor write_anchor,
                                                                             bool durable);
// The level that a level header file's bytes record.
std::expected<uint64_t, IoError> parse_level_header(std::span<const uint8_t> bytes);
// None when the file does not exist.
boost::asio::awaitable<std::expected<std::optional<uint64_t>, IoError>> read_level_header_file(
    std::filesystem::path path);
boost::asio::awaitable<std::expected<void, IoError>> write_level_marker(std::filesystem::path group_dir, uint64_t level,
                                                                        SharedWriteAnchor write_anchor, bool durable);
boost::asio::awaitable<std::expected<void, IoError>> write_level_pending(std::filesystem::path group_dir,
                                                                         uint64_t level, SharedWriteAnchor write_anchor,
                                                                         bool durable);
// A missing file is success.
boost::asio::awaitable<std::expected<void, IoError>> delete_level_pending(std::filesystem::path group_dir);

// --- scans -----------------------------------------------------------------------------------

// Which of the first `count` groups have a directory; none when the index
// directory could not be listed (the caller then probes every group).
boost::asio::awaitable<std::optional<std::vector<bool>>> existing_group_dirs(std::filesystem::path index_dir,
                                                                             uint32_t count);
boost::asio::awaitable<std::expected<GroupLevel, IoError>> read_group_level(std::filesystem::path group_dir);

// A group's folder as one listing shows it, with the marker read right after
// the listing when it shows one and no pending level change.
struct GroupFolder {
  uint32_t group = 0;
  std::filesystem::path dir;
  // Every name in the folder; none when there is no folder.
  std::expected<std::optional<std::vector<std::string>>, IoError> names;
  std::optional<std::expected<vorn_base::types::bytes::Bytes, IoError>> marker;
};
// The level the folder gives, as read_group_level would; none when a pending
// level change must be recovered first (recover_level_transition), or the
// marker went away after the listing: read_group_level then answers.
std::expected<std::optional<GroupLevel>, IoError> level_of(const GroupFolder& folder);
// The groups' folders, listed and their markers read one after another in
// one pool job: every open of a store reads all of them, and a hand-off to
// the pool per file cost more than the system calls.
boost::asio::awaitable<std::vector<GroupFolder>> read_group_folders(
    std::vector<std::pair<uint32_t, std::filesystem::path>> groups);
// How many groups one job of read_group_folders reads.
inline constexpr uint32_t kGroupsPerFolderRead = 16;

// --- commit steps ----------------------------------------------------------------------------
// The level fields belong to the caller's group record and are changed only
// under the group's flush lock (or while the store opens); the pointers must
// stay valid until the step completes.

// Writes the marker of a group that has none yet (below level 256).
boost::asio::awaitable<std::expected<void, IoError>> commit_if_initial_level(std::filesystem::path root, uint32_t group,
                                                                             SharedWriteAnchor write_anchor,
                                                                             uint64_t* committed_level,
                                                                             uint64_t* pending_level, uint64_t level,
                                                                             bool durable);
// Finishes a commit found on disk: the level it recovered, or none.
boost::asio::awaitable<std::expected<std::optional<uint64_t>, IoError>> recover_level_transition(
    std::filesystem::path group_dir, SharedWriteAnchor write_anchor, bool durable);
// Finishes a commit of this process that failed after its pending marker.
boost::asio::awaitable<std::expected<void, IoError>> roll_pending_commit_forward(
    std::filesystem::path root, uint32_t group, uint64_t* committed_level, uint64_t* pending_level,
    SharedWriteAnchor write_anchor, bool durable);
// Removes ".new" files not in `written` and temporary files of the layout.
boost::asio::awaitable<std::expected<void, IoError>> remove_stale_files(std::filesystem::path group_dir,
                                                                        std::vector<uint32_t> written);

// The buckets a fan-out commit has written as ".new" files. Dropped before
// it finished, it marks them dirty again so the next flush rewrites them.
class UnfinishedCommit {
 public:
  explicit UnfinishedCommit(BucketMarks& dirty) noexcept : dirty_(&dirty) {}
  UnfinishedCommit(const UnfinishedCommit&) = delete;
  UnfinishedCommit& operator=(const UnfinishedCommit&) = delete;
  ~UnfinishedCommit();

  void add(uint32_t bucket) { written_.push_back(bucket); }
  const std::vector<uint32_t>& written() const noexcept { return written_; }
  bool empty() const noexcept { return written_.empty(); }
  // The commit is done: nothing is marked again.
  void finish() noexcept { written_.clear(); }

 private:
  BucketMarks* dirty_;
  std::vector<uint32_t> written_;
};

// The steps of a fan-out commit, in order; a failure names its step.
enum class CommitStep : uint8_t {
  CreateGroupDir,
  WriteBuckets,
  EmptyGroupMarker,
  RemoveStaleFiles,
  WritePending,
  Renames,
  WriteLevelMarker,
  DeletePending,
};
std::string_view commit_step_name(CommitStep step) noexcept;
// The context both stores give a failed step's error; only the bucket
// writing step is worded by the store itself.
std::string_view commit_failure_text(CommitStep step, std::string_view write_buckets_text) noexcept;

struct CommitFailure {
  CommitStep step;
  // None for WriteBuckets: the bucket writer keeps its own errors.
  std::optional<IoError> error;
};

struct FanOutCommit {
  std::filesystem::path root;
  uint32_t group = 0;
  uint64_t level = 0;  // the group's level in memory, to be committed
  SharedWriteAnchor write_anchor;
  bool durable = false;
  uint64_t* committed_level = nullptr;
  uint64_t* pending_level = nullptr;
  BucketMarks* dirty = nullptr;
};

// Whether bucket b has changes to write (besides the buckets below the
// committed level, which are always rewritten).
using BucketNeedsWrite = std::function<bool(uint32_t bucket)>;
// Writes bucket b's content to `path` (atomically, through
// temporary_path(path)), clearing its dirty flags first and setting them
// again on failure; false on failure.
using WriteNewBucket = std::function<boost::asio::awaitable<bool>(uint32_t bucket, std::filesystem::path path)>;

// Brings the disk from the committed level to `level` (the caller has
// rolled any earlier commit forward and redistributed the entries, and holds
// the flush lock and a write share). On failure the files are in a state
// readers and recovery understand, the written buckets are dirty again, and
// a set pending level makes the next flush or open finish the commit.
boost::asio::awaitable<std::expected<void, CommitFailure>> commit_fan_out(FanOutCommit commit,
                                                                          BucketNeedsWrite needs_write,
                                                                          WriteNewBucket write_bucket);

// Wraps a group flush: once it has produced its result, lets the store lock
// end its tenure if nothing else needs it.
template <class T>
boost::asio::awaitable<T> releasing_once_done(boost::asio::awaitable<T> flush, std::shared_ptr<StoreLock> lock) {
  struct Release {
    std::shared_ptr<StoreLock> lock;
    ~Release() {
      if (lock) lock->release_if_clean();
    }
  } release{std::move(lock)};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(flush);
  } else {
    T result = co_await std::move(flush);
    co_return result;
  }
}

// --- bucket for a write ----------------------------------------------------------------------

// The bucket of `hash` with its write lock held, at the group's level as it
// is once the lock is held: a fan-out that ran while this waited changes the
// level, and the lookup starts again. `lock_bucket(b)` gets bucket b (making
// it on first use) and waits for its write lock.
template <class LockBucket>
auto bucket_for_write(const std::atomic<uint64_t>* level, Hash hash, LockBucket lock_bucket)
    -> boost::asio::awaitable<std::pair<uint32_t, typename std::invoke_result_t<LockBucket&, uint32_t>::value_type>> {
  for (;;) {
    const uint64_t seen = level->load(std::memory_order_acquire);
    const uint32_t bucket = bucket_of_hash(seen, hash);
    auto wait = lock_bucket(bucket);
    auto guard = co_await std::move(wait);
    if (level->load(std::memory_order_acquire) == seen) co_return std::make_pair(bucket, std::move(guard));
  }
}

// A group type whose store code finds buckets for writes through it.
template <class Group>
concept BucketGroup = requires(std::shared_ptr<Group> group, const Hash& hash) {
  Group::bucket_for_write(group, hash);
};

namespace test_hooks {
// Points of a fan-out commit at which a test may stop the process.
enum class CommitPoint : uint8_t {
  GroupDirCreated,    // before any ".new" file
  BucketWritten,      // after each ".new" file (argument: the bucket)
  StaleFilesRemoved,  // before the pending marker
  PendingWritten,     // before the renames
  Renamed,            // after each rename (argument: the bucket)
  MarkerWritten,      // before the pending marker is removed
  Committed,
};
// Called at every point of every commit while set; null removes it.
void set_commit_hook(std::function<void(CommitPoint point, uint32_t bucket)> hook);
}  // namespace test_hooks

}  // namespace vorn_storage::local::fan_out
