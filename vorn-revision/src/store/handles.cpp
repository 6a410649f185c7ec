#include "vorn-revision/src/store/handles.h"

namespace vorn_revision::store::handles {

using vorn_base::types::Hash;
using vorn_base::types::KeyType;
using vorn_base::types::Partition;

// Callers often keep the operation of a temporary handle and await it later
// (`auto op = ReadHandle(store).load(...)`); the operations start suspended, so
// the store is taken as a coroutine argument, copied when the call is made,
// never read through the handle after it is gone.
namespace {

StoreResult<Hash> load_from(std::shared_ptr<MutableStore> store, Partition repository_id, Hash key, uint32_t key_type) {
  auto op = store->load(store, repository_id, key, static_cast<KeyType>(key_type));
  co_return co_await std::move(op);
}

StoreResult<vorn_storage::store_types::KeyValueStream> list_from(std::shared_ptr<MutableStore> store,
                                                                 Partition repository_id, uint32_t key_type) {
  auto op = store->list(store, repository_id, static_cast<KeyType>(key_type));
  co_return co_await std::move(op);
}

StoreResult<void> store_into(std::shared_ptr<MutableStore> store, Partition repository_id, Hash key, Hash value,
                             uint32_t key_type) {
  auto op = store->store(store, repository_id, key, value, static_cast<KeyType>(key_type));
  co_return co_await std::move(op);
}

StoreResult<Hash> swap_in(std::shared_ptr<MutableStore> store, Partition repository_id, Hash key, Hash expected,
                          Hash value, uint32_t key_type) {
  auto op = store->compare_and_swap(store, repository_id, key, expected, value, static_cast<KeyType>(key_type));
  co_return co_await std::move(op);
}

}  // namespace

StoreResult<Hash> ReadHandle::load(Partition repository_id, Hash key, uint32_t key_type) const {
  return load_from(store_, repository_id, key, key_type);
}

StoreResult<vorn_storage::store_types::KeyValueStream> ReadHandle::list(Partition repository_id,
                                                                        uint32_t key_type) const {
  return list_from(store_, repository_id, key_type);
}

StoreResult<void> WriteHandle::store(Partition repository_id, Hash key, Hash value, uint32_t key_type) const {
  return store_into(store_, repository_id, key, value, key_type);
}

StoreResult<Hash> WriteHandle::compare_and_swap(Partition repository_id, Hash key, Hash expected, Hash value,
                                                uint32_t key_type) const {
  return swap_in(store_, repository_id, key, expected, value, key_type);
}

}  // namespace vorn_revision::store::handles
