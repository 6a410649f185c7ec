// The local immutable store: a content-addressed store of fragment payloads
// under <storage root>/immutable, indexed in 256 groups of bucket files (the
// group is the hash's first byte), each group with its own pack files.
//
//   auto opened = co_await LocalImmutableStore::create_claimed(root, options, false);
//   auto store = opened->first;                      // the opening claim is opened->second
//   co_await store->put(store, partition, address, header, payload, false);
//   auto got = co_await store->get(store, partition, address);
//   co_await store->flush(store, true);
//
// Several processes may share a root: every operation claims the directory's
// store lock, and a claim that finds the epoch moved by another process
// reloads the cached index (`refresh`) before it goes on. Changes are made in
// memory, the bucket marked, and written by a delayed group flush or an
// explicit `flush`. A store opened without a root lives in memory only.
//
// Lock order: store claim, then a group's payload gate (a hold never waits)
// or flush lock, then one bucket's lock.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/join_set.h"
#include "platform/async/sync.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/local/immutable_store/entry.h"
#include "vorn-storage/src/local/immutable_store/error.h"
#include "vorn-storage/src/local/immutable_store/group.h"
#include "vorn-storage/src/local/immutable_store/info.h"
#include "vorn-storage/src/local/immutable_store/instruments.h"
#include "vorn-storage/src/local/immutable_store/lookup.h"
#include "vorn-storage/src/local/immutable_store/payload_gate.h"
#include "vorn-storage/src/local/store_lock.h"
#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::local::immutable_store {

using payload_gate::PayloadGate;
using store_lock::Claim;
using store_lock::StoreGuard;
using store_lock::StoreLock;
using vorn_base::types::Bytes;
using vorn_storage::immutable_store::ImmutableStore;
using vorn_storage::immutable_store::StoreError;
using vorn_storage::store_types::StoreGetData;
using vorn_storage::store_types::StoreMatchResult;

template <class T>
using LocalResult = boost::asio::awaitable<std::expected<T, LocalImmutableStoreError>>;
template <class T>
using StoreResult = vorn_storage::immutable_store::StoreResult<T>;

struct ImmutableStoreOptions {
  uint64_t flush_delay_secs = 5;
  uint64_t eviction_percent = 70;    // kept in 1..=99
  uint64_t compaction_percent = 70;  // kept in 1..=99
  uint64_t compaction_step_groups = 8;
  uint64_t initial_level = 1;        // buckets of a group that has no directory yet
  uint64_t fan_out_capacity = 1000;  // entries a bucket may reach before its group fans out
  bool evict_copies_only = true;
  bool all_copies = false;  // every entry counts as copied
  bool isolates_partitions = false;
  bool flush_copies = false;  // changes to copied entries also schedule a delayed flush
  bool verify_write = false;  // read every stored payload back and check its hash
  bool track_access = true;   // reads stamp last_access
  bool retain = false;        // handed to the store lock
};

// The opening's adjustments: percentages outside 1..=99 become 70, and
// VORN_IMMUTABLE_STORE_VERIFY_WRITE ("1", or "true" in any case) switches
// verification on when the option is off.
ImmutableStoreOptions adjusted_options(ImmutableStoreOptions options);

// The current time for last-access stamps: whole seconds since the Unix
// epoch, 0 before it. Tests move it with `set_last_access_clock`.
using LastAccessClock = uint64_t (*)();
uint64_t last_access_now();
// Replaces the clock; null restores the system clock.
void set_last_access_clock(LastAccessClock clock) noexcept;

// The outcome of a claim that does not wait.
struct TryHold {
  enum class Kind { Held, Unlocked, Busy };
  Kind kind = Kind::Unlocked;
  std::optional<StoreGuard> guard;  // Held
};

// Per group: (current level, marker level); one bucket format version for all.
// Per group also the buckets whose file lies set aside as corrupt.
struct Survey {
  std::array<std::pair<uint64_t, uint64_t>, 256> levels{};
  uint32_t version = 5;
  std::array<std::bitset<256>, 256> set_aside{};
};

