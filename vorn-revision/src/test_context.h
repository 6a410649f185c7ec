// Test helper: a repository context over an in-memory immutable store and
// an in-memory key/value store, with no remote unless one is given.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-storage/src/local/immutable_store.h"
#include "vorn-storage/src/mutable_store.h"

namespace vorn_revision::testing {

// Runs a coroutine to its end from ordinary test code. The result is moved out, so T may be
// move-only but not void.
template <class T>
T block_on(boost::asio::awaitable<T> body) {
  return std::move(*vorn_base::runtime::core_runtime().block_on(std::move(body)));
}

inline std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> memory_immutable_store() {
  auto opened = block_on(vorn_storage::local::immutable_store::LocalImmutableStore::create_claimed(
      std::nullopt, vorn_storage::local::immutable_store::ImmutableStoreOptions{}, false));
  return opened->first;
}

// Loads answer AddressNotFound; everything else succeeds and is dropped.
class NullMutableStore final : public vorn_storage::mutable_store::MutableStore {
 public:
  using StoreError = vorn_storage::immutable_store::StoreError;
  template <class T>
  using R = vorn_storage::mutable_store::StoreResult<T>;
  R<std::optional<vorn_storage::immutable_store::StoreGuard>> hold_for_command(Handle) override {
    co_return std::nullopt;
  }
  std::optional<vorn_storage::immutable_store::StoreGuard> try_join_claim() override { return std::nullopt; }
  R<vorn_base::types::Hash> load(Handle, vorn_base::types::Partition, vorn_base::types::Hash,
                                 vorn_base::types::KeyType) override {
    co_return std::unexpected(StoreError(vorn_base::error::AddressNotFound{}));
  }
  R<void> store(Handle, vorn_base::types::Partition, vorn_base::types::Hash, vorn_base::types::Hash,
                vorn_base::types::KeyType) override {
    co_return std::expected<void, StoreError>{};
  }
  // Zero is the answer for an absent key. A caller that expected zero takes the swap as done,
  // though a later load still finds nothing; one that expected another value sees a mismatch.
  R<vorn_base::types::Hash> compare_and_swap(Handle, vorn_base::types::Partition, vorn_base::types::Hash,
                                             vorn_base::types::Hash, vorn_base::types::Hash,
                                             vorn_base::types::KeyType) override {
    co_return vorn_base::types::Hash::zero();
  }
  // Listing is the exception to the success answers: it fails with NotSupported instead of giving
  // an empty stream, so a test whose code lists records needs another store.
  R<vorn_storage::store_types::KeyValueStream> list(Handle, vorn_base::types::Partition,
                                                    vorn_base::types::KeyType) override {
    co_return std::unexpected(StoreError(vorn_base::error::NotSupported{"list"}));
  }
  R<void> flush(Handle, bool) override { co_return std::expected<void, StoreError>{}; }
};

// The records of a working copy, of which one key reads as a store that lost
// its connection once `armed` is set, as a damaged record would.
class OneUnreadableRecord final : public vorn_storage::mutable_store::MutableStore {
 public:
  template <class T>
  using R = vorn_storage::mutable_store::StoreResult<T>;
  using Hash = vorn_base::types::Hash;
  using KeyType = vorn_base::types::KeyType;
  using Partition = vorn_base::types::Partition;
  OneUnreadableRecord(Handle inner, Hash key) : inner_(std::move(inner)), key_(key) {}

  // Forwarded calls pass `inner_` as the handle, since the wrapped store needs a handle to itself
  // and not to this wrapper.
  R<std::optional<vorn_storage::immutable_store::StoreGuard>> hold_for_command(Handle) override {
    return inner_->hold_for_command(inner_);
  }
  std::optional<vorn_storage::immutable_store::StoreGuard> try_join_claim() override {
    return inner_->try_join_claim();
  }
  // The key alone decides: the same key in another partition or with another key type fails too.
  // The flag is read on each load, so clearing it makes the record readable again.
  R<Hash> load(Handle, Partition partition, Hash key, KeyType key_type) override {
    if (armed.load() && key == key_) {
      co_return std::unexpected(vorn_storage::mutable_store::StoreError(vorn_base::error::Disconnected{}));
    }
    co_return co_await inner_->load(inner_, partition, key, key_type);
  }
  R<void> store(Handle, Partition partition, Hash key, Hash value, KeyType key_type) override {
    return inner_->store(inner_, partition, key, value, key_type);
  }
  // Swaps are not intercepted: even while armed, a swap on the chosen key reaches the wrapped
  // store, as do store and list.
  R<Hash> compare_and_swap(Handle, Partition partition, Hash key, Hash expected, Hash value,
                           KeyType key_type) override {
    return inner_->compare_and_swap(inner_, partition, key, expected, value, key_type);
  }
  R<vorn_storage::store_types::KeyValueStream> list(Handle, Partition partition, KeyType key_type) override {
    return inner_->list(inner_, partition, key_type);
  }
  R<void> flush(Handle, bool sync) override { return inner_->flush(inner_, sync); }

  // Starts off so that a test can write and read its records normally first, then set it to make
  // later loads fail. Atomic, so it can be set while a load runs on another thread.
  std::atomic<bool> armed{false};

 private:
  Handle inner_;
  Hash key_;
};

// The key/value store used here drops writes, so a test that wants to see effects should pass in
// its own immutable store and look there.
inline repository::context::SharedContext memory_context(
    std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable = nullptr,
    repository::context::RemoteState remote = repository::context::RemoteState::no_remote()) {
  using repository::context::RepositoryContext;
  if (!immutable) immutable = memory_immutable_store();
  vorn_base::types::Partition id;
  // The fixed id puts every context from this helper in the same partition, so two contexts built
  // over one immutable store address the same data.
  id.bytes.fill(7);
  return std::make_shared<const RepositoryContext>(
      RepositoryContext::new_with_state(std::nullopt, std::move(immutable), std::make_shared<NullMutableStore>(), id,
                                        {}, std::move(remote), nullptr, nullptr));
}

}  // namespace vorn_revision::testing
