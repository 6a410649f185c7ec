/*
 * Forwards reads, listings and claims to the wrapped store, while store and flush finish with
 * success and never touch it. compare_and_swap sits between the two: it only loads the key and
 * reports what it finds. The forwarding coroutines copy their handle and the wrapped store's
 * pointer into locals before they suspend, so both objects live until the awaited call ends.
 */
#include "vorn-revision/src/store/write_discarding.h"

namespace vorn_revision::store::write_discarding {

namespace {
namespace leaf = vorn_base::error;
using vorn_base::types::Hash;
using vorn_base::types::KeyType;
using vorn_base::types::Partition;
using vorn_storage::immutable_store::StoreError;
using vorn_storage::immutable_store::StoreGuard;
}  // namespace

StoreResult<std::optional<StoreGuard>> WriteDiscardingMutableStore::hold_for_command(Handle self) {
  auto keep = self;
  auto inner = inner_;
  auto op = inner->hold_for_command(inner);
  auto held = co_await std::move(op);
  co_return held;
}

std::optional<StoreGuard> WriteDiscardingMutableStore::try_join_claim() { return inner_->try_join_claim(); }

StoreResult<Hash> WriteDiscardingMutableStore::load(Handle self, Partition partition, Hash key, KeyType key_type) {
  auto keep = self;
  auto inner = inner_;
  auto op = inner->load(inner, partition, key, key_type);
  auto loaded = co_await std::move(op);
  co_return loaded;
}

StoreResult<void> WriteDiscardingMutableStore::store(Handle, Partition, Hash, Hash, KeyType) {
  co_return std::expected<void, StoreError>{};
}

// Neither the expected nor the new value is looked at. If the key holds A, a swap from A to B
// answers A, which reads as success; a following swap from B to C answers A again, which reads as
// a mismatch.
StoreResult<Hash> WriteDiscardingMutableStore::compare_and_swap(Handle self, Partition partition, Hash key, Hash, Hash,
                                                                KeyType key_type) {
  auto keep = self;
  auto inner = inner_;
  auto op = inner->load(inner, partition, key, key_type);
  auto loaded = co_await std::move(op);
  if (loaded) co_return *loaded;
  // Only absence becomes zero; other failures go back to the caller, so an unreachable store is
  // not taken for an empty key.
  if (loaded.error().is<leaf::AddressNotFound>()) co_return Hash::zero();
  co_return std::unexpected(std::move(loaded).error());
}

StoreResult<vorn_storage::store_types::KeyValueStream> WriteDiscardingMutableStore::list(Handle self,
                                                                                         Partition partition,
                                                                                         KeyType key_type) {
  auto keep = self;
  auto inner = inner_;
  auto op = inner->list(inner, partition, key_type);
  auto listed = co_await std::move(op);
  co_return listed;
}

// Nothing was written through this wrapper, so the wrapped store is not flushed either.
StoreResult<void> WriteDiscardingMutableStore::flush(Handle, bool) { co_return std::expected<void, StoreError>{}; }

}  // namespace vorn_revision::store::write_discarding
