// Typed views of a repository's key/value store. A `ReadHandle` loads and
// lists; a `WriteHandle` stores, and a repository context hands one out only
// while it holds its write token. Both forward to the store unchanged: no
// caching, retry or locking of their own.
//
//   auto value = co_await ReadHandle(context.mutable_store).load(repository_id, key.hash, key.key_type);
#pragma once

#include <cstdint>
#include <memory>

#include "vorn-storage/src/local/store_lock.h"
#include "vorn-storage/src/mutable_store.h"

namespace vorn_revision::store::handles {

using vorn_storage::mutable_store::MutableStore;
using vorn_storage::mutable_store::StoreResult;

class ReadHandle {
 public:
  explicit ReadHandle(std::shared_ptr<MutableStore> store) : store_(std::move(store)) {}
  // A missing key fails with AddressNotFound.
  StoreResult<vorn_base::types::Hash> load(vorn_base::types::Partition repository_id, vorn_base::types::Hash key,
                                           uint32_t key_type) const;
  StoreResult<vorn_storage::store_types::KeyValueStream> list(vorn_base::types::Partition repository_id,
                                                              uint32_t key_type) const;

 private:
  std::shared_ptr<MutableStore> store_;
};

class WriteHandle {
 public:
  explicit WriteHandle(std::shared_ptr<MutableStore> store) : store_(std::move(store)) {}
  StoreResult<void> store(vorn_base::types::Partition repository_id, vorn_base::types::Hash key,
                          vorn_base::types::Hash value, uint32_t key_type) const;
  // Writes `value` only when the key holds `expected` (absent counts as
  // zero); answers the value held before the call either way.
  StoreResult<vorn_base::types::Hash> compare_and_swap(vorn_base::types::Partition repository_id,
                                                       vorn_base::types::Hash key, vorn_base::types::Hash expected,
                                                       vorn_base::types::Hash value, uint32_t key_type) const;

 private:
  std::shared_ptr<MutableStore> store_;
};

}  // namespace vorn_revision::store::handles
