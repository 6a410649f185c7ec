#include "vorn-revision/src/store/handles.h"

namespace vorn_revision::store::handles {

using vorn_base::types::Hash;
using vorn_base::types::KeyType;
using vorn_base::types::Partition;

StoreResult<Hash> ReadHandle::load(Partition repository_id, Hash key, uint32_t key_type) const {
  auto store = store_;
  auto op = store->load(store, repository_id, key, static_cast<KeyType>(key_type));
  auto loaded = co_await std::move(op);
  co_return loaded;
}

StoreResult<vorn_storage::store_types::KeyValueStream> ReadHandle::list(Partition repository_id,
                                                                        uint32_t key_type) const {
  auto store = store_;
  auto op = store->list(store, repository_id, static_cast<KeyType>(key_type));
  auto listed = co_await std::move(op);
  co_return listed;
}

StoreResult<void> WriteHandle::store(Partition repository_id, Hash key, Hash value, uint32_t key_type) const {
  auto store = store_;
  auto op = store->store(store, repository_id, key, value, static_cast<KeyType>(key_type));
  auto stored = co_await std::move(op);
  co_return stored;
}

StoreResult<Hash> WriteHandle::compare_and_swap(Partition repository_id, Hash key, Hash expected, Hash value,
                                                uint32_t key_type) const {
  auto store = store_;
  auto op = store->compare_and_swap(store, repository_id, key, expected, value, static_cast<KeyType>(key_type));
  auto swapped = co_await std::move(op);
  co_return swapped;
}

}  // namespace vorn_revision::store::handles