// One entry that answered a fragment verification.
struct ImmutableStoreVerifyMatch {
  uint64_t position = 0;  // in the bucket's index
  uint32_t entry = 0;     // the index value
  Address address;
  Partition partition;
  ImmutableData data;
};

// What a fragment verification found.
struct ImmutableStoreVerifyResult {
  std::filesystem::path bucket_path;
  std::vector<ImmutableStoreVerifyMatch> matches;
  // The last problem found with a payload; none when every payload checked out.
  std::optional<LocalImmutableStoreError> error;
  // The pack file that held the payload of `error`.
  std::optional<std::filesystem::path> damaged_file;
  // The content of a fragment list that checked out, so that a caller
  // walking a content's tree need not load it again.
  std::optional<Bytes> list_content;
  uint64_t group = 0;
  uint64_t bucket = 0;
  uint64_t bucket_entries = 0;
  uint64_t payload_locations = 0;  // distinct ImmutableData among the matches
  bool healed = false;
};

// What one group compaction did: true when the group needs no more work in
// this compaction, false when it stopped early (stop asked, fan-out).
using GroupCompaction = std::expected<bool, StoreError>;

// What `find` answers: zero fields but the group with MatchNone; zero data
// but the tombstone flag for an obliterated entry.
// The context of an obliteration refused before anything changed because
// the payload's pack file takes no writes (it is read-only to this process,
// or no file the store can read): the entry stays as it was, for a later
// call once the file is put right.
inline constexpr std::string_view kUnwritablePackContext = "The payload's pack file cannot be written";

struct FindResult {
  uint32_t group = 0;
  ImmutableData data;
  StoreMatch matched = StoreMatch::MatchNone;
  Partition partition;
  Context context;
};

