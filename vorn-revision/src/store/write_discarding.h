// A key/value store for dry runs: reads go to the wrapped store, writes
// report success and are dropped, and a compare-and-swap answers what the
// key holds now (the zero value when absent), as a swap that found that
// value would. A dry run therefore never reads back its own writes.
//
//   auto store = std::make_shared<WriteDiscardingMutableStore>(real_store);
#pragma once

#include <memory>

#include "vorn-storage/src/local/store_lock.h"
#include "vorn-storage/src/mutable_store.h"

namespace vorn_revision::store::write_discarding {

using vorn_storage::mutable_store::MutableStore;
using vorn_storage::mutable_store::StoreResult;

class WriteDiscardingMutableStore final : public MutableStore {
 public:
  explicit WriteDiscardingMutableStore(std::shared_ptr<MutableStore> inner) : inner_(std::move(inner)) {}

  StoreResult<std::optional<vorn_storage::immutable_store::StoreGuard>> hold_for_command(Handle self) override;
  std::optional<vorn_storage::immutable_store::StoreGuard> try_join_claim() override;
  StoreResult<vorn_base::types::Hash> load(Handle self, vorn_base::types::Partition partition,
                                           vorn_base::types::Hash key, vorn_base::types::KeyType key_type) override;
  StoreResult<void> store(Handle self, vorn_base::types::Partition partition, vorn_base::types::Hash key,
                          vorn_base::types::Hash value, vorn_base::types::KeyType key_type) override;
  StoreResult<vorn_base::types::Hash> compare_and_swap(Handle self, vorn_base::types::Partition partition,
                                                       vorn_base::types::Hash key, vorn_base::types::Hash expected,
                                                       vorn_base::types::Hash new_value,
                                                       vorn_base::types::KeyType key_type) override;
  StoreResult<vorn_storage::store_types::KeyValueStream> list(Handle self, vorn_base::types::Partition partition,
                                                              vorn_base::types::KeyType key_type) override;
  StoreResult<void> flush(Handle self, bool sync) override;

  const std::shared_ptr<MutableStore>& inner() const noexcept { return inner_; }

 private:
  const std::shared_ptr<MutableStore> inner_;
};

}  // namespace vorn_revision::store::write_discarding
