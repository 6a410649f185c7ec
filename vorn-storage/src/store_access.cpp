/*
 * Adapts an immutable store handle to the interface the content pipelines use, mostly by
 * forwarding each call with the handle itself as the first argument. It also copies remote errors,
 * so that one failure can be reported to several callers, and turns a store guard into a
 * type-erased claim.
 */
#include "vorn-storage/src/store_access.h"

#include <type_traits>

#include "vorn-storage/src/local/store_lock.h"

namespace vorn_storage::store_access {

StoreAccess::~StoreAccess() = default;
StorageSession::~StorageSession() = default;

// Visits the held alternative and rebuilds the same one, with a copied value and a cloned trace,
// leaving the source untouched.
ProtocolError clone(const ProtocolError& error) {
  return error.visit([&](const auto& value) -> ProtocolError {
    using V = std::remove_cvref_t<decltype(value)>;
    return ProtocolError(vorn_error_set::traced::Traced<V>(V(value), error.trace().clone()));
  });
}

namespace {

class ImmutableStoreAccess final : public StoreAccess {
 public:
  explicit ImmutableStoreAccess(ImmutableStore::Handle store) : store_(std::move(store)) {}

  bool isolates_partitions() const noexcept override { return store_->isolates_partitions(); }

  StoreResult<StoreGetData> get(Partition partition, Address address) override {
    return store_->get(store_, partition, address);
  }

  StoreResult<std::pair<Fragment, std::optional<Bytes>>> get_into(Partition partition, Address address,
                                                                  std::span<uint8_t> destination) override {
    return store_->get_into(store_, partition, address, destination);
  }

  StoreResult<StoreMatchResult> query_one(Partition partition, Address address) override {
    return immutable_store::query_one(store_, partition, address);
  }

  StoreResult<StoreGetData> get_metadata(Partition partition, Address address) override {
    return store_->get_metadata(store_, partition, address);
  }

  StoreResult<void> put(Partition partition, Address address, Fragment fragment, std::optional<Bytes> payload,
                        bool force) override {
    return store_->put(store_, partition, address, fragment, std::move(payload), force);
  }

  // Offers the result of try_join_claim() to the free function, which yields the guard or nothing.
  // A null claim is a normal outcome that callers must expect.
  boost::asio::awaitable<StoreClaim> claim_for_task() override {
    auto held = store_->try_join_claim();
    auto op = immutable_store::claim_for_task(store_, std::move(held));
    std::optional<local::store_lock::StoreGuard> guard = co_await std::move(op);
    if (!guard) co_return nullptr;
    // The shared pointer remembers the guard's real type even when converted to a pointer to void,
    // so dropping the last reference runs the guard's destructor.
    co_return std::make_shared<local::store_lock::StoreGuard>(std::move(*guard));
  }

 private:
  ImmutableStore::Handle store_;
};

}  // namespace

// The returned object owns the handle it was given, and keeps it for as long as a pipeline holds a
// reference.
SharedStore store_access(ImmutableStore::Handle store) {
  return std::make_shared<ImmutableStoreAccess>(std::move(store));
}

}  // namespace vorn_storage::store_access