class LocalImmutableStore final : public ImmutableStore,
                                  public store_lock::LockedStore,
                                  public std::enable_shared_from_this<LocalImmutableStore> {
 public:
  using Shared = std::shared_ptr<LocalImmutableStore>;
  using Opened = std::pair<Shared, std::optional<StoreGuard>>;

  // Opens (creating when needed) the store below `storage_root`; none: in
  // memory. The guard is the opening claim, already a span.
  static LocalResult<Opened> new_claimed(std::optional<std::filesystem::path> storage_root,
                                         ImmutableStoreOptions options);
  // new_claimed with its failure forwarded into StoreError; with `load_index`
  // the whole index is read (a failure of that is dropped). `gc` sets the
  // load counters' thresholds (the options spawn_gc receives).
  static StoreResult<Opened> create_claimed(std::optional<std::filesystem::path> storage_root,
                                            ImmutableStoreOptions options, bool load_index,
                                            maintenance::GcOptions gc = {});

  ~LocalImmutableStore() override;

  // --- ImmutableStore -------------------------------------------------------------------
  const std::type_info& type_id() const noexcept override { return typeid(LocalImmutableStore); }
  bool is_local_store() const noexcept override { return true; }
  StoreResult<std::optional<StoreGuard>> hold_for_command(Handle self) override;
  std::optional<StoreGuard> try_join_claim() override;
  std::shared_ptr<StoreLock> store_lock() const override { return lock_; }
  StoreResult<std::optional<StoreGuard>> hold_for_task(Handle self) override;
  bool isolates_partitions() const noexcept override { return options_.isolates_partitions; }
  StoreResult<StoreGetData> get(Handle self, Partition partition, Address address) override;
  StoreResult<std::pair<Fragment, std::optional<Bytes>>> get_into(Handle self, Partition partition, Address address,
                                                                  std::span<uint8_t> destination) override;
  boost::asio::awaitable<bool> is_available(Handle self, std::chrono::nanoseconds timeout) override;
  StoreResult<void> query(Handle self, Partition partition, std::span<const Address> addresses,
                          std::span<StoreMatchResult> results) override;
  StoreResult<StoreGetData> get_metadata(Handle self, Partition partition, Address address) override;
  StoreResult<void> put(Handle self, Partition partition, Address address, Fragment fragment,
                        std::optional<Bytes> payload, bool force) override;
  StoreResult<void> obliterate(Handle self, Partition partition, Address address,
                               std::shared_ptr<store_types::ObliterationCounts> counts) override;
  StoreResult<void> obliterate_entry(Handle self, Partition partition, Address address,
                                     std::shared_ptr<store_types::ObliterationCounts> counts) override;
  StoreResult<uint64_t> compact_freed(Handle self) override;
  StoreResult<uint64_t> evict(Handle self, uint64_t capacity, bool sync,
                              std::shared_ptr<maintenance::GcEventSink> sink) override;
  StoreResult<std::optional<uint64_t>> compact(Handle self, uint64_t max_size, std::optional<uint64_t> resume_at,
                                               bool flag, std::shared_ptr<maintenance::GcEventSink> sink) override;
  boost::asio::awaitable<void> stop_gc(Handle self, bool keep_stopped) override;
  boost::asio::awaitable<std::optional<uint64_t>> compact_resume_at(Handle self) override;
  StoreResult<void> load_index(Handle self) override;
  size_t max_query_batch() const noexcept override { return 0; }
  StoreResult<void> flush(Handle self, bool sync) override;
  boost::asio::awaitable<std::optional<uint64_t>> fragment_count(Handle self) override;
  StoreResult<void> verify(Handle self, bool heal) override;
  StoreResult<void> copy(Handle self, Partition source_partition, Address source_address, Partition target_partition,
                         Context target_context, bool mark_copied, bool second_flag) override;

  // --- LockedStore ------------------------------------------------------------------------
  bool has_unflushed() const override;
  bool release_files() override;

  // --- claims ---------------------------------------------------------------------------------
  // Always takes the lock (none without one); reloads the store when another
  // process changed it.
  boost::asio::awaitable<std::expected<std::optional<StoreGuard>, StoreError>> claim(bool writing);
  boost::asio::awaitable<std::expected<StoreGuard, StoreError>> settle_claim(StoreGuard guard);
  // As claim, but none when a command span of this process already covers it.
  boost::asio::awaitable<std::expected<std::optional<Claim>, StoreError>> hold(bool writing);
  boost::asio::awaitable<std::expected<TryHold, StoreError>> try_hold(bool writing);
  LocalResult<void> refresh();
  LocalResult<Survey> survey_groups();

  // --- index ------------------------------------------------------------------------------------
  LocalResult<void> deserialize_all_buckets();
  LocalResult<FindResult> find(Partition partition, Address address, bool writing);
  // The payload of `hash`'s entry; a failure names the entry and the index
  // file that holds it, as a damaged entry points where no payload is.
  LocalResult<Bytes> load(uint32_t group, const ImmutableData& data, const vorn_base::types::Hash& hash);
  // Whether the entry's payload is still in its pack file: a pack deleted or
  // cut short leaves entries that name bytes no read gives back.
  boost::asio::awaitable<bool> payload_held(uint32_t group, const ImmutableData& data);
  LocalImmutableStoreError unreadable_entry(uint32_t group, const ImmutableData& data,
                                            const vorn_base::types::Hash& hash,
                                            const vorn_storage::packstore::PackfileError& error) const;
  // Records a put; see store_entry_in. Reads the bucket file first when needed.
  LocalResult<StoreEntryOutcome> store_entry(Partition partition, Address address, Fragment data, PayloadPlace place,
                                             bool force);
  LocalResult<void> store(Partition partition, Address address, Fragment header, std::optional<Bytes> payload,
                          bool force);

  // --- verification ---------------------------------------------------------------------------
  // Checks the payloads of every entry answering `address` at `wanted`; with
  // `heal` drops the entries whose payload is bad or missing.
  StoreResult<ImmutableStoreVerifyResult> verify_fragment(Address address, Partition partition, StoreMatch wanted,
                                                          bool heal);
  // As verify_fragment, under the caller's claim.
  StoreResult<ImmutableStoreVerifyResult> verify_fragment_held(std::filesystem::path root, Address address,
                                                               Partition partition, StoreMatch wanted, bool heal);

  // --- eviction -------------------------------------------------------------------------------
  // The count eviction's body: the number removed and the claim it took.
  boost::asio::awaitable<std::pair<uint64_t, std::optional<StoreGuard>>> evict_oldest(
      uint64_t capacity, std::shared_ptr<maintenance::GcEventSink> sink);
  // Trims bucket b of the group to `limit` entries, oldest access first.
  static boost::asio::awaitable<uint64_t> evict_oldest_bucket(std::shared_ptr<ImmutableStoreGroup> group, uint32_t b,
                                                              uint64_t limit, bool copies_only);
  // Size eviction of group g towards `target` payload bytes: drops the
  // payload locations of the least recently used payloads. (payloads, bytes).
  boost::asio::awaitable<std::pair<uint64_t, uint64_t>> evict_group_sized(uint32_t g, uint64_t target,
                                                                          std::optional<std::filesystem::path> root,
                                                                          bool copies_only, bool sync);

  // --- compaction -----------------------------------------------------------------------------
  StoreResult<std::optional<uint64_t>> compact_packfiles(uint64_t max_size, std::optional<uint64_t> resume_at,
                                                         bool flag, std::shared_ptr<maintenance::GcEventSink> sink);
  // The pack file bytes of all groups (a group that cannot say counts 0).
  boost::asio::awaitable<uint64_t> measure_packstores();
  // What the groups of one compaction evicted and left alone, counted by
  // them and told in one line at its end (defined in compact.cpp).
  struct CompactionTally;
  static boost::asio::awaitable<GroupCompaction> compact_group_packfiles(
      Shared store, std::optional<std::filesystem::path> root, bool copies_only,
      std::shared_ptr<maintenance::GcEventSink> sink, uint64_t group_target, bool flag,
      CompactionInstruments instruments, std::shared_ptr<CompactionTally> tally, uint32_t g);
  // The pack files of group g that hold dead bytes, rewritten (the checks of
  // a group compaction come first): (complete, bytes that left the disk).
  static boost::asio::awaitable<std::expected<std::pair<bool, uint64_t>, StoreError>> rewrite_group_packfiles(
      Shared store, std::filesystem::path root, std::shared_ptr<maintenance::GcEventSink> sink, uint64_t group_target,
      CompactionInstruments instruments, std::shared_ptr<CompactionTally> tally, uint32_t g);
  uint64_t gc_stop_count() const noexcept { return gc_stop_count_.load(); }
  uint64_t compaction_progress() const noexcept { return compaction_progress_.load(); }
  // Groups whose compaction failed in a step, since opening; the resume
  // point moves past them, so the next compaction has to redo them.
  uint64_t compaction_failed_groups() const noexcept { return failed_groups_.load(); }

  // --- flushing ---------------------------------------------------------------------------------
  static LocalResult<void> flush_all(Shared store, std::optional<std::filesystem::path> root, bool sync);
  // Schedules the delayed flush of group g after a change of an entry with `flags`.
  boost::asio::awaitable<void> flush_later(uint32_t g, uint32_t flags);

  // --- parts ------------------------------------------------------------------------------------
  const std::optional<std::filesystem::path>& root() const noexcept { return root_; }
  // The index file that holds, or would hold, the entries of the hash; none
  // for a memory-only store.
  std::optional<std::filesystem::path> index_file_of(const vorn_base::types::Hash& hash) const;
  const ImmutableStoreOptions& options() const noexcept { return options_; }
  const std::vector<std::shared_ptr<ImmutableStoreGroup>>& groups() const noexcept { return groups_; }
  ImmutableStoreGroup& group(uint32_t g) const noexcept { return *groups_[g]; }
  PayloadGate& payload_gate(uint32_t g) const noexcept { return *gates_[g]; }
  const StoreInstruments& instruments() const noexcept { return instruments_; }
  const std::shared_ptr<maintenance::GcCounters>& gc_counters() const noexcept { return gc_counters_; }
  bool index_loaded() const noexcept { return index_loaded_.load(); }
  boost::asio::awaitable<info::StoreInfo> info();
  // Reloads done since opening (a stale claim each).
  uint64_t refresh_count() const noexcept { return refreshes_.load(); }

  // The bucket of the hash at the group's current level.
  static uint32_t bucket_number(uint64_t level, const vorn_base::types::Hash& hash) noexcept;

  // `marks`: the block the groups keep their marks and busy counts in, when
  // they share one.
  LocalImmutableStore(std::optional<std::filesystem::path> root, ImmutableStoreOptions options,
                      std::shared_ptr<StoreLock> lock, std::shared_ptr<maintenance::GcCounters> counters,
                      std::vector<std::shared_ptr<ImmutableStoreGroup>> groups, info::StoreInfo info,
                      std::shared_ptr<GroupMarks> marks = nullptr);

 private:
  struct DelayedFlushes {
    platform::async::Mutex lock;
    platform::async::DetachingJoinSet<void> tasks;
  };

  LocalResult<void> load_bucket(uint32_t g, uint32_t b, SharedBucket cell);
  static boost::asio::awaitable<void> flush_delayed(std::weak_ptr<LocalImmutableStore> weak, uint64_t delay_secs,
                                                    uint32_t g);
  LocalResult<void> verify_written(Partition partition, Address address, const Fragment& header, uint32_t flags);
  // Takes the payload location from the entry and every entry sharing it.
  boost::asio::awaitable<void> forget_payload(Partition partition, Address address);

  enum class TombstoneOutcome { Already, Kept, Removed, NeedsPermit };
  StoreResult<void> obliterate_one(Partition partition, Address address,
                                   std::shared_ptr<store_types::ObliterationCounts> counts);
  StoreResult<std::pair<TombstoneOutcome, ImmutableData>> tombstone(Partition partition, Address address, bool holding);
  boost::asio::awaitable<void> untombstone(Partition partition, Address address, ImmutableData data);
  // Writes the bucket holding `address` now, durably, under its group's flush lock.
  LocalResult<void> write_bucket_of(uint32_t g, Address address, std::filesystem::path root);
  void report_compaction_end(const std::shared_ptr<maintenance::GcEventSink>& sink) const;
  // Moves the payloads of the older single pack store into the group pack stores.
  // `claimed`: the caller holds a writing claim already.
  static LocalResult<void> upgrade_global_packfiles(Shared store, std::filesystem::path root, bool claimed);

  std::optional<std::filesystem::path> root_;
  std::vector<std::shared_ptr<ImmutableStoreGroup>> groups_;
  std::vector<std::unique_ptr<PayloadGate>> gates_;
  std::vector<std::unique_ptr<DelayedFlushes>> delayed_;
  ImmutableStoreOptions options_;
  StoreInstruments instruments_;
  std::shared_ptr<maintenance::GcCounters> gc_counters_;
  platform::async::RwLock info_lock_;
  info::StoreInfo info_;
  platform::async::Semaphore eviction_permit_{1};
  platform::async::Semaphore compaction_permit_{1};
  std::atomic<uint64_t> gc_stop_count_{0};
  std::atomic<uint64_t> compaction_progress_{0};
  std::atomic<uint64_t> failed_groups_{0};
  platform::async::Semaphore load_permit_{1};
  std::shared_ptr<StoreLock> lock_;
  std::shared_ptr<GroupMarks> marks_;  // constant after construction
  std::atomic<bool> index_loaded_{false};
  std::atomic<uint64_t> refreshes_{0};
};

}  // namespace vorn_storage::local::immutable_store
