// The content-addressed fragment store: the interface every content store
// implements (the local stores on disk, the remote store over a storage
// session), its error set, and the header and payload checks every
// implementation applies to what comes in and what it serves.
//
// Stores are held as shared handles. Operations that must keep the store
// alive while they run take the handle itself as their first argument:
//
//   auto got = co_await store->get(store, partition, address);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <typeinfo>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-storage/src/store_types.h"

namespace vorn_storage::local::store_lock {
class StoreLock;
class StoreGuard;
}  // namespace vorn_storage::local::store_lock

namespace vorn_storage::maintenance {
class GcEventSink;
}

namespace vorn_storage::immutable_store {

namespace leaf = vorn_base::error;

// The failures of every store operation, local, remote and adapter alike.
VORN_ERROR_SET(StoreError, leaf::AddressNotFound, leaf::PayloadNotFound, leaf::SlowDown, leaf::Oversized,
               leaf::NotFound, leaf::Disconnected, leaf::NotAuthorized, leaf::NotAuthenticated, leaf::Maintenance,
               leaf::NoRemote, leaf::NotSupported);

// The form in which callers take a store failure apart by kind
// (`map_matched_err`): the set itself, after `into_matched`.
using MatchedStoreError = StoreError;

using local::store_lock::StoreGuard;
using local::store_lock::StoreLock;
using maintenance::GcEventSink;
using store_types::ObliterationCounts;
using store_types::StoreGetData;
using store_types::StoreMatch;
using store_types::StoreMatchResult;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Fragment;
using vorn_base::types::Partition;

template <class T>
using StoreResult = boost::asio::awaitable<std::expected<T, StoreError>>;

class ImmutableStore {
 public:
  using Handle = std::shared_ptr<ImmutableStore>;

  virtual ~ImmutableStore();

  // The implementation's type, so a holder of the handle can reach the
  // concrete store behind it (see `downcast`).
  virtual const std::type_info& type_id() const noexcept = 0;
  // Kept in local files (true) or reached over the network (false).
  virtual bool is_local_store() const noexcept = 0;
  // The command's hold on the open store, already turned into a span; none
  // for a store without local files.
  virtual StoreResult<std::optional<StoreGuard>> hold_for_command(Handle self) = 0;
  // Joins, without waiting, a tenure of the store's lock that this process
  // already holds; none without a lock.
  virtual std::optional<StoreGuard> try_join_claim() = 0;
  // The lock of the store directory; null when the store has none.
  virtual std::shared_ptr<StoreLock> store_lock() const;
  // Keeps the store open for one background task.
  virtual StoreResult<std::optional<StoreGuard>> hold_for_task(Handle self) = 0;
  // Content of one partition is never served to another.
  virtual bool isolates_partitions() const noexcept = 0;
  // The match a read must reach: MatchFull when partitions are isolated, else MatchHash.
  virtual StoreMatch read_scope() const noexcept;
  // The match a query answer must reach: MatchPartition when isolated, else MatchHash.
  virtual StoreMatch query_scope() const noexcept;

