// Content-addressed fragment trees. Every chunk of a content is stored as a
// leaf fragment and the leaves are joined by fragment lists up to one root
// whose address names the content. Every single fragment goes through
// `store_fragment_publishing`: stored once per (partition, address) among all
// concurrent writers of the process, compressed, kept in the local store and
// published to the remote session when the repository has one.
//
// The registry of stores in flight and the landed counters are process-wide;
// the read path consults them to notice a fragment landing while it looks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/join_set.h"
#include "platform/async/sync.h"
#include "vorn-base/src/retry.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/chunker.h"
#include "vorn-storage/src/content.h"
#include "vorn-storage/src/error.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write_tracker.h"

namespace vorn_storage::fragment_engine {

using content::ContentHandle;
using error::StorageError;
using platform::async::CancellationToken;
using platform::async::Permit;
using store_access::SharedSession;
using store_access::SharedStore;
using store_access::StoreMatchResult;
using vorn_base::retry::Retry;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::FragmentReference;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using write_tracker::WriteContext;

inline constexpr uint32_t FLAG_KEEP_LOCAL = 0x10000;
inline constexpr uint32_t FLAG_HEADER_BIT_17 = 0x20000;
inline constexpr uint32_t FLAG_REMOTE = 0x40000;
inline constexpr uint32_t FLAG_HELD_LOCALLY = 0x100000;
// The flags kept on a fragment the remote does not hold.
inline constexpr uint32_t LOCAL_ONLY_FLAGS_MASK = 0x3b03ff;
inline constexpr uint64_t SINGLE_FRAGMENT_LIMIT = 262'144;
// 6553 entries of 40 bytes.
inline constexpr uint64_t MAX_LIST_BYTES = 262'120;

// The options of every content write (16 bytes).
struct WriteOptions {
  uint64_t fixed_chunk_size = 0;  // 0: content-defined chunking
  bool header_bit_17 = false;
  bool keep_local = false;
  bool publish = false;
  bool hash_only = false;

  chunker::ChunkingMode chunking() const noexcept {
    return fixed_chunk_size == 0 ? chunker::ChunkingMode::content_defined()
                                 : chunker::ChunkingMode::fixed_size(fixed_chunk_size);
  }
  // The two header bits every fragment of the content carries.
  uint32_t header_flags() const noexcept {
    return (header_bit_17 ? FLAG_HEADER_BIT_17 : 0) | (keep_local ? FLAG_KEEP_LOCAL : 0);
  }
};

// The overload back-off of stores and sessions: 50 ms doubling to 1 s,
// jitter half the interval, 60 waits.
Retry store_retry();

// A fragment's bytes: shared, or borrowed from the caller for the length of
// the call.
class Payload {
 public:
  explicit Payload(Bytes shared) : value_(std::move(shared)) {}
  static Payload borrowed(std::span<const uint8_t> bytes) { return Payload(bytes); }

  bool is_shared() const noexcept { return std::holds_alternative<Bytes>(value_); }
  std::span<const uint8_t> bytes() const noexcept;
  size_t size() const noexcept { return bytes().size(); }
  // A shared buffer of the bytes; a borrowed payload is copied once and
  // becomes that buffer.
  Bytes share();
  Bytes into_shared() &&;

 private:
  explicit Payload(std::span<const uint8_t> borrowed) : value_(borrowed) {}
  std::variant<Bytes, std::span<const uint8_t>> value_;
};

// Where a stored fragment is held after its store.
struct Placement {
  bool local = false;
  bool remote = false;
};

// The outcome of one fragment store.
struct StoreOutcome {
  Address address;
  uint64_t size_content = 0;
  bool local = false;
  bool remote = false;
  bool existed = false;
};

// --- registry of stores in flight, landed counters ----------------------------------

struct StoreInFlightKey {
  Partition partition;
  Address address;
  bool operator==(const StoreInFlightKey&) const = default;
};

// Makes its holder the one store of the key; released on every path.
class StoreInFlightGuard {
 public:
  explicit StoreInFlightGuard(StoreInFlightKey key) : key_(key) {}
  StoreInFlightGuard(StoreInFlightGuard&& other) noexcept
      : key_(other.key_), armed_(std::exchange(other.armed_, false)) {}
  StoreInFlightGuard(const StoreInFlightGuard&) = delete;
  StoreInFlightGuard& operator=(const StoreInFlightGuard&) = delete;
  ~StoreInFlightGuard() { release(); }
  // Counts the landing, removes the entry and wakes its waiters.
  void release() noexcept;

