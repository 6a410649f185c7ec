// The key/value store of small records: a value hash per (partition, key
// type, key hash). Branch heads, anchors and instance records live here.
// Held as a shared handle; operations take the handle first, as with the
// immutable store.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn-storage/src/store_types.h"

namespace vorn_storage::mutable_store {

using immutable_store::StoreError;
using immutable_store::StoreGuard;
using immutable_store::StoreResult;
using store_types::KeyValueStream;
using vorn_base::types::Hash;
using vorn_base::types::KeyType;
using vorn_base::types::Partition;

class MutableStore {
 public:
  using Handle = std::shared_ptr<MutableStore>;

  virtual ~MutableStore();

  // As for the immutable store: the command's hold, turned into a span.
  virtual StoreResult<std::optional<StoreGuard>> hold_for_command(Handle self) = 0;
  // Joins a tenure this process already holds, without waiting; none without a lock.
  virtual std::optional<StoreGuard> try_join_claim() = 0;
  // The stored value; a missing key fails with AddressNotFound.
  virtual StoreResult<Hash> load(Handle self, Partition partition, Hash key, KeyType key_type) = 0;
  virtual StoreResult<void> store(Handle self, Partition partition, Hash key, Hash value, KeyType key_type) = 0;
  // Writes `new_value` only when the current value equals `expected`, the
  // zero hash standing for an absent key; answers the value found before the
  // call (so the swap happened exactly when the answer equals `expected`).
  virtual StoreResult<Hash> compare_and_swap(Handle self, Partition partition, Hash key, Hash expected, Hash new_value,
                                             KeyType key_type) = 0;
  // Every (key, value) of the partition and key type; a store that cannot
  // list fails with NotSupported.
  virtual StoreResult<KeyValueStream> list(Handle self, Partition partition, KeyType key_type) = 0;
  virtual StoreResult<void> flush(Handle self, bool sync) = 0;
};

}  // namespace vorn_storage::mutable_store