  virtual StoreResult<StoreGetData> get(Handle self, Partition partition, Address address) = 0;
  // The header; when the payload is the content itself it is copied into the
  // front of `destination` and no payload comes back, otherwise the payload
  // is returned for the caller to expand. `destination` must stay valid until
  // the operation completes. The default reads with `get`.
  virtual StoreResult<std::pair<Fragment, std::optional<Bytes>>> get_into(Handle self, Partition partition,
                                                                          Address address,
                                                                          std::span<uint8_t> destination);
  // Whether the store can serve within `timeout`. The default answers true.
  virtual boost::asio::awaitable<bool> is_available(Handle self, std::chrono::nanoseconds timeout);
  // One answer per address, in order, written into `results` (same length).
  virtual StoreResult<void> query(Handle self, Partition partition, std::span<const Address> addresses,
                                  std::span<StoreMatchResult> results) = 0;
  // Like `get` without the payload; content not held answers MatchNone, not an error.
  virtual StoreResult<StoreGetData> get_metadata(Handle self, Partition partition, Address address) = 0;
  virtual StoreResult<void> put(Handle self, Partition partition, Address address, Fragment fragment,
                                std::optional<Bytes> payload, bool force) = 0;
  virtual StoreResult<void> obliterate(Handle self, Partition partition, Address address,
                                       std::shared_ptr<ObliterationCounts> counts) = 0;
  // Obliterates this one entry and never what a fragment list of it names;
  // the caller chooses every fragment it removes. The default refuses
  // (NotSupported): only a store with its own files offers it.
  virtual StoreResult<void> obliterate_entry(Handle self, Partition partition, Address address,
                                             std::shared_ptr<ObliterationCounts> counts);
  // Maintenance.
  //
  // Count eviction down to `capacity` fragments; the number removed.
  virtual StoreResult<uint64_t> evict(Handle self, uint64_t capacity, bool sync, std::shared_ptr<GcEventSink> sink) = 0;
  // One compaction step towards `max_size` bytes; the group to go on at, none
  // once the compaction is done or there was nothing to do.
  virtual StoreResult<std::optional<uint64_t>> compact(Handle self, uint64_t max_size,
                                                       std::optional<uint64_t> resume_at, bool flag,
                                                       std::shared_ptr<GcEventSink> sink) = 0;
  virtual boost::asio::awaitable<std::optional<uint64_t>> compact_resume_at(Handle self) = 0;
  // Compacts, whatever size the store has, every group whose pack files
  // hold a tenth or more dead bytes (those obliterations leave); the pack
  // file bytes that left the disk. The default has nothing to compact.
  virtual StoreResult<uint64_t> compact_freed(Handle self);
  // The default has nothing to load.
  virtual StoreResult<void> load_index(Handle self);
  // Holds background maintenance off; with `keep_stopped` false only for the
  // length of the call. The default returns at once.
  virtual boost::asio::awaitable<void> stop_gc(Handle self, bool keep_stopped);
  // The largest number of addresses one `query` should carry.
  virtual size_t max_query_batch() const noexcept = 0;
  // Pending index changes are written; with `sync` forced to stable storage.
  virtual StoreResult<void> flush(Handle self, bool sync) = 0;
  // The default keeps no count.
  virtual boost::asio::awaitable<std::optional<uint64_t>> fragment_count(Handle self);
  virtual StoreResult<void> verify(Handle self, bool heal) = 0;
  // Makes content held under (source partition, address) answer also under
  // (target partition, target context).
  virtual StoreResult<void> copy(Handle self, Partition source_partition, Address source_address,
                                 Partition target_partition, Context target_context, bool mark_copied,
                                 bool second_flag) = 0;
};

// The concrete store behind a handle, or null when it is of another type.
template <class T>
std::shared_ptr<T> downcast(const std::shared_ptr<ImmutableStore>& store) noexcept {
  if (!store || store->type_id() != typeid(T)) return nullptr;
  return std::static_pointer_cast<T>(store);
}

// The answer for one address; a failed query is returned unchanged.
template <class Store>
StoreResult<StoreMatchResult> query_one(std::shared_ptr<Store> store, Partition partition, Address address) {
  StoreMatchResult answer[1] = {};
  const Address addresses[1] = {address};
  // The operation is made before it is awaited (see "Coroutines and GCC 12" in docs/architecture.md).
  auto op = store->query(store, partition, std::span<const Address>(addresses), std::span<StoreMatchResult>(answer));
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return answer[0];
}

// A guard that keeps the store open for a background task: the one already
// held, else the store's task hold. A failed hold gives none, as does a store
// that gives no guard.
//
//   auto guard = co_await claim_for_task(store, store->try_join_claim());
template <class Store, class Guard>
boost::asio::awaitable<std::optional<Guard>> claim_for_task(std::shared_ptr<Store> store, std::optional<Guard> held) {
  if (held) co_return std::move(held);
  auto op = store->hold_for_task(store);
  auto got = co_await std::move(op);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// ---------------------------------------------------------------------------
// Header and payload checks. Each error's trace starts at the check.

// size_payload at most FRAGMENT_SIZE_THRESHOLD; so is size_content unless the
// header is a fragment list. Oversized otherwise.
[[nodiscard]] std::expected<void, StoreError> validate_fragment_size(const Fragment& fragment);
// validate_fragment_size, then the buffer holds exactly size_payload bytes.
[[nodiscard]] std::expected<void, StoreError> validate_fragment_payload(const Fragment& fragment, size_t buffer_len);
// An uncompressed, unlisted header stands for exactly its payload.
[[nodiscard]] std::expected<void, StoreError> validate_plain_payload_size(const Fragment& fragment);
// The content fits the destination; Oversized otherwise.
[[nodiscard]] std::expected<void, StoreError> validate_buffer_capacity(size_t content_len, size_t destination_len);
// The payload bytes are the content bytes: no low flag bit, equal sizes.
bool payload_is_content(const Fragment& fragment) noexcept;
// The ingress check of a header that comes from outside the store.
[[nodiscard]] std::expected<void, StoreError> refuse_inconsistency(const Fragment& fragment);
// What a store's put checks before it writes anything.
[[nodiscard]] std::expected<void, StoreError> refuse_put(const Fragment& fragment, bool check_payload,
                                                         size_t payload_len);

}  // namespace vorn_storage::immutable_store