 private:
  StoreInFlightKey key_;
  bool armed_ = true;
};

// The leader's guard, or the leader's token to wait on.
using InFlight = std::variant<StoreInFlightGuard, CancellationToken>;
InFlight try_acquire_in_flight(Partition partition, Address address);
// The token of a store of the key in flight now; none otherwise.
std::optional<CancellationToken> store_in_flight_token(Partition partition, Address address);

inline constexpr size_t STORES_LANDED_COUNT = 1024;
size_t landed_index(const Hash& hash) noexcept;
uint64_t stores_landed(const Hash& hash) noexcept;

// Content whose stored bytes a read of this process found wrong (they do
// not decode, parse or hash to their address): a write of that content
// stores its bytes again instead of sharing the held copy, as for a payload
// whose pack is gone, and the mark goes once the store holds them afresh.
// A write that deduplicates reads nothing, so a copy damaged in place is
// only known once something reads it.
void distrust_stored(const Hash& hash);
bool stored_distrusted(const Hash& hash) noexcept;
void trust_stored_again(const Hash& hash);

// --- the fragment store ------------------------------------------------------------------

// The process-wide compression mode: 0 zstd (default), 1 none, 2 LZ4, 3 a
// refused codec, 4 zstd; other values count as 0.
void set_compression_mode(uint32_t mode) noexcept;
uint32_t compression_mode() noexcept;
// Sets the mode only while it is still 0; true when this call set it.
bool set_compression_mode_once(uint32_t mode) noexcept;

// A copy of the header marked with where the fragment is held.
Fragment observed_fragment(Fragment header, bool local, bool remote) noexcept;

struct StoreRequest {
  Payload payload;
  Address address;
  Fragment header;
  WriteContext write;
  Partition partition;
  std::optional<Permit> permit;
  SharedStore store;
  SharedSession session;
  bool keep_local = false;
};

boost::asio::awaitable<std::expected<StoreOutcome, StorageError>> store_fragment_publishing(StoreRequest request);

// The one writer that actually stores a fragment: reuses or compresses the
// payload, publishes it (best effort), then puts it into the local store.
struct LeaderInput {
  StoreMatchResult found;
  SharedStore store;
  std::shared_ptr<write_stats::FragmentWriteStats> stats;
  Fragment header;
  SharedSession session;
  Address address;
  Partition partition;
  Payload payload;
  std::optional<Permit> permit;
  bool keep_local = false;
  std::optional<StoreInFlightGuard> guard;
};
boost::asio::awaitable<std::expected<Placement, StorageError>> leader_body(LeaderInput input);

// --- tree writing -----------------------------------------------------------------------

struct StoredChunk {
  Address address;
  uint64_t index = 0;
  uint64_t offset_content = 0;
  bool local = false;
  bool remote = false;
};

using StoreTaskResult = std::expected<StoredChunk, StorageError>;
using StoreTaskSet = platform::async::JoinSet<StoreTaskResult>;

struct ChunkResults {
  std::vector<StoredChunk> stored;
  std::optional<StorageError> error;

  void record(std::expected<StoreTaskResult, platform::async::JoinError> outcome);
  // Records every task finished by now; never waits.
  void reap(StoreTaskSet& set);
};

// The root of a written content, how many bytes it holds, and where all of
// it is held.
struct WrittenContent {
  Address address;
  bool local = false;
  bool remote = false;
  uint64_t size = 0;  // of the content as stored, read from the source
};
using WriteOutcome = std::expected<WrittenContent, StorageError>;

// Everything a tree write passes to each store.
struct WriteTarget {
  SharedStore store;
  Context context;
  Partition partition;
  SharedSession session;
  WriteContext write;
  WriteOptions options;
};

// Spawns the store task of one child (leaf chunk or sublist) into `set`.
void spawn_store_task(StoreTaskSet& set, const WriteTarget& target, Bytes payload, Fragment header, uint64_t index,
                      uint64_t offset, std::optional<Permit> permit);

boost::asio::awaitable<WriteOutcome> write_fragmented_from_file(ContentHandle handle, uint64_t size,
                                                                WriteTarget target);
boost::asio::awaitable<WriteOutcome> write_chunk_list(ChunkResults results, StoreTaskSet set, uint64_t count,
                                                      uint64_t content_size, WriteTarget target);
boost::asio::awaitable<WriteOutcome> write_fragmentlist(WriteTarget target, Bytes list, uint64_t content_size,
                                                        std::optional<Permit> permit);

// Cut points of content in memory by the write options' chunking.
std::vector<std::pair<uint64_t, uint64_t>> chunk_boundaries(std::span<const uint8_t> content, bool fixed,
                                                            uint64_t size);

}  // namespace vorn_storage::fragment_engine
